// CSV export, raw write speed and the lorim96 ECC scan.
//
// The CSV figures use 100,000 events of 16 channels x 64 samples (two
// windows of 32 samples per channel, 64 rows of 50 columns per event),
// written in groups of 1000 events per file as the export does. RawWrite
// writes the same number of bytes with 1 MiB write() calls: the file
// system's own speed, the ceiling for the export.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/ecc/lorim96.hpp"
#include "vumiacq/src/export/csv.hpp"
#include "vumiacq/src/export/csv_table.hpp"

namespace fs = std::filesystem;
namespace acq = vumiacq::acquisition;

namespace {

// 100,000 events, which the group loop below splits into 100 files of 1000.
constexpr std::size_t kEvents = 100'000;
constexpr std::size_t kChannels = 16;
constexpr std::size_t kSamples = 32;
// Two windows of 32 samples give 64 values per channel per event.
constexpr std::size_t kWindows = 2;

// Removed when the program ends.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/vumiacq_export_bench.XXXXXX";
    // mkdtemp replaces the XXXXXX suffix in place and creates the directory.
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& scratch_dir() {
  // Function-local static: made at the first call, destroyed at program exit, and its folder
  // removed then.
  static const ScratchDir dir;
  return dir.path;
}

std::vector<vumiacq::parsing::ParsedEvent> make_events(std::size_t count) {
  // Fixed seed, so every run formats the same values.
  std::mt19937 rng(1);
  std::vector<vumiacq::parsing::ParsedEvent> events(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& e = events[i];
    e.data.resize(kChannels);
    e.window_labels.resize(kChannels);
    e.time.resize(kChannels);
    // first stays in 0..62, so the labels first and first + 1 stay within 0..63.
    const auto first = static_cast<std::uint16_t>(i % 63);
    for (std::size_t c = 0; c < kChannels; ++c) {
      for (std::size_t k = 0; k < kSamples * kWindows; ++k) {
        // Pedestal-corrected values: fractional, a few hundred counts.
        e.data[c].push_back(static_cast<float>(rng() % 40000) / 97.0f - 80.0f);
        // Sample times run 0..63 across both windows of a channel.
        e.time[c].push_back(static_cast<std::uint16_t>(k));
      }
      e.window_labels[c] = {first, static_cast<std::uint16_t>(first + 1)};
    }
  }
  return events;
}

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  // Top level only, no recursion; every entry is sized as a file, which fits the flat output
  // folders here.
  for (const auto& entry : fs::directory_iterator(dir)) total += entry.file_size();
  return total;
}

// Set by BM_WriteCsvGroups and read by BM_RawWrite; if the CSV benchmark has not run first,
// BM_RawWrite falls back to 1 GiB.
std::uint64_t g_csv_bytes = 0;

// Formatting and writing only: one group of 1000 parsed events (as the
// export holds them) written 100 times.
void BM_WriteCsvGroups(benchmark::State& state) {
  const auto events = make_events(1000);
  const fs::path out = scratch_dir() / "write";
  fs::create_directories(out);
  for (auto _ : state) {
    // g runs 0..99: each pass rewrites the same 100 file names with the same 1000 events.
    for (std::size_t g = 0; g * 1000 < kEvents; ++g) {
      auto file = vumiacq::csv::OutputFile::create(out / vumiacq::csv::group_file_name("bench", g));
      // A nonzero result from write_csv_file or a false close counts as failure; the return also
      // skips the remaining iterations.
      if (vumiacq::csv::write_csv_file(*file, events, kSamples, false) || !file->close()) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  // Measured after the loop from the last pass's files, so it is the size of one full 100-file
  // export.
  g_csv_bytes = dir_bytes(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_csv_bytes));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEvents), benchmark::Counter::kIsRate);
  fs::remove_all(out);
}
BENCHMARK(BM_WriteCsvGroups)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
  // 1 << 30 bytes is used when BM_WriteCsvGroups has not set the size.
  const std::uint64_t total = g_csv_bytes ? g_csv_bytes : (std::uint64_t{1} << 30);
  std::vector<char> block(std::size_t{1} << 20, 'x');
  const fs::path out = scratch_dir() / "raw";
  fs::create_directories(out);
  for (auto _ : state) {
    std::uint64_t left = total;
    for (std::size_t g = 0; g < 100; ++g) {
      const int fd = ::open((out / std::to_string(g)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Even split over 100 files with the remainder on the last, e.g. a total of 1,000,050 gives
      // 10,000 bytes each and 10,050 for file 99.
      std::uint64_t part = total / 100 + (g == 99 ? total % 100 : 0);
      left -= part;
      while (part > 0) {
        // At most 1 MiB per call; a zero or failed write ends that file early.
        const auto n = ::write(fd, block.data(), std::min<std::uint64_t>(part, block.size()));
        if (n <= 0) break;
        part -= static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  fs::remove_all(out);
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole export from disk: read, parse (brisel, 16 channels on one
// chip), write.
fs::path make_acquisition() {
  const fs::path dir = scratch_dir() / "acq";
  // Reuses an acquisition already in the scratch folder, so it is written once per program run.
  if (fs::exists(dir / "metadata.yml")) return dir;
  acq::Metadata md;
  md.params.model = "brisel_brisa";
  md.params.channels = kChannels;
  md.params.windows = 64;
  md.params.samples = kSamples;
  md.params.extra.emplace_back(acq::YamlValue("num_chips"), acq::YamlValue(1));
  md.params.extra.emplace_back(acq::YamlValue("chanmask"), acq::YamlValue(0x0F00));
  auto a = acq::Acquisition::create(dir, md);
  auto writer = acq::WriteChunkFileBuilder().metadata(std::string_view("bench")).build(*a, 0);
  std::mt19937 rng(2);
  std::vector<std::uint8_t> ev;
  // Appends one 16-bit word, high byte first.
  auto word = [&](std::uint16_t w) {
    ev.push_back(static_cast<std::uint8_t>(w >> 8));
    ev.push_back(static_cast<std::uint8_t>(w));
  };
  for (std::size_t i = 0; i < kEvents; ++i) {
    ev.clear();
    // Three leading words, then per channel and window one word with the channel in the high byte
    // and the window label in the low byte, then 32 samples below 4096, and a closing 0xFFFF: 2 *
    // (3 + 16 * 2 * 33 + 1) = 2120 bytes per event.
    word(0x0000);
    word(0);
    word(0);
    // first stays in 0..62, so first + w stays below the 64 windows set in the metadata.
    const auto first = static_cast<std::uint16_t>(i % 63);
    for (std::size_t c = 0; c < kChannels; ++c) {
      for (std::uint16_t w = 0; w < kWindows; ++w) {
        word(static_cast<std::uint16_t>((c << 8) | (first + w)));
        for (std::size_t k = 0; k < kSamples; ++k) word(static_cast<std::uint16_t>(rng() % 4096));
      }
    }
    word(0xFFFF);
    if (!writer->write_event(ev)) std::abort();
  }
  (void)writer->truncate();
  return dir;
}

void BM_ExportAcquisition(benchmark::State& state) {
  const fs::path dir = make_acquisition();
  auto a = acq::Acquisition::open(dir);
  // All indices 0..99,999, so each iteration exports the whole acquisition.
  std::vector<std::uint64_t> indices(kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) indices[i] = i;
  const fs::path out = scratch_dir() / "export";
  fs::create_directories(out);
  for (auto _ : state) {
    if (!vumiacq::csv::export_acquisition_csv(*a, indices, out, false)) {
      state.SkipWithError("export failed");
      return;
    }
  }
  // Bytes are counted from the output the last iteration left behind.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dir_bytes(out)));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEvents), benchmark::Counter::kIsRate);
  fs::remove_all(out);
}
BENCHMARK(BM_ExportAcquisition)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EccCheckSixFrames(benchmark::State& state) {
  std::vector<std::uint8_t> capture(6 * vumiacq::ecc::kFrameLen, 0);
  std::mt19937 rng(3);
  // 200 single-bit flips at random positions; two flips can land on the same bit and cancel.
  for (int i = 0; i < 200; ++i) capture[rng() % capture.size()] ^= static_cast<std::uint8_t>(1 << (rng() % 8));
  std::size_t records = 0;
  for (auto _ : state) {
    auto r = vumiacq::ecc::ecc_scan(capture);
    // The record count of the last scan is reported as a counter.
    records = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * capture.size()));
}
BENCHMARK(BM_EccCheckSixFrames)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
