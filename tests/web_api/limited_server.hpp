// A server on loopback with the given limits and routes, on a runtime of
// its own, cancelled when it goes; and a wait for a state with a bound.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "src/runtime/runtime.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api::testing {

class LimitedServer {
 public:
  LimitedServer(ConnectionLimits limits, std::shared_ptr<Router> router) {
    namespace asio = boost::asio;
    ServerState state;
    state.blocking = &runtime_.blocking_pool();
    server_ = std::make_shared<HttpServer>(strand_, std::move(router), state, limits);
    auto bound = server_->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!bound) throw std::runtime_error("bind failed");
    endpoint_ = *bound;
    asio::co_spawn(strand_, server_->run(),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
  }
  ~LimitedServer() {
    boost::asio::post(strand_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
    done_.get_future().wait_for(std::chrono::seconds(5));
  }

  const boost::asio::ip::tcp::endpoint& endpoint() const noexcept { return endpoint_; }
  std::size_t connection_count() const noexcept { return server_->connection_count(); }

 private:
  Runtime runtime_{2};
  boost::asio::strand<boost::asio::io_context::executor_type> strand_{boost::asio::make_strand(runtime_.io())};
  std::shared_ptr<HttpServer> server_;
  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::cancellation_signal cancel_;
  std::promise<void> done_;
};

// Whether `done()` holds within `limit` (a bound for a loaded machine, not
// a figure to meet).
template <class Done>
bool eventually(Done done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zederid_or::web_api::testing
