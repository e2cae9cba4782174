// The HTTP server: HTTP/1.0 and 1.1 with keep-alive on Boost.Beast, and
// HTTP/2 over plain TCP for clients that open with the HTTP/2 preface. Every
// accepted connection is served as its own task, on a single-threaded
// connection context when the server has them (its whole request path then
// stays on one thread), else on a strand of its own; requests go to the
// router. A handler of a route that waits (HandlerWaits::Yes) learns through
// `Request::client_gone` that its client has gone (an HTTP/1 connection
// closed or reset while it runs, read meanwhile for that; an HTTP/2 stream
// reset, or its connection closed).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "src/runtime/runtime.hpp"
#include "src/web_api/engine/body_policy.hpp"
#include "src/web_api/engine/pace.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {

class HttpConnection;

// What a connection is doing, for the cap to choose which to close: set on
// the connection's thread, read on the acceptor's. A hint only (the two
// fields are not read together): the connection confirms on its own
// thread before it is closed.
struct Standing {
  using Clock = std::chrono::steady_clock;
  enum Kind : std::uint8_t {
    Working,  // a request in progress: a handler running, an answer sent, a body that moves or waits for room
    Idle,     // between requests (HTTP/2: no open stream, after the first)
    Silent,   // nothing received yet, since the connection's start
    Head,     // a request head arriving (the first one, or an HTTP/2 connection's first request, from the start)
    Body,     // only request bodies arriving, since the last byte came
  };
  std::atomic<std::uint8_t> kind{Silent};
  std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};

  void set(Kind k, Clock::time_point at) noexcept {
    since.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    kind.store(k, std::memory_order_relaxed);
  }
  Kind get() const noexcept { return static_cast<Kind>(kind.load(std::memory_order_relaxed)); }
  Clock::time_point at() const noexcept {
    return Clock::time_point(Clock::duration(since.load(std::memory_order_relaxed)));
  }
};

// How long a connection may take over each part of its life, and what all
// connections share. Handlers are not timed.
struct ConnectionLimits {
  using Duration = std::chrono::steady_clock::duration;
  // A whole request head, from the connection's start (first request) or
  // from its first byte (later ones).
  Duration request_head = std::chrono::seconds(30);
  // The longest pause while a request body arrives.
  Duration body_inactivity = std::chrono::seconds(30);
  // The slowest a request body may arrive and an answer be taken: once its
  // first `pace_grace` has passed, at least `pace_bytes` (or the rest) in
  // every `pace_window` (0 bytes: no floor). A body that falls behind is
  // answered 400 and cut off with its connection (HTTP/1) or its stream
  // (HTTP/2). Time a body waits for room in the budget, or an answer for
  // its file, does not count. The first window judged follows the grace;
  // an answer's bytes count once its client has taken them.
  std::size_t pace_bytes = std::size_t{64} << 10;
  Duration pace_grace = std::chrono::seconds(20);
  Duration pace_window = std::chrono::seconds(10);
  // The longest an answer may go without the client taking any of it; it
  // also keeps the pace above: the connection is closed (HTTP/1; HTTP/2
  // when the connection as a whole takes nothing), or the stream reset
  // (HTTP/2), and the answer's place and file let go.
  Duration send_inactivity = std::chrono::seconds(30);
  // A keep-alive HTTP/1 connection between requests, and an HTTP/2
  // connection with no open stream (it then gets GOAWAY).
  Duration idle = std::chrono::seconds(60);
  // The memory of request bodies and the answers' open files, shared with
  // every other server of the process when null. Must outlive the server.
  BodyBudget* bodies = nullptr;
  AnswerFiles* answer_files = nullptr;

  // Connections open at once (0: half the process's descriptor limit, the
  // rest kept for the store, the answers' files and the board link). Past
  // it room is made among the connections of the address that holds the
  // most beyond a quarter of the cap, if any: the one idle longest, else
  // the one silent longest, else the one that has moved least for longest
  // (a request head still arriving, from its start; a request body that
  // has brought nothing for `stall`). A newcomer from an address past its
  // quarter never takes room from an address within its own. A connection
  // with a request in progress is never closed; the new one is, when no
  // other may be.
  std::size_t max_connections = 0;
  Duration stall = std::chrono::seconds(2);

  BodyBudget& body_budget() const noexcept { return bodies ? *bodies : BodyBudget::shared(); }
  Pace body_pace(Pace::Clock::time_point start, std::uint64_t length) const noexcept {
    return Pace(start, {pace_bytes, pace_grace, pace_window, body_inactivity}, length);
  }
  Pace answer_pace(Pace::Clock::time_point start, std::uint64_t length) const noexcept {
    return Pace(start, {pace_bytes, pace_grace, pace_window, send_inactivity}, length);
  }
  AnswerFiles& files() const noexcept { return answer_files ? *answer_files : AnswerFiles::shared(); }
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // `executor` must be a strand: the acceptor and the bookkeeping live on it.
  // `connections`, when given, must outlive every connection's task; without
  // it each connection gets a strand on the executor's io_context.
  HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerState state,
             ConnectionLimits limits = {}, ConnectionContexts* connections = nullptr);
  ~HttpServer();

  // Opens, binds and listens. The result is the bound endpoint (the port the
  // system chose when `endpoint` names port 0) or the system error. A child
  // forked at any moment keeps no copy of the listener, nor of the
  // connections accepted on it.
  std::expected<boost::asio::ip::tcp::endpoint, std::error_code> bind(
      const boost::asio::ip::tcp::endpoint& endpoint);

  // Accepts and serves until a drain has begun and the last connection has
  // closed. Cancelled (the server task is aborted): stops accepting, tells
  // every connection to drain and returns at once.
  boost::asio::awaitable<void> run();

  // Stops accepting; each connection finishes the request in progress and
  // closes (HTTP/2 sessions get GOAWAY). Idle connections close at once.
  // Thread-safe; later calls do nothing. Called on the server's strand, it
  // has closed the listener when it returns.
  void begin_drain();

  std::size_t connection_count() const noexcept { return connections_count_.load(); }

 private:
  friend class HttpConnection;
  void on_connection_closed(const std::shared_ptr<HttpConnection>& connection);
  std::size_t connection_cap() const;
  // Past the cap, closes a connection as `ConnectionLimits` says, each
  // choice confirmed on its own thread (one whose next bytes wait in its
  // socket is not closed); false when every connection is doing work and
  // the new one must go.
  boost::asio::awaitable<bool> make_room(const boost::asio::ip::address& newcomer);
  void drain_on_strand();
  // Closes the listener, if open, so that a fork never sees its number
  // closed but still taken for it.
  void close_listener();
  boost::asio::any_io_executor connection_executor();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  ServerState state_;
  ConnectionLimits limits_;
  ConnectionContexts* connections_contexts_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer idle_;  // cancelled when the last connection closes while draining
  bool draining_ = false;
  std::mutex mutex_;
  std::set<std::shared_ptr<HttpConnection>> connections_;
  std::atomic<std::size_t> connections_count_{0};
};

}  // namespace zederid_or::web_api
