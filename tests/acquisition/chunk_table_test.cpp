// ChunkTable gives exactly what Acquisition::len / read_event give, also
// while the store's writer or another program changes the acquisition.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/file_limit.hpp"
#include "support.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"

namespace {

using namespace vumiacq::acquisition;
using namespace acquisition_test;
using namespace std::chrono_literals;

Bytes event_for(std::uint64_t i) {
  static const std::size_t sizes[] = {0, 1, 7, 64, 1000, 8191, 20000, 300000};
  Bytes b(sizes[i % std::size(sizes)]);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 31 + k);
  return b;
}

// Runs watched (the directory's changes read from the kernel), and by
// timestamps with the real settle time (every table built in a test is
// fresh, so each call looks at every chunk) and with none, where the
// directory's timestamps alone tell a change: the test moves its
// modification time on after every change, as a clock tick would.
struct Mode {
  const char* name;
  std::chrono::nanoseconds settle;
  ChunkTable::ChangeTest change_test;
};
const Mode kModes[] = {
    {"Watched", ChunkTable::kSettleTime, ChunkTable::ChangeTest::Watch},
    {"Real", ChunkTable::kSettleTime, ChunkTable::ChangeTest::Timestamps},
    {"ByTimestamps", 0ns, ChunkTable::ChangeTest::Timestamps},
};

class ChunkTableTest : public ::testing::TestWithParam<Mode> {
 protected:
  ChunkTableTest()
      : dir_(make_acquisition_dir(tmp_ / "acq")),
        acq_(*Acquisition::open(dir_)),
        table_(dir_, GetParam().settle, GetParam().change_test) {
    age_directory();
  }

  bool settled() const { return GetParam().settle == 0ns; }

  // Gives the directory a modification time of its own, well in the past.
  void age_directory() {
    if (!settled()) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++ticks_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), times, 0), 0);
  }

  void write_chunks(std::vector<std::uint64_t> counts, std::uint64_t first_chunk = 0,
                    std::uint64_t first = 0, const fs::path& where = {}) {
    std::uint64_t i = first;
    for (std::size_t c = 0; c < counts.size(); ++c) {
      auto w = WriteChunkFileBuilder().metadata("m").capacity(8 << 20).build(
          where.empty() ? dir_ : where, first_chunk + c);
      ASSERT_TRUE(w);
      for (std::uint64_t k = 0; k < counts[c]; ++k) ASSERT_TRUE(w->write_event(event_for(i++)));
    }
    age_directory();
  }

  // Chunk `chunk` rewritten in its own files (same inodes) with `count`
  // events numbered from `first`, as another program might.
  void rewrite_in_place(std::uint64_t chunk, std::uint64_t count, std::uint64_t first) {
    const fs::path staging = make_acquisition_dir(tmp_ / ("staging" + std::to_string(++ticks_)));
    write_chunks({count}, chunk, first, staging);
    write_file(chunk_bin_path(dir_, chunk), file_bytes(chunk_bin_path(staging, chunk)));
    write_file(chunk_idx_path(dir_, chunk), file_bytes(chunk_idx_path(staging, chunk)));
    age_directory();
  }

  void expect_same(const std::vector<std::uint64_t>& order) {
    for (std::uint64_t i : order) {
      auto expected = acq_.read_event(i);
      auto got = table_.read(i);
      ASSERT_EQ(got.has_value(), expected.has_value()) << "index " << i;
      if (expected)
        ASSERT_EQ(*got, *expected) << "index " << i;
      else
        ASSERT_EQ(got.error(), expected.error()) << "index " << i;
    }
    ASSERT_EQ(table_.len(), acq_.len());
  }

  std::vector<std::uint64_t> all(std::uint64_t extra = 2) {
    std::vector<std::uint64_t> order;
    for (std::uint64_t i = 0; i < *acq_.len() + extra; ++i) order.push_back(i);
    return order;
  }

  TempDir tmp_;
  fs::path dir_;
  Acquisition acq_;
  ChunkTable table_;
  int ticks_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Settle, ChunkTableTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ChunkTableTest, MatchesReadEventInAnyOrder) {
  write_chunks({40, 0, 25, 1, 30});
  std::vector<std::uint64_t> forward = all(3);
  std::vector<std::uint64_t> backward(forward.rbegin(), forward.rend());
  std::vector<std::uint64_t> random;
  std::mt19937_64 rng(7);
  for (int k = 0; k < 300; ++k) random.push_back(rng() % (forward.size() + 5));
  random.push_back(UINT64_MAX);
  expect_same(forward);
  expect_same(backward);
  expect_same(random);
  EXPECT_EQ(*table_.len(), 96u);
}

TEST_P(ChunkTableTest, SeesWhatTheStoreWriterDoes) {
  EXPECT_EQ(table_.read(0).error(), AcquisitionError::IndexOutOfBounds);
  std::optional<WriteChunkFile> w;
  w.emplace(std::move(*WriteChunkFileBuilder().metadata("m").capacity(8 << 20).build(acq_, 0)));
  age_directory();
  std::uint64_t next = 0;
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(w->write_event(event_for(next++)));
    ASSERT_TRUE(w->truncate());
    expect_same(all());
  }
  // Finalised, then a new chunk.
  w.reset();
  expect_same({0, 79, 80});
  w.emplace(std::move(*WriteChunkFileBuilder().metadata("m").build(acq_, 1)));
  age_directory();
  EXPECT_EQ(*table_.len(), 80u);
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(w->write_event(event_for(next++)));
  ASSERT_TRUE(w->truncate());
  EXPECT_EQ(*table_.len(), 85u);
  expect_same({84, 3, 85, 80});
}

TEST_P(ChunkTableTest, SeesChunkFilesReplacedThroughARename) {
  write_chunks({10, 10});
  expect_same(all());
  // Another chunk 0 of the same event count beside it: .bin renamed over
  // the one read, the same .idx kept.
  fs::path other = make_acquisition_dir(tmp_ / "other");
  write_chunks({10}, 0, 504, other);
  ASSERT_EQ(file_bytes(other / "0.idx"), file_bytes(dir_ / "0.idx"));
  fs::rename(other / "0.bin", dir_ / "0.bin");
  age_directory();
  auto got = table_.read(3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, event_for(507));
  expect_same(all());
  // And both files of chunk 1.
  write_chunks({4}, 1, 700, other);
  fs::rename(other / "1.bin", dir_ / "1.bin");
  fs::rename(other / "1.idx", dir_ / "1.idx");
  age_directory();
  EXPECT_EQ(*table_.len(), 14u);
  expect_same(all());
}

TEST_P(ChunkTableTest, ChunkReadRewrittenInPlace) {
  write_chunks({10, 10});
  expect_same({12, 15});
  // Chunk 1 rewritten with fewer, other events in the same files.
  rewrite_in_place(1, 3, 500);
  expect_same({12, 15, 10});
  // Chunk 0 rewritten with fewer events: later indices shift.
  expect_same({2});
  rewrite_in_place(0, 4, 900);
  expect_same({2, 4, 6, 7});
}

TEST_P(ChunkTableTest, DirectoryDeletedMovedOrReplaced) {
  write_chunks({5, 5});
  expect_same({7});
  fs::rename(dir_, tmp_ / "moved");
  EXPECT_EQ(table_.read(7).error(), AcquisitionError::IndexOutOfBounds);
  EXPECT_EQ(*table_.len(), 0u);
  fs::create_directory(dir_);
  write_chunks({2}, 0, 100);
  EXPECT_EQ(*table_.len(), 2u);
  EXPECT_EQ(*table_.read(1), event_for(101));
  EXPECT_EQ(table_.read(7).error(), AcquisitionError::IndexOutOfBounds);
  fs::remove_all(dir_);
  EXPECT_EQ(table_.read(0).error(), AcquisitionError::IndexOutOfBounds);
  EXPECT_EQ(*table_.len(), 0u);
  fs::rename(tmp_ / "moved", dir_);
  age_directory();
  expect_same(all());
}

TEST_P(ChunkTableTest, UnreadableChunkEndsTheWalkWithInvalidPath) {
  write_chunks({3});
  fs::create_directory(dir_ / "1.idx");
  write_file(dir_ / "1.bin", "x");
  age_directory();
  EXPECT_EQ(table_.len().error(), AcquisitionError::InvalidPath);
  expect_same({0, 2, 3, 9});
}

// Watched, what stays unseen by timestamps is seen too: a chunk other than
// the one read rewritten in place, and a directory above the acquisition
// moved away.
TEST(ChunkTableWatchTest, SeesChangesTimestampsMiss) {
  TempDir tmp;
  const fs::path parent = tmp / "parent";
  fs::create_directory(parent);
  const fs::path dir = make_acquisition_dir(parent / "acq");
  auto acq = *Acquisition::open(dir);
  auto write = [&](const fs::path& where, std::uint64_t chunk, std::uint64_t count, std::uint64_t first) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(8 << 20).build(where, chunk);
    ASSERT_TRUE(w);
    for (std::uint64_t k = 0; k < count; ++k) ASSERT_TRUE(w->write_event(event_for(first + k)));
  };
  write(dir, 0, 10, 0);
  write(dir, 1, 10, 10);
  ChunkTable table(dir);
  ChunkTable by_timestamps(dir, ChunkTable::kSettleTime, ChunkTable::ChangeTest::Timestamps);
  EXPECT_EQ(*table.read(15), event_for(15));
  EXPECT_TRUE(table.watching());
  EXPECT_EQ(*by_timestamps.len(), 20u);
  EXPECT_FALSE(by_timestamps.watching());

  // Chunk 0 rewritten in its own files with 4 events, while chunk 1 is read.
  const fs::path staging = make_acquisition_dir(tmp / "staging");
  write(staging, 0, 4, 900);
  write_file(chunk_bin_path(dir, 0), file_bytes(chunk_bin_path(staging, 0)));
  write_file(chunk_idx_path(dir, 0), file_bytes(chunk_idx_path(staging, 0)));
  EXPECT_EQ(*table.read(5), event_for(11));
  EXPECT_EQ(*table.len(), 14u);
  EXPECT_EQ(*table.read(2), *acq.read_event(2));

  fs::rename(parent, tmp / "moved");
  EXPECT_EQ(*table.len(), 0u);
  EXPECT_EQ(table.read(5).error(), AcquisitionError::IndexOutOfBounds);
  fs::rename(tmp / "moved", parent);
  EXPECT_EQ(*table.read(5), event_for(11));
}

// A child forked with a watched table (as Python's multiprocessing does)
// reads what changed without taking it from its parent's queue.
TEST(ChunkTableWatchTest, ForkedChildLeavesTheParentItsChanges) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  auto add_chunk = [&](std::uint64_t chunk) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(dir, chunk);
    ASSERT_TRUE(w);
    for (std::uint64_t k = 0; k < 5; ++k) ASSERT_TRUE(w->write_event(event_for(chunk * 5 + k)));
  };
  add_chunk(0);
  ChunkTable table(dir);
  ASSERT_EQ(*table.len(), 5u);
  ASSERT_TRUE(table.watching());
  add_chunk(1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = table.len() == 10u && table.read(7) == event_for(7) && table.watching();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*table.len(), 10u);
  EXPECT_EQ(*table.read(7), event_for(7));
  add_chunk(2);
  EXPECT_EQ(*table.len(), 15u);
}

// Two tables of one directory share its watch (inotify gives a directory
// one per instance): the one that goes leaves the other watching.
TEST(ChunkTableWatchTest, TablesOfOneDirectoryShareItsWatch) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  auto add_chunk = [&](std::uint64_t chunk) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(dir, chunk);
    ASSERT_TRUE(w);
    for (std::uint64_t k = 0; k < 5; ++k) ASSERT_TRUE(w->write_event(event_for(chunk * 5 + k)));
  };
  add_chunk(0);
  ChunkTable table(dir);
  ASSERT_EQ(*table.len(), 5u);
  {
    ChunkTable other(dir);
    ASSERT_EQ(*other.len(), 5u);
    add_chunk(1);
    ASSERT_EQ(*other.read(7), event_for(7));
    ASSERT_EQ(*table.len(), 10u);
  }
  add_chunk(2);
  const std::uint64_t builds = ChunkTable::builds();
  EXPECT_EQ(*table.len(), 15u);
  EXPECT_EQ(*table.read(12), event_for(12));
  EXPECT_TRUE(table.watching());
  EXPECT_EQ(ChunkTable::builds(), builds);
}

// The tables of the process share one queue of changes: when another
// directory's changes fill it, what is lost builds the table again.
TEST(ChunkTableWatchTest, ChangesLostToAFullQueueBuildTheTableAgain) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::uint64_t queue_limit = 0;
  ASSERT_TRUE(limit_file >> queue_limit);
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  const fs::path busy = make_acquisition_dir(tmp / "busy");
  const fs::path staging = make_acquisition_dir(tmp / "staging");
  auto write = [](const fs::path& where, std::uint64_t chunk, std::uint64_t count, std::uint64_t first) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(where, chunk);
    ASSERT_TRUE(w);
    for (std::uint64_t k = 0; k < count; ++k) ASSERT_TRUE(w->write_event(event_for(first + k)));
  };
  write(dir, 0, 10, 0);
  write(dir, 1, 10, 10);
  ChunkTable table(dir);
  ChunkTable flooded(busy);
  ASSERT_EQ(*table.read(3), event_for(3));
  ASSERT_EQ(*flooded.len(), 0u);
  ASSERT_TRUE(table.watching() && flooded.watching());
  for (std::uint64_t n = 0; n <= queue_limit; ++n) {
    const int fd = ::open((busy / ("f" + std::to_string(n))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Chunk 0 replaced through a rename, its events past the full queue.
  write(staging, 0, 10, 500);
  fs::rename(staging / "0.bin", dir / "0.bin");
  fs::rename(staging / "0.idx", dir / "0.idx");
  EXPECT_EQ(*table.read(3), event_for(503));
  EXPECT_EQ(*table.len(), 20u);
  EXPECT_EQ(*flooded.len(), 0u);
}

// Random reads over many chunks keep at most a quarter of the descriptor
// limit open, and give the store's results.
TEST(ChunkTableWatchTest, OpenChunksStayWithinTheDescriptorBudget) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  auto acq = *Acquisition::open(dir);
  constexpr std::uint64_t kChunks = 60, kPerChunk = 3;
  for (std::uint64_t c = 0; c < kChunks; ++c) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(dir, c);
    ASSERT_TRUE(w);
    for (std::uint64_t k = 0; k < kPerChunk; ++k) ASSERT_TRUE(w->write_event(event_for(c * kPerChunk + k)));
  }
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const vumi::testing::FileLimit limit(256);  // room for 32 open chunks in all
  ASSERT_TRUE(limit.ok());
  {
    // The process's one inotify instance is made at the first watch and stays.
    ChunkTable first(dir);
    ASSERT_TRUE(first.len());
  }
  const auto before = open_descriptors();
  {
    ChunkTable table(dir);
    std::mt19937_64 rng(3);
    for (int k = 0; k < 2000; ++k) {
      const std::uint64_t i = rng() % (kChunks * kPerChunk);
      auto got = table.read(i);
      ASSERT_TRUE(got) << i;
      ASSERT_EQ(*got, event_for(i)) << i;
      ASSERT_LE(table.open_chunks(), 32u);
    }
    EXPECT_GE(table.open_chunks(), ChunkTable::kReaders);
    EXPECT_LE(open_descriptors() - before, 2 * 32 + 1);
    EXPECT_EQ(table.read(kChunks * kPerChunk).error(), acq.read_event(kChunks * kPerChunk).error());
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Every descriptor the process may open, taken until it goes.
class TakenDescriptors {
 public:
  TakenDescriptors() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.emplace_back(fd);
  }

 private:
  std::vector<FileDescriptor> fds_;
};

// A chunk that cannot be opened for want of descriptors is an error of its
// own (AccessError), never an index out of bounds; the same calls read
// right once descriptors are free again.
TEST(ChunkTableDescriptorsTest, AChunkNotOpenedForWantOfDescriptorsIsAnAccessError) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  for (std::uint64_t c = 0; c < 2; ++c) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(dir, c);
    ASSERT_TRUE(w);
    for (std::uint64_t k = 0; k < 3; ++k) ASSERT_TRUE(w->write_event(event_for(c * 3 + k)));
  }
  auto& shared = SharedChunkTables::instance();
  ChunkTable table(dir);
  ChunkTable read_before(dir);  // holds the chunk open: locate's own copy fails
  ASSERT_EQ(*table.len(), 6u);
  ASSERT_EQ(*shared.len(dir), 6u);
  ASSERT_EQ(*read_before.read(4), event_for(4));
  const Acquisition acq = *Acquisition::open(dir);
  EventCursor cursor(dir);
  auto bytes_of = [](const ChunkTable::EventFile& f) {
    Bytes out(f.length);
    const auto got = pread_full(f.bin.get(), out, f.offset);
    EXPECT_EQ(got, std::optional<std::size_t>(f.length));
    return out;
  };
  using Result = std::expected<Bytes, AcquisitionError>;
  auto located = [&](const std::expected<ChunkTable::EventFile, AcquisitionError>& f) -> Result {
    if (!f) return std::unexpected(f.error());
    return bytes_of(*f);
  };
  const std::vector<std::pair<const char*, std::function<Result()>>> calls = {
      {"ChunkTable::read", [&] { return table.read(4); }},
      {"ChunkTable::locate", [&] { return located(table.locate(4)); }},
      {"ChunkTable::locate of a chunk open", [&] { return located(read_before.locate(4)); }},
      {"SharedChunkTables::read_event", [&] { return shared.read_event(dir, 4); }},
      {"SharedChunkTables::locate_event", [&] { return located(shared.locate_event(dir, 4)); }},
      {"Acquisition::read_event", [&] { return acq.read_event(4); }},
      {"EventCursor::read", [&] { return cursor.read(4); }},
  };
  const vumi::testing::FileLimit limit(128);
  ASSERT_TRUE(limit.ok());
  std::vector<Result> short_of_descriptors;
  {
    const TakenDescriptors taken;
    for (const auto& [name, call] : calls) short_of_descriptors.push_back(call());
  }
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const char* name = calls[c].first;
    ASSERT_FALSE(short_of_descriptors[c]) << name;
    EXPECT_EQ(short_of_descriptors[c].error(), AcquisitionError::access(std::strerror(EMFILE))) << name;
    EXPECT_EQ(calls[c].second(), Result(event_for(4))) << name;
  }
  shared.forget(dir);
}

// A table first called out of descriptors reads by timestamps (the
// process's inotify instance cannot be made: each test runs in a process
// of its own), and is watched once they are free.
TEST(ChunkTableDescriptorsTest, AWatchNotSetUpForWantOfDescriptorsIsSetUpOnceTheyAreFree) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  ChunkTable table(dir);
  {
    const vumi::testing::FileLimit limit(128);
    ASSERT_TRUE(limit.ok());
    const TakenDescriptors taken;
    EXPECT_EQ(*table.len(), 0u);
  }
  auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(dir, 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_event(event_for(1)));
  ASSERT_TRUE(w->truncate());
  EXPECT_EQ(*table.len(), 1u);
  EXPECT_TRUE(table.watching());
}

// Readers on many threads and a writer appending: every event read is the
// one written at that index.
TEST(SharedChunkTablesTest, ReadersOnManyThreadsWhileAWriterAppends) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  auto acq = *Acquisition::open(dir);
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  auto& tables = SharedChunkTables::instance();
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      Bytes out;
      while (!done) {
        const std::uint64_t known = written.load();
        if (known == 0) continue;
        const std::uint64_t i = rng() % known;
        if (!tables.read_event_into(dir, i, out) || out != event_for(i)) ++mismatches;
        if (auto n = tables.len(dir); !n || *n < known) ++mismatches;
      }
    });
  }
  std::uint64_t next = 0;
  for (std::uint64_t chunk = 0; chunk < 4; ++chunk) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(16 << 20).build(acq, chunk);
    ASSERT_TRUE(w);
    for (int k = 0; k < 60; ++k) {
      ASSERT_TRUE(w->write_event(event_for(next++)));
      ASSERT_TRUE(w->truncate());
      written = next;
    }
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(*tables.len(dir), next);
}

// Acquisitions read in turn through the process's shared tables.
class SharedTablesInTurnTest : public ::testing::Test {
 protected:
  ~SharedTablesInTurnTest() override {
    for (const auto& dir : dirs_) tables_.forget(dir);
  }

  // An acquisition of `chunks` chunks of `per_chunk` events, numbered from 0.
  fs::path add(std::uint64_t chunks, std::uint64_t per_chunk) {
    const fs::path dir = make_acquisition_dir(tmp_ / ("acq" + std::to_string(dirs_.size())));
    for (std::uint64_t c = 0; c < chunks; ++c) write_chunk(dir, c, per_chunk, c * per_chunk);
    dirs_.push_back(dir);
    return dir;
  }

  static void write_chunk(const fs::path& dir, std::uint64_t chunk, std::uint64_t count, std::uint64_t first) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(dir, chunk);
    ASSERT_TRUE(w);
    for (std::uint64_t k = 0; k < count; ++k) ASSERT_TRUE(w->write_event(event_for(first + k)));
  }

  // What the shared tables give for `dir` is what Acquisition gives.
  void expect_same(const fs::path& dir, const std::string& label) {
    auto acq = Acquisition::open(dir);
    const std::uint64_t len = acq ? *acq->len() : 0;
    ASSERT_EQ(*tables_.len(dir), len) << label;
    for (std::uint64_t i = 0; i < len + 2; ++i) {
      auto got = tables_.read_event(dir, i);
      if (!acq) {
        ASSERT_EQ(got.error(), AcquisitionError::IndexOutOfBounds) << label;
        continue;
      }
      auto expected = acq->read_event(i);
      ASSERT_EQ(got.has_value(), expected.has_value()) << label << " index " << i;
      if (expected)
        ASSERT_EQ(*got, *expected) << label << " index " << i;
      else
        ASSERT_EQ(got.error(), expected.error()) << label << " index " << i;
    }
  }

  TempDir tmp_;
  std::vector<fs::path> dirs_;
  SharedChunkTables& tables_ = SharedChunkTables::instance();
};

// Each table is built once, however many acquisitions are read in turn (as
// long as their tables fit in memory).
TEST_F(SharedTablesInTurnTest, EightAcquisitionsReadInTurnAreBuiltOnce) {
  constexpr std::uint64_t kChunks = 6, kPerChunk = 3;
  for (int a = 0; a < 8; ++a) add(kChunks, kPerChunk);
  const std::uint64_t before = ChunkTable::builds();
  std::mt19937_64 rng(5);
  for (int round = 0; round < 5; ++round) {
    for (const auto& dir : dirs_) {
      ASSERT_EQ(*tables_.len(dir), kChunks * kPerChunk);
      const std::uint64_t i = round == 0 ? 0 : rng() % (kChunks * kPerChunk);
      ASSERT_EQ(*tables_.read_event(dir, i), event_for(i));
      auto located = tables_.locate_event(dir, i);
      ASSERT_TRUE(located);
      EXPECT_EQ(located->length, event_for(i).size());
    }
  }
  EXPECT_EQ(ChunkTable::builds() - before, dirs_.size());
}

// More acquisitions read in turn than the descriptor budget keeps open:
// the files of the least recently read are closed, and their tables, back,
// see what changed while they were out, building again only where a chunk
// other than the newest changed.
TEST_F(SharedTablesInTurnTest, EvictedTablesSeeWhatChangedWhileOut) {
  const vumi::testing::FileLimit limit(128);  // room for 16 open chunks in all
  ASSERT_TRUE(limit.ok());
  constexpr std::uint64_t kBudget = 16, kPerChunk = 4;

  const fs::path staging = make_acquisition_dir(tmp_ / "staging");
  std::optional<WriteChunkFile> writer;  // the newest chunk of acq1, still being written
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::uint64_t builds;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, 0},
      {"events appended to the newest chunk, then finished",
       [&](const fs::path&) {
         for (std::uint64_t k = 0; k < 3; ++k) ASSERT_TRUE(writer->write_event(event_for(900 + k)));
         writer.reset();
       },
       0},
      {"a new chunk", [](const fs::path& dir) { write_chunk(dir, 3, 5, 300); }, 0},
      {"a chunk replaced through a rename",
       [&](const fs::path& dir) {
         write_chunk(staging, 1, 2, 500);
         fs::rename(staging / "1.bin", dir / "1.bin");
         fs::rename(staging / "1.idx", dir / "1.idx");
       },
       1},
      {"the directory replaced",
       [&](const fs::path& dir) {
         fs::rename(dir, tmp_ / "moved");
         make_acquisition_dir(dir);
         write_chunk(dir, 0, 2, 700);
       },
       1},
      {"the directory deleted", [](const fs::path& dir) { fs::remove_all(dir); }, 0},
  };

  for (int a = 0; a < 16; ++a) {
    if (a == 1) {
      const fs::path dir = add(2, kPerChunk);
      writer.emplace(std::move(*WriteChunkFileBuilder().metadata("m").capacity(1 << 20).build(dir, 2)));
      for (std::uint64_t k = 0; k < kPerChunk; ++k) ASSERT_TRUE(writer->write_event(event_for(8 + k)));
      ASSERT_TRUE(writer->truncate());
    } else {
      add(3, kPerChunk);
    }
  }
  // Chunks 0 and 2 of each read: two open chunks a table.
  for (const auto& dir : dirs_) {
    ASSERT_EQ(*tables_.len(dir), 3 * kPerChunk);
    ASSERT_EQ(*tables_.read_event(dir, 0), event_for(0));
    ASSERT_EQ(*tables_.read_event(dir, 3 * kPerChunk - 1), event_for(3 * kPerChunk - 1));
  }
  // Within the budget (one chunk more for a call that opens while at it),
  // the writer's two files besides.
  EXPECT_LE(open_files_below(tmp_.path()), static_cast<int>(2 * (kBudget + 1) + 2));

  for (std::size_t c = 0; c < cases.size(); ++c) {
    EXPECT_EQ(open_files_below(dirs_[c]), c == 1 ? 2 : 0) << cases[c].name;  // the writer's
    cases[c].change(dirs_[c]);
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::uint64_t before = ChunkTable::builds();
    expect_same(dirs_[c], cases[c].name);
    EXPECT_EQ(ChunkTable::builds() - before, cases[c].builds) << cases[c].name;
  }
  EXPECT_LE(open_files_below(tmp_.path()), static_cast<int>(2 * (kBudget + 1)));
}

// One order of reading over the chunks of every table: the budget closes
// the chunk read longest ago, whichever table holds it.
TEST_F(SharedTablesInTurnTest, TheBudgetClosesTheChunkReadLongestAgoWhicheverTableHoldsIt) {
  const vumi::testing::FileLimit limit(128);  // room for 16 open chunks in all
  ASSERT_TRUE(limit.ok());
  constexpr std::uint64_t kBudget = 16;
  // The chunks of `dir` whose .bin is open.
  auto open_chunks = [](const fs::path& dir) {
    std::set<std::uint64_t> chunks;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.parent_path() == dir && target.extension() == ".bin") {
        chunks.insert(std::stoull(target.stem().string()));
      }
    }
    return chunks;
  };
  auto read = [&](const fs::path& dir, std::uint64_t i) { ASSERT_EQ(*tables_.read_event(dir, i), event_for(i)); };
  std::vector<fs::path> small;
  for (int a = 0; a < 4; ++a) small.push_back(add(4, 1));
  const fs::path big = add(2 * kBudget, 1);
  for (const auto& dir : small) {
    for (std::uint64_t i = 0; i < 4; ++i) read(dir, i);
  }
  // Reads over the chunks of another acquisition close the four read
  // before, not the chunks it reads.
  for (std::uint64_t i = 0; i < kBudget; ++i) read(big, i);
  for (const auto& dir : small) EXPECT_EQ(open_chunks(dir), std::set<std::uint64_t>{}) << dir;
  EXPECT_EQ(open_chunks(big).size(), kBudget);
  // An acquisition read again closes the chunk of the other read longest
  // ago...
  read(big, 0);
  read(small[2], 3);
  EXPECT_EQ(open_chunks(small[2]), std::set<std::uint64_t>{3});
  EXPECT_EQ(open_chunks(big).count(1), 0u);
  EXPECT_EQ(open_chunks(big).size(), kBudget - 1);
  // ... and a table its own chunk read longest ago, when it is the oldest.
  read(big, kBudget);
  EXPECT_EQ(open_chunks(small[2]), std::set<std::uint64_t>{3});
  EXPECT_EQ(open_chunks(big).count(2), 0u);
  EXPECT_EQ(open_chunks(big).count(kBudget), 1u);
  // Four acquisitions read in turn after that keep their chunks open:
  // each round opens nothing.
  for (int round = 0; round < 3; ++round) {
    for (const auto& dir : small) read(dir, 0);
    for (const auto& dir : small) EXPECT_EQ(open_chunks(dir).count(0), 1u) << "round " << round;
  }
  EXPECT_LE(open_files_below(tmp_.path()), static_cast<int>(2 * kBudget));
}

// Readers on many threads, over more acquisitions than the descriptor
// budget keeps open: files are closed under one table while others read.
TEST_F(SharedTablesInTurnTest, ThreadsReadingMoreAcquisitionsThanTheBudgetKeepsOpen) {
  const vumi::testing::FileLimit limit(128);  // room for 16 open chunks in all
  ASSERT_TRUE(limit.ok());
  constexpr std::uint64_t kChunks = 4, kPerChunk = 3;
  for (int a = 0; a < 12; ++a) add(kChunks, kPerChunk);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      Bytes out;
      for (int k = 0; k < 3000; ++k) {
        const fs::path& dir = dirs_[rng() % dirs_.size()];
        const std::uint64_t i = rng() % (kChunks * kPerChunk);
        if (!tables_.read_event_into(dir, i, out) || out != event_for(i)) ++mismatches;
        if (tables_.len(dir) != kChunks * kPerChunk) ++mismatches;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(open_files_below(tmp_.path()), static_cast<int>(2 * (16 + 4 * ChunkTable::kReaders)));
}

// The tables dropped beyond the bounds let their watches go.
TEST_F(SharedTablesInTurnTest, TablesBeyondTheBoundsGoWithTheirWatches) {
  // Watches in the process's inotify instances.
  auto watches = [] {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) != "anon_inode:inotify") continue;
      std::ifstream info(fs::path("/proc/self/fdinfo") / fd.path().filename());
      for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return n;
  };
  const int before = watches();
  for (std::size_t a = 0; a < SharedChunkTables::kTables + 40; ++a) add(1, 2);
  for (int round = 0; round < 2; ++round) {
    for (const auto& dir : dirs_) {
      ASSERT_EQ(*tables_.len(dir), 2u);
      ASSERT_EQ(*tables_.read_event(dir, 1), event_for(1));
    }
  }
  EXPECT_LE(watches(), static_cast<int>(SharedChunkTables::kTables));
  for (const auto& dir : dirs_) tables_.forget(dir);
  EXPECT_LE(watches(), before);
}

}  // namespace
