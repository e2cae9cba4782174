// Reads (and parses) every event of the acquisitions named on the command
// line, the way the vumiacq module's iteration does: one EventCursor, one
// parser bound to the acquisition's params, buffers reused.
//
// Usage: vumiacq_read_bench [benchmark flags] NAME=DIR [NAME=DIR ...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vumiacq/src/acquisition/cursor.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace {

using vumiacq::acquisition::Acquisition;
using vumiacq::acquisition::Bytes;
using vumiacq::acquisition::EventCursor;
using vumiacq::acquisition::Params;
using vumiacq::parsing::EventParser;
using vumiacq::parsing::ParsedEvent;
using vumiacq::parsing::ParserParams;

// The lookup lambdas capture the shared_ptr by value, so the Params stay alive as long as the
// returned ParserParams keeps them.
ParserParams parser_params(std::shared_ptr<const Params> params) {
  ParserParams out;
  out.model = params->model;
  out.channels = params->channels;
  out.windows = params->windows;
  out.samples = params->samples;
  out.integer = [params](std::string_view key) { return params->get_u64(key); };
  // Returns nullopt when the key is missing or its untagged value is not a string; otherwise it
  // returns a copy of the text.
  out.text = [params](std::string_view key) -> std::optional<std::string> {
    const auto* value = params->get(key);
    if (value == nullptr) return std::nullopt;
    const std::string* text = value->untagged().as_string();
    if (text == nullptr) return std::nullopt;
    return *text;
  };
  return out;
}

// A new cursor on each pass reads events 0 to total - 1 again from the start. The one bytes buffer
// is reused for every read in every pass. Items are passes times events.
void read_all(benchmark::State& state, Acquisition acq, std::uint64_t total) {
  Bytes bytes;
  for (auto _ : state) {
    EventCursor cursor(acq);
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!cursor.read_into(i, bytes)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// Like read_all, but every event read is also parsed. The parser, bytes and event are built once
// and reused, so parser setup is not timed.
void read_parse_all(benchmark::State& state, Acquisition acq, std::uint64_t total,
                    std::shared_ptr<const Params> params) {
  EventParser parser(parser_params(params));
  Bytes bytes;
  ParsedEvent event;
  for (auto _ : state) {
    EventCursor cursor(acq);
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!cursor.read_into(i, bytes)) state.SkipWithError("read failed");
      if (!parser.parse_into(bytes, event)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(event.data.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// Reads through acq.read_event with no cursor, returning new bytes for each event, for comparison
// with read_all.
void read_event_all(benchmark::State& state, Acquisition acq, std::uint64_t total) {
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < total; ++i) {
      auto bytes = acq.read_event(i);
      if (!bytes) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so the loop below sees only the NAME=DIR
  // arguments.
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) {
      std::fprintf(stderr, "expected NAME=DIR, got %s\n", argv[i]);
      return 2;
    }
    // The name is the text before the first '=' and the directory is the rest; for example,
    // "big=/tmp/acq" gives name big and directory /tmp/acq.
    std::string name(argv[i], static_cast<std::size_t>(eq - argv[i]));
    auto acq = Acquisition::open(eq + 1);
    if (!acq) {
      std::fprintf(stderr, "%s: not an acquisition\n", eq + 1);
      return 2;
    }
    auto metadata = acq->metadata();
    auto total = acq->len();
    // Both the metadata and the event count must be readable; either failing ends the program with
    // status 2.
    if (!metadata || !total) {
      std::fprintf(stderr, "%s: unreadable acquisition\n", eq + 1);
      return 2;
    }
    auto params = std::make_shared<const Params>(metadata->params);
    // Each acquisition registers three benchmarks. One pass reads the whole acquisition, so
    // results are in milliseconds of wall time.
    benchmark::RegisterBenchmark(("read/" + name).c_str(), read_all, *acq, *total)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("read_parse/" + name).c_str(), read_parse_all, *acq, *total,
                                 params)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("read_event/" + name).c_str(), read_event_all, *acq, *total)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
