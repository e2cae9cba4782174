// A connection worker running on a runtime of its own (WorkerHarness), and
// the same against the simulated board on loopback (BoardHarness).
#pragma once

#include "src/connection/udp.hpp"
#include "src/workers/answers.hpp"
#include "src/workers/connection.hpp"
#include "tests/support/sim_board.hpp"
#include "tests/support/run_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>

namespace zederid_or::workers::testing {

using boost::asio::ip::udp;

inline udp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// A port that was free a moment ago.
inline std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  udp::socket s(io, loopback(0));
  return s.local_endpoint().port();
}

// The worker runs from construction until `stop_worker` or destruction;
// what its readers forward comes out of `data_rx`.
struct WorkerHarness {
  WorkerHarness() : rt(2), worker(create_worker(data_rx)) {
    running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
  }
  ~WorkerHarness() { stop_worker(); }
  WorkerHarness(const WorkerHarness&) = delete;
  WorkerHarness& operator=(const WorkerHarness&) = delete;

  // Stops the worker and waits for its loop; nothing when the test has
  // already taken the loop's end from `running`.
  void stop_worker() {
    if (!running.valid()) return;
    run_on(rt, worker.stop());
    running.wait();
    running = {};
  }

  static ConnectionWorker create_worker(Receiver<Bytes>& data_rx) {
    auto [tx, rx] = channel<Bytes>();
    data_rx = std::move(rx);
    return ConnectionWorker::create(std::move(tx));
  }

  std::optional<BoardConnection> link() {
    auto r = run_on(rt, worker.get_connection());
    return r ? *r : std::nullopt;
  }
  // The next chunk a reader forwarded, within 5 s.
  std::optional<Bytes> next_chunk() {
    auto r = data_rx.recv_blocking_for(std::chrono::seconds(5));
    if (!r) return std::nullopt;
    return *r;
  }
  // Everything forwarded until `count` bytes came (chunks joined), or what
  // came before a chunk was 5 s late.
  Bytes received(std::size_t count) {
    Bytes all;
    while (all.size() < count) {
      auto c = next_chunk();
      if (!c) break;
      all.insert(all.end(), c->begin(), c->end());
    }
    return all;
  }
  // Files every forwarded chunk as one answer (the board sends one answer
  // per datagram), as the package worker would.
  Answers pump_answers() {
    auto answers = Answers::create(128);
    boost::asio::co_spawn(
        rt.executor(),
        [](Receiver<Bytes> rx, Answers a) -> boost::asio::awaitable<void> {
          while (auto c = co_await rx.recv()) a.store_answer(std::move(*c));
        }(data_rx, answers),
        boost::asio::detached);
    return answers;
  }

  Runtime rt;
  Receiver<Bytes> data_rx;
  ConnectionWorker worker;
  std::future<void> running;
};

struct BoardHarness : WorkerHarness {
  explicit BoardHarness(vumi::testing::SimBoardOptions options = {}) : board(options) {}
  // The worker lets go of its link before the board goes.
  ~BoardHarness() { stop_worker(); }

  udp::endpoint board_endpoint() const { return loopback(board.port()); }

  ConnectionRequestResult connect(std::uint16_t receiver_port = 0) {
    return run_on(rt, worker.connect_udp(board_endpoint(), loopback(receiver_port)));
  }

  vumi::testing::SimBoard board;
};

}  // namespace zederid_or::workers::testing
