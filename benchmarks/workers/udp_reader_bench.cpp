// The UDP reader alone: the simulated board streams 1 KiB events over
// loopback; the reader strips headers and forwards the chunks. Reports the
// payload rate and the datagrams lost on the way (sent vs forwarded).
#include "src/runtime/runtime.hpp"
#include "src/workers/connection.hpp"
#include "tests/support/run_helpers.hpp"
#include "tests/support/sim_board.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace zederid_or;
using namespace zederid_or::workers;
namespace asio = boost::asio;

using zederid_or::workers::testing::run_on;

// range(0): events per second (0: as fast as the board can send).
void BM_UdpReader(benchmark::State& state) {
  vumi::testing::SimBoardOptions o;
  o.event_size = 1024;
  o.event_rate = double(state.range(0));
  o.stream_opcode.reset();
  const std::uint64_t events = 200000;
  vumi::testing::SimBoard board(o);
  Runtime rt;
  auto [tx, data_rx] = channel<Bytes>();
  auto worker = ConnectionWorker::create(tx);
  auto running = asio::co_spawn(rt.executor(), worker.run(), asio::use_future);
  auto lo = asio::ip::make_address("127.0.0.1");
  auto c = run_on(rt, worker.connect_udp({lo, board.port()}, {lo, 0}));
  if (!c || !*c) {
    state.SkipWithError("connect failed");
    return;
  }
  // The board learns the receiver's address from a first command.
  (void)run_on(rt, worker.send_command({0x00}));
  board.wait_for_commands(1, std::chrono::seconds(5));
  (void)data_rx.recv_blocking_for(std::chrono::seconds(5));

  const std::uint64_t expected = events * (o.event_size + o.event_stop_word.size());
  std::uint64_t received = 0;
  double seconds = 0;
  for (auto _ : state) {
    received = 0;
    auto start = std::chrono::steady_clock::now();
    board.start_stream(events);
    auto last = start;
    for (;;) {
      auto r = data_rx.recv_blocking_for(std::chrono::milliseconds(200));
      if (!r) break;  // the stream has ended (or stalled)
      received += r->size();
      last = std::chrono::steady_clock::now();
      if (received >= expected) break;
    }
    board.wait_stream_done(std::chrono::seconds(30));
    seconds = std::chrono::duration<double>(last - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["MB_per_s"] = double(received) / seconds / 1e6;
  state.counters["lost_pct"] = 100.0 * double(expected - std::min(expected, received)) / double(expected);

  run_on(rt, worker.stop());
  running.wait();
}

BENCHMARK(BM_UdpReader)->Arg(0)->Arg(115000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
