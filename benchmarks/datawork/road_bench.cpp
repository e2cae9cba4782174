// Data road throughput at 1 KiB events (figures for the closing notes; not
// run by CI).
//
// BM_ChannelToDisk: raw chunks of 64 KiB put straight on the raw-data
//   channel (no socket) -> package worker -> events channel -> storage writer
//   -> chunk files; one runtime thread plus the writer thread.
// BM_EventsToDisk: whole events on the events channel -> storage writer.
// BM_UdpRoad/<events per second>: the simulated board streams for 10 s over
//   loopback UDP; reports MB/s of payload stored and events lost.
#include "tests/datawork/road.hpp"

#include "src/workers/storager/storage_worker.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using datawork_test::eventually;
using datawork_test::run;
using zederid_or::workers::Bytes;
using namespace std::chrono_literals;

constexpr std::size_t kEventSize = 1024;  // with its 2-byte stop word
constexpr std::size_t kTotal = std::size_t{1} << 30;
const Bytes kStop = {0xFA, 0xFB};

std::vector<Bytes> make_chunks(std::size_t chunk_size) {
  Bytes event(kEventSize, 0x21);
  for (std::size_t i = 0; i < event.size(); ++i) event[i] = static_cast<std::uint8_t>(0x20 + i % 90);
  event[kEventSize - 2] = kStop[0];
  event[kEventSize - 1] = kStop[1];
  std::vector<Bytes> chunks;
  for (std::size_t done = 0; done < kTotal; done += chunk_size) {
    Bytes c;
    c.reserve(chunk_size);
    while (c.size() < chunk_size) c.insert(c.end(), event.begin(), event.end());
    chunks.push_back(std::move(c));
  }
  return chunks;
}

void BM_ChannelToDisk(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> chunks = make_chunks(64 * 1024);
    datawork_test::TempRoot root;
    zederid_or::Runtime rt(1);
    // The worker set's road without the connection worker: the chunks go
    // where a link's reader would put them.
    auto [raw_tx, raw_rx] = zederid_or::workers::channel<Bytes>();
    auto [events_tx, events_rx] = zederid_or::workers::channel<Bytes>();
    auto [answers_tx, answers_rx] = zederid_or::workers::channel<Bytes>();
    auto package = zederid_or::workers::packager::PackageWorker::create(raw_rx, events_tx, answers_tx);
    auto storage = zederid_or::workers::storager::StorageWorker::create(root.path(), events_rx);
    auto packaging = boost::asio::co_spawn(rt.executor(), package.run(), boost::asio::use_future);
    auto storing = boost::asio::co_spawn(rt.executor(), storage.run(), boost::asio::use_future);
    (void)run(rt, package.start({"bench", kStop, {0xAA, 0x55}}));
    root.make_acquisition("bench");
    (void)run(rt, storage.set_output("bench"));
    auto acq = *vumiacq::acquisition::Acquisition::open(root.path() / "bench");
    const std::uint64_t events = kTotal / kEventSize;
    state.ResumeTiming();

    for (auto& c : chunks) raw_tx.send(std::move(c));
    if (!eventually([&] { return acq.len().value_or(0) == events; }, 120s)) state.SkipWithError("not stored");

    state.PauseTiming();
    run(rt, package.stop());
    run(rt, storage.stop());
    packaging.get();
    storing.get();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ChannelToDisk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EventsToDisk(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> events;
    events.reserve(kTotal / kEventSize);
    for (std::size_t i = 0; i < kTotal / kEventSize; ++i) events.emplace_back(kEventSize, static_cast<std::uint8_t>(i));
    datawork_test::TempRoot root;
    zederid_or::Runtime rt(1);
    auto [tx, rx] = zederid_or::workers::channel<Bytes>();
    auto worker = zederid_or::workers::storager::StorageWorker::create(root.path(), rx);
    auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
    root.make_acquisition("bench");
    (void)run(rt, worker.set_output("bench"));
    auto acq = *vumiacq::acquisition::Acquisition::open(root.path() / "bench");
    state.ResumeTiming();

    for (auto& e : events) tx.send(std::move(e));
    if (!eventually([&] { return acq.len().value_or(0) == kTotal / kEventSize; }, 120s)) state.SkipWithError("not stored");

    state.PauseTiming();
    run(rt, worker.stop());
    running.get();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_EventsToDisk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// RcvbufErrors of /proc/net/snmp.
std::uint64_t udp_receive_buffer_errors() {
  std::ifstream in("/proc/net/snmp");
  std::string line, header;
  while (std::getline(in, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (header.empty()) {
      header = line;
      continue;
    }
    std::istringstream names(header), values(line);
    std::string name, value;
    while (names >> name && values >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
  }
  return 0;
}

void BM_UdpRoad(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto seconds = 10.0;
  std::uint64_t sent = 0, stored = 0;
  const std::uint64_t drops_before = udp_receive_buffer_errors();
  for (auto _ : state) {
    vumi::testing::SimBoardOptions options;
    options.event_stop_word = kStop;
    options.answer_stop_word = {0xAA, 0x55};
    options.event_size = kEventSize - kStop.size();
    options.event_rate = rate;
    options.event_count = static_cast<std::uint64_t>(rate * seconds);
    datawork_test::Road road(options);
    road.start_stream();
    if (!eventually([&] { return road.board().streams_completed() >= 1; }, 120s)) {
      state.SkipWithError("stream did not end");
    }
    auto acq = road.acquisition();
    sent = road.board().events_sent();
    // Everything that arrived is stored within a few idle flushes.
    eventually([&] { return acq.len().value_or(0) == sent; }, 3s);
    stored = acq.len().value_or(0);
  }
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["lost"] = static_cast<double>(sent - stored);
  // Datagrams the kernel dropped for a full socket buffer (whole host).
  state.counters["rcvbuf_drops"] = static_cast<double>(udp_receive_buffer_errors() - drops_before);
  state.counters["payload_MBps"] = static_cast<double>(stored * kEventSize) / seconds / 1e6;
}
BENCHMARK(BM_UdpRoad)
    ->Arg(5000)->Arg(10000)->Arg(20000)->Arg(30000)->Arg(60000)->Arg(90000)->Arg(100000)->Arg(115000)->Arg(150000)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
