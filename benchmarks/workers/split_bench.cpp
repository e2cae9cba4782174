// Stop-word packaging throughput on one core: 1 KiB events, 2- and 4-byte
// stop words, fed to the packaging buffer in 64 KiB chunks as the readers do.
#include "src/workers/packager/split.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using zederid_or::workers::packager::Bytes;
using zederid_or::workers::packager::PackageBuffer;
using zederid_or::workers::packager::PackagerConfig;

// Builds `events` events of `event_size` bytes each: event_size - stop.size() bytes from a
// fixed-seed generator, so every run splits the same stream, then the stop word. At 1024 bytes
// with a 2-byte word that is 1022 payload bytes plus 2.
Bytes make_stream(const Bytes& stop, std::size_t events, std::size_t event_size) {
  std::mt19937 rng(7);
  Bytes s;
  s.reserve(events * event_size);
  for (std::size_t e = 0; e < events; ++e) {
    for (std::size_t i = 0; i + stop.size() < event_size; ++i) {
      std::uint8_t b = static_cast<std::uint8_t>(rng());
      // With stop word FE ED, a drawn 0xFE becomes 0xAB, so no payload byte can begin the event
      // stop word.
      if (b == stop[0]) b ^= 0x55;  // keep stop words out of the payload
      s.push_back(b);
    }
    s.insert(s.end(), stop.begin(), stop.end());
  }
  return s;
}

void BM_SplitPackages(benchmark::State& state) {
  const std::size_t word = static_cast<std::size_t>(state.range(0));
  const Bytes event_stop = word == 2 ? Bytes{0xFE, 0xED} : Bytes{0xFE, 0xED, 0xFA, 0xCE};
  const Bytes answer_stop = word == 2 ? Bytes{0xAA, 0x55} : Bytes{0xAA, 0x55, 0xAA, 0x55};
  const PackagerConfig config{"bench", event_stop, answer_stop};
  const Bytes stream = make_stream(event_stop, 16384, 1024);  // 16 MiB
  constexpr std::size_t kChunk = 65536;
  std::size_t events = 0;
  for (auto _ : state) {
    // A fresh buffer each iteration, so no bytes carry over between runs.
    PackageBuffer buffer;
    // 16 MiB is 256 whole chunks; the min only matters for a ragged tail.
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      buffer.append(std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
      auto r = buffer.split(config);
      // events sums over every iteration, so the counter reports the total, not a per-run count.
      events += r.events.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_SplitPackages)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
