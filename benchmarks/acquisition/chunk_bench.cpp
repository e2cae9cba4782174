// Chunk writer vs a plain buffered write(), the event read paths, and single
// reads against the number of chunks.
//
//   acquisition_chunk_bench [--benchmark_filter=...]
// Files go to $VUMI_BENCH_DIR (default: the system temp directory); both
// write benchmarks use the same file system and the same 8 KiB buffer size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "benchmarks/acquisition/bench_root.hpp"
#include <fmt/format.h>

#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;

// Every benchmark here works under one folder, made on the first call and reused for the whole
// run; main removes it at exit.
fs::path bench_root() { return vumi::bench::bench_root("vumi-store-bench"); }

fs::path make_acquisition(const std::string& name) {
  fs::path dir = bench_root() / name;
  // Clearing first means a rerun with the same name starts from an empty directory, not on top of
  // an earlier run's chunks.
  fs::remove_all(dir);
  fs::create_directories(dir);
  FILE* f = std::fopen((dir / "metadata.yml").c_str(), "w");
  // Metadata with one channel, one window, one sample and no registers, written before any
  // Acquisition::open on this directory.
  std::fputs("params:\n  model: bench\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n", f);
  std::fclose(f);
  return dir;
}

Bytes payload(std::size_t size) {
  Bytes b(size);
  // Byte i is (i*7+1) mod 256, e.g. 1, 8, 15 for i = 0, 1, 2 and 4 for i = 37, so the payload is
  // not one repeated value.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

void BM_ChunkWrite(benchmark::State& state) {
  const Bytes event = payload(static_cast<std::size_t>(state.range(0)));
  fs::path dir = make_acquisition("write");
  auto acq = *Acquisition::open(dir);
  std::optional<WriteChunkFile> chunk;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Rolls to a new chunk once the next event would reach capacity; because of the >=, an event
    // that would end exactly at capacity also rolls. The full chunk is dropped and both its files
    // deleted, so disk use stays near one chunk however many iterations run.
    if (chunk && chunk->last_event_offset() + event.size() >= chunk->capacity()) {
      chunk.reset();
      // n was already advanced past the dropped chunk when it was built, so that chunk's index is
      // n - 1.
      fs::remove(chunk_bin_path(dir, n - 1));
      fs::remove(chunk_idx_path(dir, n - 1));
    }
    // Chunks are numbered 0, 1, 2 and so on in build order; the builder's result is dereferenced
    // and moved into the optional.
    if (!chunk) chunk.emplace(std::move(*WriteChunkFileBuilder().metadata("bench").build(acq, n++)));
    // SkipWithError ends the timed loop at its next check and reports the run as errored.
    if (!chunk->write_event(event)) state.SkipWithError("write failed");
  }
  // The chunk still open after the loop is truncated and dropped before the directory is removed.
  if (chunk) (void)chunk->truncate();
  // Throughput counts payload bytes only: iterations times event size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
  chunk.reset();
  fs::remove_all(dir);
}

// The same bytes through an 8 KiB buffer and write(2), restarting the file at
// the chunk capacity like the chunk writer does.
void BM_PlainWrite(benchmark::State& state) {
  const Bytes event = payload(static_cast<std::size_t>(state.range(0)));
  fs::path file = bench_root() / "plain.bin";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::uint8_t> buffer;
  // Reserving once keeps vector growth out of the timed loop.
  buffer.reserve(kChunkWriteBufferSize);
  std::uint64_t written = 0;
  // Loops because write(2) may accept fewer bytes than asked; a zero or negative return aborts the
  // program.
  auto flush = [&] {
    const std::uint8_t* p = buffer.data();
    std::size_t left = buffer.size();
    while (left) {
      ssize_t r = ::write(fd, p, left);
      if (r <= 0) std::abort();
      p += r;
      left -= static_cast<std::size_t>(r);
    }
    buffer.clear();
  };
  for (auto _ : state) {
    // Pending buffered bytes are flushed into the old file before it is closed and truncated, so
    // each file holds whole events up to the rollover.
    if (written + event.size() >= kDefaultChunkCapacity) {
      flush();
      ::close(fd);
      fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      written = 0;
    }
    // Flushing before an event that would overflow the buffer keeps the bytes on disk in call
    // order, including ahead of the direct write below.
    if (buffer.size() + event.size() > kChunkWriteBufferSize) flush();
    // Events of at least a whole buffer skip the copy and go straight to write(2); among the SIZES
    // that is the 65536-byte case.
    if (event.size() >= kChunkWriteBufferSize) {
      ssize_t r = ::write(fd, event.data(), event.size());
      if (r != static_cast<ssize_t>(event.size())) std::abort();
    } else {
      buffer.insert(buffer.end(), event.begin(), event.end());
    }
    // Counts bytes handed over, whether buffered or written, so the rollover point does not depend
    // on when flushes happen.
    written += event.size();
  }
  // The tail still in the buffer is written before the file is closed and removed.
  flush();
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
  fs::remove(file);
}

// A finished acquisition per event size: about 64 MB of events in chunks of
// 32 MiB, built once.
struct ReadData {
  fs::path dir;
  // Number of events written, the index bound for the read benchmarks.
  std::uint64_t events;
};

const ReadData& read_data(std::size_t size) {
  // Cached per event size, so each acquisition is written once per run however many benchmarks
  // read it.
  static std::map<std::size_t, ReadData> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  fs::path dir = make_acquisition(fmt::format("read{}", size));
  auto acq = *Acquisition::open(dir);
  // About 64 MiB of payload but at least 1000 events: 64-byte events give 1,048,576, 1024-byte
  // ones 65,536, and 65536-byte ones 1024, since 67,108,864 / 65536 = 1024 > 1000.
  const std::uint64_t events = std::max<std::uint64_t>(1000, (64u << 20) / size);
  const Bytes event = payload(size);
  std::optional<WriteChunkFile> chunk;
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < events; ++i) {
    // Rolls to a new 32 MiB chunk before the next event would reach capacity; unlike
    // BM_ChunkWrite, full chunks are kept.
    if (chunk && chunk->last_event_offset() + size >= chunk->capacity()) chunk.reset();
    if (!chunk) chunk.emplace(std::move(*WriteChunkFileBuilder().metadata("bench").capacity(32u << 20).build(acq, n++)));
    if (!chunk->write_event(event)) std::abort();
  }
  // The last chunk is dropped before the directory is handed to the readers.
  chunk.reset();
  return cache.emplace(size, ReadData{dir, events}).first->second;
}

void BM_ReadEventSequential(benchmark::State& state) {
  const ReadData& data = read_data(static_cast<std::size_t>(state.range(0)));
  auto acq = *Acquisition::open(data.dir);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto e = acq.read_event(i);
    benchmark::DoNotOptimize(e);
    // Wrapping to 0 after the last event lets the loop run for any iteration count.
    if (++i == data.events) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_ReadEventRandom(benchmark::State& state) {
  const ReadData& data = read_data(static_cast<std::size_t>(state.range(0)));
  auto acq = *Acquisition::open(data.dir);
  // Fixed seed, so every run reads the same sequence of indices.
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto e = acq.read_event(rng() % data.events);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CursorSequential(benchmark::State& state) {
  const ReadData& data = read_data(static_cast<std::size_t>(state.range(0)));
  // One cursor is built outside the loop and reused for every read.
  EventCursor cursor(data.dir);
  // One output vector is passed to every read_into call; BM_CursorSequentialCopy takes a new
  // result per event instead.
  Bytes out;
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!cursor.read_into(i, out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
    if (++i == data.events) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// A new vector per event, as the Python iteration gets them.
void BM_CursorSequentialCopy(benchmark::State& state) {
  const ReadData& data = read_data(static_cast<std::size_t>(state.range(0)));
  EventCursor cursor(data.dir);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // read returns a new value for each event, unlike read_into above.
    auto e = cursor.read(i);
    benchmark::DoNotOptimize(e);
    if (++i == data.events) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CursorRandom(benchmark::State& state) {
  const ReadData& data = read_data(static_cast<std::size_t>(state.range(0)));
  EventCursor cursor(data.dir);
  Bytes out;
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    if (!cursor.read_into(rng() % data.events, out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Acquisitions of N chunks of 1,000 64-byte events each, built once.
const fs::path& many_chunks(std::uint64_t chunks) {
  // Cached per chunk count, so each acquisition is written once per run.
  static std::map<std::uint64_t, fs::path> cache;
  auto it = cache.find(chunks);
  if (it != cache.end()) return it->second;
  fs::path dir = make_acquisition(fmt::format("chunks{}", chunks));
  auto acq = *Acquisition::open(dir);
  const Bytes event = payload(64);
  for (std::uint64_t n = 0; n < chunks; ++n) {
    // 1000 events of 64 bytes are 64,000 bytes, well under the 1 MiB capacity, so chunk n holds
    // exactly 1000 events; chunk goes out of scope at the end of each pass, before the next one is
    // built.
    auto chunk = WriteChunkFileBuilder().metadata("bench").capacity(1 << 20).build(acq, n);
    for (int i = 0; i < 1000; ++i) {
      if (!chunk->write_event(event)) std::abort();
    }
  }
  return cache.emplace(chunks, dir).first->second;
}

// Directory timestamps settle a second after the last change: wait for it
// outside the timed loop.
void settle(const fs::path& dir) {
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) std::abort();
    // Takes the directory's status-change time, adds kSettleTime and a 50 ms margin, and compares
    // that with the wall clock, polling every 100 ms until it has passed.
    const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) +
                         std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    if (changed + ChunkTable::kSettleTime + std::chrono::milliseconds(50) <
        std::chrono::system_clock::now().time_since_epoch()) {
      return;
    }
    ::usleep(100000);
  }
}

// Events of the last chunk, in order, through the chunk table.
void BM_ChunkTableLastChunk(benchmark::State& state) {
  const std::uint64_t chunks = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = many_chunks(chunks);
  // Called before the table is built and outside the timed loop.
  settle(dir);
  ChunkTable table(dir);
  Bytes out;
  // The last chunk holds events (chunks - 1) * 1000 through chunks * 1000 - 1, e.g. 99,000 to
  // 99,999 for 100 chunks.
  const std::uint64_t first = (chunks - 1) * 1000;
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!table.read_into(first + i, out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
    if (++i == 1000) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same through the store's walk, for comparison.
void BM_ReadEventLastChunk(benchmark::State& state) {
  const std::uint64_t chunks = static_cast<std::uint64_t>(state.range(0));
  // No settle call here: reads go through Acquisition::read_event, not ChunkTable.
  auto acq = *Acquisition::open(many_chunks(chunks));
  const std::uint64_t first = (chunks - 1) * 1000;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto e = acq.read_event(first + i);
    benchmark::DoNotOptimize(e);
    if (++i == 1000) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ChunkTableRandom(benchmark::State& state) {
  const std::uint64_t chunks = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = many_chunks(chunks);
  settle(dir);
  ChunkTable table(dir);
  Bytes out;
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // Indices fall anywhere in 0 to chunks * 1000 - 1, across every chunk.
    if (!table.read_into(rng() % (chunks * 1000), out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ChunkTableLen(benchmark::State& state) {
  const std::uint64_t chunks = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = many_chunks(chunks);
  settle(dir);
  ChunkTable table(dir);
  for (auto _ : state) {
    auto n = table.len();
    // Checks both that len succeeded and that it counts every event, e.g. 100,000 for 100 chunks.
    if (!n || *n != chunks * 1000) state.SkipWithError("wrong length");
  }
}

// Event sizes in bytes; 65536 is the one that takes BM_PlainWrite's direct write(2) path.
#define SIZES Arg(64)->Arg(1024)->Arg(65536)
// Wall-clock rates: write(2) may sleep in the kernel (dirty page throttling).
BENCHMARK(BM_ChunkWrite)->SIZES->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainWrite)->SIZES->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadEventSequential)->SIZES;
BENCHMARK(BM_ReadEventRandom)->SIZES;
BENCHMARK(BM_CursorSequential)->SIZES;
BENCHMARK(BM_CursorSequentialCopy)->SIZES;
BENCHMARK(BM_CursorRandom)->SIZES;
// Chunk counts for the many_chunks acquisitions, 1000 events per chunk.
#define CHUNKS Arg(1)->Arg(100)->Arg(1000)
BENCHMARK(BM_ChunkTableLastChunk)->CHUNKS;
BENCHMARK(BM_ReadEventLastChunk)->CHUNKS;
BENCHMARK(BM_ChunkTableRandom)->CHUNKS;
BENCHMARK(BM_ChunkTableLen)->CHUNKS;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of main.
  fs::remove_all(bench_root(), ec);
  return 0;
}
