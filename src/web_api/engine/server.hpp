// The server task: builds the state and the router, binds, then runs the
// HTTP server and the workers together until both have ended. Ctrl-C stops
// the workers and drains the HTTP server; cancelling the task (terminal
// cancellation) aborts it at its next suspension point.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/runtime/runtime.hpp"

namespace zederid_or::web_api {

// Told once, before serving, whether the listener could be bound: the bound
// endpoint (with the port the system chose for port 0) or the system error.
using BindCallback =
    std::function<void(std::expected<boost::asio::ip::tcp::endpoint, std::error_code>)>;

// Must be spawned on a strand. `root` is made canonical when it can be.
// A bind failure is reported on standard error ("error binding to ...")
// and to `on_bound`, and ends the task before any worker runs. Handlers do
// their blocking file work on `blocking`, which must outlive the task.
// Connections are served on `connections` when given (it must outlive every
// connection), else each on a strand of the task's io_context.
boost::asio::awaitable<void> run_server(std::filesystem::path root, boost::asio::ip::tcp::endpoint address,
                                        bool open_docs, BindCallback on_bound,
                                        boost::asio::thread_pool& blocking,
                                        ConnectionContexts* connections = nullptr);

// "error binding to 127.0.0.1:80: Address already in use (os error 98)".
std::string bind_error_text(const boost::asio::ip::tcp::endpoint& address, const std::error_code& error);

}  // namespace zederid_or::web_api
