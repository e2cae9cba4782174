// Command round trip: one read_answers of 1 or 10 commands against the
// simulated board over loopback UDP (reader -> answer store -> exchange).
#include "src/workers/answers.hpp"
#include "src/runtime/runtime.hpp"
#include "src/workers/connection.hpp"
#include "tests/support/run_helpers.hpp"
#include "tests/support/sim_board.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

namespace {

using namespace zederid_or;
using namespace zederid_or::workers;
namespace asio = boost::asio;

using zederid_or::workers::testing::run_on;

// range(0) is the number of commands per read_answers call, and range(1) is passed to the Runtime
// constructor.
void BM_ReadAnswers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  vumi::testing::SimBoard board;
  Runtime rt(static_cast<unsigned>(state.range(1)));
  // The worker sends received data into tx. A detached coroutine stores each item in answers until
  // recv returns nothing.
  auto [tx, data_rx] = channel<Bytes>();
  auto worker = ConnectionWorker::create(tx);
  auto running = asio::co_spawn(rt.executor(), worker.run(), asio::use_future);
  auto answers = Answers::create(128);
  asio::co_spawn(
      rt.executor(),
      [](Receiver<Bytes> rx, Answers a) -> asio::awaitable<void> {
        while (auto c = co_await rx.recv()) a.store_answer(std::move(*c));
      }(data_rx, answers),
      asio::detached);
  auto lo = asio::ip::make_address("127.0.0.1");
  // Connects from a port picked by the system on loopback to the simulated board; if this fails,
  // the benchmark is skipped.
  auto c = run_on(rt, worker.connect_udp({lo, board.port()}, {lo, 0}));
  if (!c || !*c) {
    state.SkipWithError("connect failed");
    return;
  }
  auto link = run_on(rt, worker.get_connection()).value().value();

  std::vector<Bytes> commands;
  // Command i is AD, i, 00, 00, 01, 02, so with n at most 10 the commands differ only in their
  // second byte.
  for (std::size_t i = 0; i < n; ++i) commands.push_back({0xAD, std::uint8_t(i), 0, 0, 0x01, 0x02});
  std::vector<double> micros;
  std::size_t failures = 0;
  for (auto _ : state) {
    // Each call is timed on its own so that percentiles can be taken.
    auto start = std::chrono::steady_clock::now();
    auto r = run_on(rt, read_answers(answers, link, commands));
    auto end = std::chrono::steady_clock::now();
    if (!r) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Picks the sorted sample at min(size - 1, floor(p * size)); with 100 samples, p = 0.99 gives
  // index 99, the largest.
  auto pct = [&](double p) { return micros[std::min(micros.size() - 1, std::size_t(p * double(micros.size())))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["failures"] = double(failures);

  // Stops the worker and waits for run to finish before the runtime and board go out of scope.
  run_on(rt, worker.stop());
  running.wait();
}

// Each command count (1 and 10) runs with range(1) set to 0 and to 2.
BENCHMARK(BM_ReadAnswers)->Args({1, 0})->Args({10, 0})->Args({1, 2})->Args({10, 2})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
