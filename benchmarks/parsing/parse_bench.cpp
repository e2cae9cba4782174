// Parse throughput per board model: one event parsed again and again, into a
// reused record (the loop of an iteration over an acquisition) and into a
// fresh record per event.
#include <benchmark/benchmark.h>

#include "tests/parsing/encoders.hpp"
#include "tests/parsing/model_cases.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace {

using namespace vumiacq::parsing;
using testing::Window;

// One model's case: the parser settings and the bytes of a single encoded event, which every
// iteration parses unchanged.
struct BenchEvent {
  std::string name;
  ParserParams params;
  testing::Bytes bytes;
};

// The seed channel * 131 + label gives each (channel, label) pair its own run; for example,
// channel 3 with label 2 gives seed 395. The limit goes to sample_run unchanged, and the last
// field is 0.
Window win(std::uint16_t channel, std::uint16_t label, std::size_t n, std::uint32_t limit) {
  return Window{channel, label, testing::sample_run(n, channel * 131 + label, limit), 0};
}

// Full-size events of the default layouts.
std::vector<BenchEvent> bench_events() {
  std::vector<BenchEvent> out;
  {
    // Six chips of 16 blocks each, on channels c * 16 + k, cover channels 0 to 95, matching the 96
    // channels given to make_params.
    std::vector<testing::LorimChip> chips;
    for (std::uint8_t c = 0; c < 6; ++c) {
      testing::LorimChip chip{c, {}};
      for (std::uint16_t k = 0; k < 16; ++k) chip.blocks.push_back(win(c * 16 + k, 0, 64, 1024));
      chips.push_back(chip);
    }
    out.push_back({"lorim96", testing::make_params("lorim96", 96, 64, 1),
                   testing::encode_lorim96(chips, 16)});
  }
  {
    std::vector<Window> blocks;
    for (std::uint16_t ch = 0; ch < 16; ++ch) blocks.push_back(win(ch, 0, 64, 1024));
    out.push_back(
        {"pexa16", testing::make_params("pexa16", 16, 64, 1), testing::encode_pexa16(blocks)});
  }
  {
    // 63 labels times 4 channels gives 252 windows of 64 samples.
    std::vector<Window> ws;
    for (std::uint16_t w = 0; w < 63; ++w)
      for (std::uint16_t ch = 0; ch < 4; ++ch) ws.push_back(win(ch, w, 64, 4096));
    out.push_back(
        {"tolvanev3", testing::make_params("tolvanev3", 4, 64, 64), testing::encode_tolvanev3(ws)});
  }
  {
    // Channel ch % 4 puts each of channels 0 to 3 twice under every one of the 15 labels, so there
    // are 8 windows per label.
    std::vector<Window> ws;
    for (std::uint16_t w = 0; w < 15; ++w)
      for (std::uint16_t ch = 0; ch < 8; ++ch) ws.push_back(win(ch % 4, w, 64, 8192));
    out.push_back(
        {"quelixv3s", testing::make_params("quelixv3s", 8, 16, 64), testing::encode_quelixv3s(ws)});
  }
  {
    std::vector<Window> ws;
    // Window w has channel w % 4 and label w, so no label repeats.
    for (std::uint16_t w = 0; w < 64; ++w) ws.push_back(win(w % 4, w, 32, 4096));
    out.push_back(
        {"quelixv3", testing::make_params("quelixv3", 4, 64, 32), testing::encode_quelixv3(ws)});
  }
  {
    // Chip c holds channels c * 8 to c * 8 + 3, with 4 windows under each of 16 labels, giving 64
    // windows per chip.
    std::vector<testing::BriselChip> chips(2);
    for (std::uint16_t c = 0; c < 2; ++c) {
      chips[c].chip = c;
      for (std::uint16_t w = 0; w < 16; ++w)
        for (std::uint16_t k = 0; k < 4; ++k)
          chips[c].windows.push_back(win(c * 8 + k, w, 32, 4096));
    }
    out.push_back({"brisel_brisa", testing::make_params("brisel_brisa", 16, 64, 32),
                   testing::encode_brisel(chips, 8)});
  }
  {
    std::vector<testing::SorrikPacket> packets;
    // Packet p has id p % 4 and label p / 4, and its four blocks are channels (p % 4) * 4 + k.
    // Each label therefore gets four packets covering channels 0 to 15.
    for (std::uint16_t p = 0; p < 16; ++p) {
      testing::SorrikPacket packet{static_cast<std::uint16_t>(p % 4), {}};
      for (std::uint16_t k = 0; k < 4; ++k)
        packet.blocks.push_back(win((p % 4) * 4 + k, p / 4, 16, 65535));
      packets.push_back(packet);
    }
    out.push_back({"sorrik", testing::make_params("sorrik", 16, 8, 16),
                   testing::encode_sorrikv1(packets, 4)});
  }
  {
    std::vector<Window> ws;
    for (std::uint16_t i = 0; i < 64; ++i) {
      // Window i has channel i % 8, label i / 8 and timestamp 1000 + label, so windows with the
      // same label share a timestamp. For example, i = 17 gives channel 1, label 2 and timestamp
      // 1002.
      Window w = win(i % 8, i / 8, 32, 0xFA00);
      w.timestamp = 1000 + i / 8;
      ws.push_back(w);
    }
    out.push_back({"vindelv2_eval", testing::make_params("vindelv2_eval", 8, 8, 32),
                   testing::encode_vindelv1(ws)});
  }
  return out;
}

// The parser is built outside the timed loop and the same out record is passed on every pass. The
// loop therefore times parsing into an existing record. DoNotOptimize on the data pointer keeps
// the compiler from dropping the parse.
void BM_ParseReused(benchmark::State& state, const BenchEvent& e) {
  const EventParser parser(e.params);
  ParsedEvent out;
  for (auto _ : state) {
    auto r = parser.parse_into(e.bytes, out);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(out.data.data());
  }
  // One item is one event; bytes per second follow from the event's size.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(e.bytes.size()));
  state.counters["event_bytes"] = static_cast<double>(e.bytes.size());
}

// Same as ParseReused, except parse returns a new result on each pass, so building the record is
// part of what is timed.
void BM_ParseFresh(benchmark::State& state, const BenchEvent& e) {
  const EventParser parser(e.params);
  for (auto _ : state) {
    auto r = parser.parse(e.bytes);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(e.bytes.size()));
}

// Times only building an EventParser from params, the step the two parse benchmarks keep out of
// their loops.
void BM_ResolveSettings(benchmark::State& state, const BenchEvent& e) {
  for (auto _ : state) benchmark::DoNotOptimize(EventParser(e.params));
  state.SetItemsProcessed(state.iterations());
}

const bool registered = [] {
  // The events are built once, in a function-local static, during static initialisation before
  // BENCHMARK_MAIN runs.
  static const std::vector<BenchEvent> events = bench_events();
  for (const auto& e : events) {
    benchmark::RegisterBenchmark(("ParseReused/" + e.name).c_str(), BM_ParseReused, e);
    benchmark::RegisterBenchmark(("ParseFresh/" + e.name).c_str(), BM_ParseFresh, e);
  }
  // Registered only for the first case, which is lorim96 because bench_events pushes it first.
  benchmark::RegisterBenchmark("ResolveSettings/lorim96", BM_ResolveSettings, events.front());
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
