// Board-link figures (for the closing notes; not run by CI).
//
// BM_D3xxRoad: the fake D3XX device hands out framed 1 KiB events as fast
//   as memcpy allows; the whole road (D3XX reader -> package worker ->
//   storage writer -> chunk files) stores 2 GiB; reports MB/s stored.
// BM_D3xxRoadPaced/<MB/s>: the same at a fixed device pace; reports the
//   cores the process uses meanwhile (CPU time / wall time).
// BM_IdleLinkCpu/<kind>: a connected link with a silent board for 5 s
//   (0 serial over a pty, 1 D2XX, 2 D3XX, 3 serial whose pty master was
//   closed: the unplugged case); reports cores used.
// BM_PtyThroughput: 64 MiB written into a pty master as fast as it takes
//   them, received by the serial reader on the raw-data channel.
#include "src/workers/worker_set.hpp"
#include "tests/connection/fake_ftdi/fake_control.hpp"
#include "tests/connection/pty.hpp"
#include "tests/support/data_support.hpp"
#include "tests/support/run_helpers.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using zederid_or::workers::testing::eventually;
using zederid_or::workers::Bytes;
using zederid_or::workers::testing::run_on;
using namespace std::chrono_literals;

constexpr std::size_t kEventSize = 1024;  // with its 2-byte stop word
const Bytes kStop = {0xFA, 0xFB};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Bytes event_pattern() {
  Bytes event(kEventSize);
  for (std::size_t i = 0; i < event.size(); ++i) event[i] = static_cast<std::uint8_t>(0x20 + i % 90);
  event[kEventSize - 2] = kStop[0];
  event[kEventSize - 1] = kStop[1];
  return event;
}

// The workers storing into a fresh acquisition, events cut at kStop.
struct Road {
  Road() : rt(0), workers(zederid_or::workers::Workers::create(root.path())) {
    running = boost::asio::co_spawn(rt.executor(), workers.run(), boost::asio::use_future);
    (void)run_on(rt, workers.package.start({"bench", kStop, {0xAA, 0x55}}));
    root.make_acquisition("bench");
    (void)run_on(rt, workers.storage.set_output("bench"));
  }
  ~Road() {
    run_on(rt, workers.stop());
    running.get();
  }
  vumiacq::acquisition::Acquisition acquisition() { return *vumiacq::acquisition::Acquisition::open(root.path() / "bench"); }

  vumi::testing::TempRoot root;
  zederid_or::Runtime rt;
  zederid_or::workers::Workers workers;
  std::future<void> running;
};

void d3xx_road(benchmark::State& state, double rate_bytes_per_second, std::uint64_t total) {
  auto d3xx = fake_ftdi::Control::of("libftd3xx.so", "fake_d3xx_");
  const auto pattern = event_pattern();
  double cores = 0, mbps = 0;
  for (auto _ : state) {
    d3xx.reset();
    d3xx.add_device("BENCH", "FT601", -1);
    Road road;
    auto acq = road.acquisition();
    if (!run_on(road.rt, road.workers.connection.connect_d3xx("BENCH")).value().has_value())
      state.SkipWithError("no D3XX link");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    d3xx.generate_rate("BENCH", rate_bytes_per_second);
    d3xx.generate("BENCH", pattern.data(), pattern.size(), total);
    if (!eventually([&] { return acq.len().value_or(0) == total / kEventSize; }, 300s))
      state.SkipWithError("not everything stored");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cores = (cpu_seconds() - cpu_start) / wall;
    mbps = static_cast<double>(total) / wall / 1e6;
    state.SetIterationTime(wall);
  }
  state.counters["stored_MBps"] = mbps;
  state.counters["cores"] = cores;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_D3xxRoad(benchmark::State& state) { d3xx_road(state, 0, std::uint64_t{2} << 30); }
BENCHMARK(BM_D3xxRoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_D3xxRoadPaced(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) * 1e6;
  d3xx_road(state, rate, static_cast<std::uint64_t>(rate * 5) / kEventSize * kEventSize);
}
BENCHMARK(BM_D3xxRoadPaced)->Arg(366)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_IdleLinkCpu(benchmark::State& state) {
  auto d2xx = fake_ftdi::Control::of("libftd2xx.so", "fake_d2xx_");
  auto d3xx = fake_ftdi::Control::of("libftd3xx.so", "fake_d3xx_");
  double cores = 0;
  for (auto _ : state) {
    d2xx.reset();
    d3xx.reset();
    d2xx.add_device("IDLE2", "FT232H", -1);
    d3xx.add_device("IDLE3", "FT601", -1);
    connection_test::Pty pty;
    zederid_or::Runtime rt(2);
    auto [tx, rx] = zederid_or::workers::channel<Bytes>();
    auto worker = zederid_or::workers::ConnectionWorker::create(std::move(tx));
    auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
    bool ok = false;
    switch (state.range(0)) {
      case 0:
      case 3: ok = run_on(rt, worker.connect_serial(pty.path(), 115200)).value().has_value(); break;
      case 1: ok = run_on(rt, worker.connect_d2xx("IDLE2", 115200)).value().has_value(); break;
      default: ok = run_on(rt, worker.connect_d3xx("IDLE3")).value().has_value(); break;
    }
    if (!ok) state.SkipWithError("no link");
    if (state.range(0) == 3) pty.close_master();
    const double cpu_start = cpu_seconds();
    std::this_thread::sleep_for(5s);
    cores = (cpu_seconds() - cpu_start) / 5.0;
    run_on(rt, worker.stop());
    running.get();
  }
  state.counters["cores"] = cores;
}
BENCHMARK(BM_IdleLinkCpu)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PtyThroughput(benchmark::State& state) {
  constexpr std::size_t kTotal = 64u << 20;
  double mbps = 0;
  for (auto _ : state) {
    connection_test::Pty pty;
    zederid_or::Runtime rt(2);
    auto [tx, rx] = zederid_or::workers::channel<Bytes>();
    auto worker = zederid_or::workers::ConnectionWorker::create(std::move(tx));
    auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
    if (!run_on(rt, worker.connect_serial(pty.path(), 3000000)).value().has_value()) state.SkipWithError("no link");
    const Bytes block(64 * 1024, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (std::size_t done = 0; done < kTotal; done += block.size()) pty.write(block);
    });
    std::size_t got = 0;
    while (got < kTotal) {
      auto c = rx.recv_blocking_for(10s);
      if (!c) break;
      got += c->size();
    }
    writer.join();
    mbps = static_cast<double>(got) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 1e6;
    if (got < kTotal) state.SkipWithError("bytes lost");
    run_on(rt, worker.stop());
    running.get();
  }
  state.counters["MBps"] = mbps;
}
BENCHMARK(BM_PtyThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our fake vendor libraries stand in for the real ones.
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (!path || std::string(path).find(VUMI_FAKE_FTDI_DIR) == std::string::npos) {
    std::string value = VUMI_FAKE_FTDI_DIR;
    if (path && *path) value += std::string(":") + path;
    ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
