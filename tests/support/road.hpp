// The whole data road in one process: the simulated board on loopback UDP,
// the worker set (connection, package, storage, answer workers) and an
// output acquisition in a temporary root.
#pragma once

#include "src/workers/worker_set.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "tests/support/board_harness.hpp"
#include "tests/support/data_support.hpp"
#include "tests/support/run_helpers.hpp"
#include "tests/support/sim_board.hpp"

#include <future>
#include <stdexcept>

namespace vumi::testing {

using zederid_or::workers::testing::loopback;
using zederid_or::workers::testing::run_on;

class Road {
 public:
  explicit Road(SimBoardOptions options, unsigned threads = 0)
      : options_(std::move(options)),
        rt_(threads),
        board_(options_),
        workers_(zederid_or::workers::Workers::create(root_.path())) {
    // The road is judged, not how long a request takes: room for a loaded
    // machine (setting the output makes the road's buffers ready first).
    workers_.set_request_timeout(std::chrono::seconds(60));
    running_ = boost::asio::co_spawn(rt_.executor(), workers_.run(), boost::asio::use_future);
    auto connected = run_on(rt_, workers_.connection.connect_udp(loopback(board_.port()), loopback(0)));
    if (!connected || !*connected) throw std::runtime_error("cannot connect to the simulated board");
    zederid_or::workers::packager::PackagerConfig config{"sim", options_.event_stop_word,
                                                         options_.answer_stop_word};
    if (!run_on(rt_, workers_.package.start(config))) throw std::runtime_error("no packager");
    dir_ = root_.make_acquisition("road");
    auto set = run_on(rt_, workers_.storage.set_output("road"));
    if (!set || !*set) throw std::runtime_error("cannot set the output");
  }
  ~Road() {
    run_on(rt_, workers_.stop());
    running_.get();
  }

  // Asks the board to stream its events (a 0xAD command with the stream opcode).
  void start_stream() {
    std::vector<zederid_or::workers::Bytes> commands{{0xAD, *options_.stream_opcode, 0x00, 0x01}};
    auto r = run_on(rt_, workers_.write_commands(std::move(commands)));
    if (!r) throw std::runtime_error("cannot send the stream command");
  }

  // The event the board sends as number `i`, as stored (with its stop word).
  Bytes expected_event(std::uint64_t i) const {
    auto e = SimBoard::make_event(i, options_);
    e.insert(e.end(), options_.event_stop_word.begin(), options_.event_stop_word.end());
    return e;
  }

  vumiacq::acquisition::Acquisition acquisition() const { return *vumiacq::acquisition::Acquisition::open(dir_); }
  const fs::path& directory() const { return dir_; }
  SimBoard& board() { return board_; }
  zederid_or::workers::Workers& workers() { return workers_; }
  zederid_or::Runtime& runtime() { return rt_; }

 private:
  SimBoardOptions options_;
  TempRoot root_;
  zederid_or::Runtime rt_;
  SimBoard board_;
  zederid_or::workers::Workers workers_;
  std::future<void> running_;
  fs::path dir_;
};

}  // namespace vumi::testing
