// Data road throughput at 1 KiB events (figures for the closing notes; not
// run by CI).
//
// BM_ChannelToDisk: raw chunks of 64 KiB put straight on the raw-data
//   channel (no socket) -> package worker -> events channel -> storage writer
//   -> chunk files; one runtime thread plus the writer thread.
// BM_EventsToDisk: whole events on the events channel -> storage writer.
// BM_UdpRoad/<events per second>/<seconds>/<offload>: the simulated board
//   streams for that long over loopback UDP, with segmentation offload (1:
//   the kernel hands the reader runs of datagrams, as a network card's
//   receive offload does) or datagram by datagram (0); reports MB/s of payload stored, events lost, the server's
//   CPU use in cores (every thread of the process but the simulated board's
//   and the benchmark's own, over the streaming time), the rate the board
//   really reached, and the 1-minute load average at the end (other work on
//   the host shows there).
//   115000 events/s is 118 MB/s, 244141 is 250 MB/s, 976563 is 1 GB/s.
//   The 4-second runs store what the page cache takes without waiting for
//   the disk (about 2 GB dirty here); a 10-second run at 1 GB/s is bound by
//   the disk's speed once that fills.
#include "tests/support/road.hpp"

#include "src/workers/storager/storage_worker.hpp"

#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using zederid_or::workers::testing::eventually;
using zederid_or::workers::testing::run_on;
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
    vumi::testing::TempRoot root;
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
    (void)run_on(rt, package.start({"bench", kStop, {0xAA, 0x55}}));
    root.make_acquisition("bench");
    (void)run_on(rt, storage.set_output("bench"));
    auto acq = *vumiacq::acquisition::Acquisition::open(root.path() / "bench");
    const std::uint64_t events = kTotal / kEventSize;
    state.ResumeTiming();

    for (auto& c : chunks) raw_tx.send(std::move(c));
    if (!eventually([&] { return acq.len().value_or(0) == events; }, 120s)) state.SkipWithError("not stored");

    state.PauseTiming();
    run_on(rt, package.stop());
    run_on(rt, storage.stop());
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
    vumi::testing::TempRoot root;
    zederid_or::Runtime rt(1);
    auto [tx, rx] = zederid_or::workers::channel<Bytes>();
    auto worker = zederid_or::workers::storager::StorageWorker::create(root.path(), rx);
    auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
    root.make_acquisition("bench");
    (void)run_on(rt, worker.set_output("bench"));
    auto acq = *vumiacq::acquisition::Acquisition::open(root.path() / "bench");
    state.ResumeTiming();

    for (auto& e : events) tx.send(std::move(e));
    if (!eventually([&] { return acq.len().value_or(0) == kTotal / kEventSize; }, 120s)) state.SkipWithError("not stored");

    state.PauseTiming();
    run_on(rt, worker.stop());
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

// CPU ticks (user + system) of each thread of this process, by thread id,
// leaving out the calling thread and the simulated board's threads.
std::map<long, long> server_thread_ticks() {
  std::map<long, long> ticks;
  const long self = ::syscall(SYS_gettid);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const long tid = std::stol(entry.path().filename().string());
    if (tid == self) continue;
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (name == vumi::testing::kSimBoardThreadName) continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[tid] = utime + stime;
  }
  return ticks;
}

double cpu_seconds_since(const std::map<long, long>& before) {
  long total = 0;
  for (const auto& [tid, t] : server_thread_ticks()) {
    auto it = before.find(tid);
    total += t - (it == before.end() ? 0 : it->second);
  }
  return static_cast<double>(total) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double load_average_1min() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void BM_UdpRoad(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto seconds = static_cast<double>(state.range(1));
  std::uint64_t sent = 0, stored = 0;
  double cores = 0;
  double streamed_seconds = 0;
  const std::uint64_t drops_before = udp_receive_buffer_errors();
  for (auto _ : state) {
    vumi::testing::SimBoardOptions options;
    options.event_stop_word = kStop;
    options.answer_stop_word = {0xAA, 0x55};
    options.event_size = kEventSize - kStop.size();
    options.event_rate = rate;
    options.event_count = static_cast<std::uint64_t>(rate * seconds);
    options.offload = state.range(2) != 0;
    vumi::testing::Road road(options);
    const auto cpu_before = server_thread_ticks();
    const auto started = std::chrono::steady_clock::now();
    road.start_stream();
    if (!eventually([&] { return road.board().streams_completed() >= 1; }, 120s)) {
      state.SkipWithError("stream did not end");
    }
    const std::chrono::duration<double> streamed = std::chrono::steady_clock::now() - started;
    auto acq = road.acquisition();
    sent = road.board().events_sent();
    // Everything that arrived is stored within a few idle flushes.
    eventually([&] { return acq.len().value_or(0) == sent; }, 3s);
    stored = acq.len().value_or(0);
    cores = cpu_seconds_since(cpu_before) / streamed.count();
    streamed_seconds = streamed.count();
  }
  state.counters["server_cores"] = cores;
  state.counters["load1"] = load_average_1min();
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["lost"] = static_cast<double>(sent - stored);
  state.counters["lost_pct"] = sent ? 100.0 * static_cast<double>(sent - stored) / static_cast<double>(sent) : 0.0;
  // Datagrams the kernel dropped for a full socket buffer (whole host).
  state.counters["rcvbuf_drops"] = static_cast<double>(udp_receive_buffer_errors() - drops_before);
  state.counters["payload_MBps"] = static_cast<double>(stored * kEventSize) / seconds / 1e6;
  // The rate the board reached (it falls behind when the host is short of CPU).
  state.counters["sent_MBps"] = static_cast<double>(sent * kEventSize) / streamed_seconds / 1e6;
}
BENCHMARK(BM_UdpRoad)
    ->ArgsProduct({{5000, 10000, 20000, 30000, 60000, 90000, 100000, 115000, 150000, 244141, 488281, 976563},
                   {10}, {0, 1}})
    ->ArgsProduct({{488281, 976563}, {4}, {0, 1}})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
