// The server task: builds the state and the router, binds, then runs the
// HTTP server and the workers together until both have ended. Ctrl-C stops
// the workers and drains the HTTP server; its owner's stop (ServerControl)
// closes the listener first and then stops the workers; cancelling the task
// (terminal cancellation) aborts it at its next suspension point, workers
// included, whatever they still hold.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/runtime/runtime.hpp"

namespace zederid_or::workers {
class Workers;
namespace storager {
struct Unstored;
}
}  // namespace zederid_or::workers

namespace zederid_or::web_api {

// Told once, before serving, whether the listener could be bound: the bound
// endpoint (with the port the system chose for port 0) or the system error.
using BindCallback =
    std::function<void(std::expected<boost::asio::ip::tcp::endpoint, std::error_code>)>;

class HttpServer;
struct StopFlag;

// What the owner of a server task asks of it and learns from it, from any
// thread. Made by the owner with the strand the task is spawned on, and
// handed to run_server.
class ServerControl : public std::enable_shared_from_this<ServerControl> {
 public:
  explicit ServerControl(boost::asio::any_io_executor strand);

  // A hop to the task's strand: closes the listener there (a task that has
  // not bound yet never will), lets the open connections finish their
  // request in progress, and has the task stop its workers along the road
  // (Workers::stop) unless Ctrl-C has begun that already. Ready once the
  // listener is closed; the workers stop after, each within its request's
  // time limit, or later still when the storage writer is behind: it stores
  // every event it holds first.
  std::future<void> stop();

  // Ready once the workers have ended (their events stored), or the task has
  // ended without running them. Only then may the task be aborted without
  // losing what the road holds.
  std::shared_future<void> workers_down() const { return down_future_; }

  // What the task's storage writer has not stored yet
  // (StorageWorker::unstored); nullopt without a writer, or once the task's
  // workers are gone. From any thread.
  std::optional<workers::storager::Unstored> unstored() const;

  // run_server's side, on the strand. `attach`: false when a stop came
  // before the bind (the task must not serve).
  bool attach(std::shared_ptr<HttpServer> http, std::shared_ptr<StopFlag> flag);
  void attach_workers(const std::shared_ptr<workers::Workers>& workers);
  void mark_down();

 private:
  void stop_on_strand();

  boost::asio::any_io_executor strand_;
  // On the strand only.
  bool stop_asked_ = false;
  std::weak_ptr<HttpServer> http_;
  std::weak_ptr<StopFlag> flag_;

  mutable std::mutex workers_mutex_;
  std::weak_ptr<workers::Workers> workers_;

  std::once_flag down_once_;
  std::promise<void> down_;
  std::shared_future<void> down_future_;
};

// Must be spawned on `control`'s strand. `root` is made canonical when it
// can be. A bind failure is reported on standard error ("error binding to ...")
// and to `on_bound`, and ends the task before any worker runs. Handlers do
// their blocking file work on `blocking`, which must outlive the task.
// Connections are served on `connections` when given (it must outlive every
// connection), else each on a strand of the task's io_context.
boost::asio::awaitable<void> run_server(std::filesystem::path root, boost::asio::ip::tcp::endpoint address,
                                        bool open_docs, BindCallback on_bound,
                                        std::shared_ptr<ServerControl> control,
                                        boost::asio::thread_pool& blocking,
                                        ConnectionContexts* connections = nullptr);

// "error binding to 127.0.0.1:80: Address already in use (os error 98)".
std::string bind_error_text(const boost::asio::ip::tcp::endpoint& address, const std::error_code& error);

}  // namespace zederid_or::web_api
