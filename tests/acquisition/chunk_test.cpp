// Chunk files: byte layout, capacity, index walking, and what the writer
// puts on disk when.
#include <signal.h>
#include <fstream>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "logging/src/testing.hpp"
#include "support.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"

namespace {

using namespace vumiacq::acquisition;
using namespace acquisition_test;

// Each test gets its own temporary directory with a fresh acquisition in it. Members are built in
// declaration order, so tmp_ exists before dir_ is made inside it, and dir_ exists before acq_
// opens it. Reordering these fields would break the constructor.
class ChunkTest : public ::testing::Test {
 protected:
  ChunkTest() : dir_(make_acquisition_dir(tmp_ / "acq")), acq_(*Acquisition::open(dir_)) {}

  // The defaults give an 18-byte prefix: an 8-byte header plus 10 bytes of metadata. They also
  // give a 4096-byte capacity, which ByteExactLayout and CapacityIsAStrictLimit trace exactly.
  WriteChunkFile build(std::uint64_t n, std::string_view metadata = "0123456789",
                       std::uint64_t capacity = 4096) {
    auto w = WriteChunkFileBuilder().metadata(metadata).capacity(capacity).build(acq_, n);
    EXPECT_TRUE(w) << w.error().debug_text();
    return std::move(*w);
  }

  // A finished chunk n holding `events`.
  void write_chunk(std::uint64_t n, const std::vector<Bytes>& events) {
    // A 1 MiB capacity keeps every small event clear of FullChunk. The writer is dropped at the
    // end of this scope, which finalises the chunk, so its index is on disk when write_chunk
    // returns.
    WriteChunkFile w = build(n, "meta", 1 << 20);
    for (const auto& e : events) ASSERT_TRUE(w.write_event(e));
  }

  fs::path bin(std::uint64_t n) const { return chunk_bin_path(dir_, n); }
  fs::path idx(std::uint64_t n) const { return chunk_idx_path(dir_, n); }

  TempDir tmp_;
  fs::path dir_;
  Acquisition acq_;
};

// Builds a deterministic pattern so a reader can rebuild any expected event from its size and
// seed. Each byte is seed + i wrapped to 8 bits, so n = 3 with seed = 254 gives 254, 255, 0.
Bytes event_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

TEST_F(ChunkTest, ByteExactLayout) {
  WriteChunkFile w = build(0, "0123456789", 4096);
  // Header, then the metadata, on disk before any event.
  Bytes head = {1, 0, 0, 0, 10, 0, 0, 0};
  // The header is followed directly by the metadata. So the first event starts at 8 + 10 = 18, and
  // last_event_offset already reports 18 before any event.
  Bytes meta = bytes("0123456789");
  head.insert(head.end(), meta.begin(), meta.end());
  EXPECT_EQ(file_bytes(bin(0)), head);
  EXPECT_EQ(fs::file_size(idx(0)), 0u);
  EXPECT_EQ(w.last_event_offset(), 18u);

  // The first event is what triggers preallocation of the whole capacity.
  ASSERT_TRUE(w.write_event(bytes("aaaaa")));
  EXPECT_EQ(fs::file_size(bin(0)), 4096u);  // preallocated at the first event
  EXPECT_TRUE(w.allocated());
  ASSERT_TRUE(w.write_event(bytes("bbbbbbb")));
  // Offsets are cumulative: 18 + 5 = 23 for the second event, then 23 + 7 = 30.
  EXPECT_EQ(w.last_event_offset(), 30u);
  EXPECT_EQ(w.unwritten_amount(), 12u + 16);  // event bytes and their two entries

  // truncate flushes the buffered data and index entries, then cuts the preallocated 4096 bytes
  // back to offset 30.
  ASSERT_TRUE(w.truncate());
  EXPECT_EQ(w.unwritten_amount(), 0u);
  // Each 8-byte index entry pairs an event's start offset with its length.
  EXPECT_EQ(file_bytes(idx(0)), index_entries({{18, 5}, {23, 7}}));
  Bytes expected = head;
  for (char c : std::string("aaaaabbbbbbb")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(file_bytes(bin(0)), expected);

  // Still accepts events after finalising; appended without preallocating.
  ASSERT_TRUE(w.write_event(bytes("cc")));
  ASSERT_TRUE(w.truncate());
  // 30 + 2 = 32, so the file grew by exactly the new event.
  EXPECT_EQ(fs::file_size(bin(0)), 32u);
  // The global index 2 counts aaaaa, bbbbbbb, then cc.
  EXPECT_EQ(*acq_.read_event(2), bytes("cc"));
}

TEST_F(ChunkTest, DropFinalisesAndNoMetadataCutsToZero) {
  {
    WriteChunkFile w = build(0, "m", 1000);
    ASSERT_TRUE(w.write_event(bytes("xyz")));
  }
  // 8 header bytes + 1 metadata byte + 3 event bytes = 12. This shows that dropping the writer
  // truncated away the 1000-byte preallocation.
  EXPECT_EQ(fs::file_size(bin(0)), 12u);
  EXPECT_EQ(*acq_.read_event(0), bytes("xyz"));
  {
    // Without metadata no header is written, so events are refused and the drop leaves an empty
    // data file.
    auto w = WriteChunkFileBuilder().build(acq_, 1);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->write_event(bytes("x")).error(), AcquisitionError::MetadataMissing);
  }
  EXPECT_EQ(fs::file_size(bin(1)), 0u);
}

TEST_F(ChunkTest, MetadataRules) {
  auto w = WriteChunkFileBuilder().capacity(1000).build(acq_, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->last_event_offset(), 0u);
  ASSERT_TRUE(w->write_metadata(bytes("abc")));
  // 8 header bytes + 3 metadata bytes = 11.
  EXPECT_EQ(w->last_event_offset(), 11u);
  EXPECT_EQ(w->write_metadata(bytes("abc")).error(), AcquisitionError::MetadataAlreadyWritten);
  auto built_with = WriteChunkFileBuilder().metadata("m").build(acq_, 1);
  ASSERT_TRUE(built_with);
  // Metadata may be set once only, whether by the builder or by write_metadata.
  EXPECT_EQ(built_with->write_metadata(bytes("again")).error(), AcquisitionError::MetadataAlreadyWritten);
}

TEST_F(ChunkTest, CapacityIsAStrictLimit) {
  constexpr std::uint64_t C = 100;
  WriteChunkFile w = build(0, "0123456789", C);  // header + metadata: 18 bytes
  // Refused even in a fresh chunk: it would reach the capacity.
  EXPECT_EQ(w.write_event(Bytes(C - 18)).error(), AcquisitionError::FullChunk);
  EXPECT_FALSE(w.allocated());
  ASSERT_TRUE(w.write_event(Bytes(40, 1)));
  // O is 18 + 40 = 58.
  const std::uint64_t O = w.last_event_offset();
  // 42 bytes would end at 100, exactly the capacity.
  EXPECT_EQ(w.write_event(Bytes(C - O, 2)).error(), AcquisitionError::FullChunk);
  EXPECT_EQ(w.last_event_offset(), O);  // unchanged
  // 41 bytes ends at 99, the furthest end offset accepted.
  ASSERT_TRUE(w.write_event(Bytes(C - O - 1, 3)));
  EXPECT_EQ(w.last_event_offset(), C - 1);
  // Even one more byte would reach 100.
  EXPECT_EQ(w.write_event(Bytes(1)).error(), AcquisitionError::FullChunk);
  EXPECT_TRUE(w.write_event(Bytes{}));  // an empty event still fits
}

TEST_F(ChunkTest, CapacityBeyond32BitsIsRefused) {
  // Only the bound just past 2^32 is exercised; a capacity of exactly 2^32 is not.
  auto w = WriteChunkFileBuilder().capacity((std::uint64_t{1} << 32) + 1).build(acq_, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), AcquisitionError::CreationError);
}

TEST_F(ChunkTest, BuildFailsWithoutDirectory) {
  auto w = WriteChunkFileBuilder().metadata("m").build(tmp_ / "missing", 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), AcquisitionError::InvalidPath);
}

// A new chunk never empties, nor writes through, what is already there.
TEST_F(ChunkTest, BuildRefusesAnExistingChunk) {
  write_chunk(0, {bytes("old1"), bytes("old2"), bytes("old3")});
  ASSERT_EQ(*acq_.len(), 3u);
  // This uses the same number and arguments as the live chunk 0.
  auto again = WriteChunkFileBuilder().metadata("meta").capacity(1 << 20).build(acq_, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), AcquisitionError::InvalidPath);
  // The count and content are unchanged, so the refused build neither truncated nor overwrote the
  // old files.
  EXPECT_EQ(*acq_.len(), 3u);
  EXPECT_EQ(*acq_.read_event(2), bytes("old3"));
  // A lone data file blocks the number too, and the index made on the way
  // is taken back.
  std::ofstream(acq_.path() / "1.bin") << "x";
  ASSERT_FALSE(WriteChunkFileBuilder().build(acq_, 1).has_value());
  EXPECT_FALSE(std::filesystem::exists(acq_.path() / "1.idx"));
  // Only chunk 0 still has both of its files.
  EXPECT_EQ(count_whole_chunks(acq_.path()), 1u);
}

// A build that fails takes back the files it made and nothing else, so the
// number can be built once the cause is gone (a full disk, a file-size limit
// failing the header write after both files exist).
TEST_F(ChunkTest, FailedBuildLeavesOnlyWhatWasThereBefore) {
  struct Case {
    const char* name;
    const char* idx_before;  // planted content, or none
    const char* bin_before;
    bool header_write_fails;
    AcquisitionError error;
  };
  // Each case names its planted files, whether the header write is forced to fail, and the error
  // build must report.
  const Case cases[] = {
      {"header write fails", nullptr, nullptr, true, AcquisitionError::CreationError},
      {"data file there", nullptr, "bin", false, AcquisitionError::InvalidPath},
      {"index there", "idx", nullptr, false, AcquisitionError::InvalidPath},
      {"both there", "idx", "bin", false, AcquisitionError::InvalidPath},
  };
  ::signal(SIGXFSZ, SIG_IGN);
  // The header write needs 8 + 200 bytes, which exceeds the 16-byte file-size limit set below.
  // Creating the two empty files still succeeds, so the failure lands after both exist. Ignoring
  // SIGXFSZ makes the oversized write return an error instead of killing the process.
  const std::string metadata(200, 'm');
  // Every case uses its own chunk number, so leftovers from one case cannot affect the next.
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.idx_before) std::ofstream(idx(n)) << c.idx_before;
    if (c.bin_before) std::ofstream(bin(n)) << c.bin_before;
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    if (c.header_write_fails) {
      rlimit small = old;
      small.rlim_cur = 16;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    auto w = WriteChunkFileBuilder().metadata(metadata).capacity(1 << 20).build(acq_, n);
    // The limit is restored before any assertion can return early, so a failing case never leaves
    // the limit on later code.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), c.error);
    // A file survives exactly when it was planted. Files that build created itself are removed
    // again.
    EXPECT_EQ(fs::exists(idx(n)), c.idx_before != nullptr);
    EXPECT_EQ(fs::exists(bin(n)), c.bin_before != nullptr);
    if (c.idx_before) {
      EXPECT_EQ(file_bytes(idx(n)), bytes(c.idx_before));
    }
    if (c.bin_before) {
      EXPECT_EQ(file_bytes(bin(n)), bytes(c.bin_before));
    }
    // Once the planted files are gone the same number builds.
    fs::remove(idx(n));
    fs::remove(bin(n));
    // Rebuilding the freed number proves the failed attempt left nothing behind that blocks it.
    auto again = WriteChunkFileBuilder().metadata(metadata).capacity(1 << 20).build(acq_, n);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->write_event(bytes("e")));
    ++n;
  }
}

// An index entry never reaches .idx before its bytes are in .bin: at every
// step, whatever a reader can see is whole. truncate() shows everything.
TEST_F(ChunkTest, IndexFollowsData) {
  // 64 MiB holds all 1200 events. One pass of the seven sizes is 89484 bytes, and about 171 passes
  // is roughly 15.3 MB.
  WriteChunkFile w = build(0, "m", 64 << 20);
  // The sizes straddle the 8192-byte buffer seen in DebugForm, so some events stay buffered and
  // others overflow it.
  const std::size_t sizes[] = {0, 1, 100, 3000, 8191, 8192, 70000};
  std::uint64_t written = 0, seen_before_truncate = 0;
  for (int round = 0; round < 3; ++round) {
    // written serves as both the global event index and the seed, and it runs on across all three
    // rounds.
    for (int k = 0; k < 400; ++k, ++written) {
      ASSERT_TRUE(w.write_event(event_bytes(sizes[written % 7], std::uint8_t(written))));
      std::uint64_t visible = *acq_.len();
      // A reader never sees more events than were handed to the writer, counting the one just
      // written.
      ASSERT_LE(visible, written + 1);
      if (visible > 0 && k % 10 == 0) {
        // The newest visible event and a few before it are complete.
        for (std::uint64_t i = visible > 3 ? visible - 3 : 0; i < visible; ++i)
          ASSERT_EQ(*acq_.read_event(i), event_bytes(sizes[i % 7], std::uint8_t(i))) << i;
      }
      seen_before_truncate = visible;
    }
    // After 400 events, some data is still held back in the buffer.
    EXPECT_GT(w.unwritten_amount(), 0u);
    ASSERT_TRUE(w.truncate());
    EXPECT_EQ(w.unwritten_amount(), 0u);
    ASSERT_EQ(*acq_.len(), written);
  }
  EXPECT_GT(seen_before_truncate, 0u);  // batches reach the file on their own too
  for (std::uint64_t i = 0; i < written; ++i)
    ASSERT_EQ(*acq_.read_event(i), event_bytes(sizes[i % 7], std::uint8_t(i))) << i;
}

TEST_F(ChunkTest, SmallEventsWaitInTheBuffer) {
  WriteChunkFile w = build(0, "m", 1 << 20);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.write_event(event_bytes(100, std::uint8_t(i + 1))));
  // Ten 100-byte events plus ten 8-byte entries make 1080 bytes, under the 8192-byte buffer. So
  // nothing has been flushed yet.
  EXPECT_EQ(fs::file_size(idx(0)), 0u);
  EXPECT_EQ(*acq_.len(), 0u);
  EXPECT_EQ(w.unwritten_amount(), 1000u + 10 * 8);
  ASSERT_TRUE(w.truncate());
  EXPECT_EQ(*acq_.len(), 10u);
}

// A failed write drops what is not on file and keeps index and data in step.
TEST_F(ChunkTest, WriteFailureRollsBackToWhatIsOnFile) {
  WriteChunkFile w = build(0, "m", 1 << 20);
  ASSERT_TRUE(w.write_event(event_bytes(50, 1)));
  ASSERT_TRUE(w.truncate());  // file cut to 59 bytes; no preallocation any more

  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // The file is 59 bytes now, so the limit allows roughly 66 more 300-byte events. A loop of up to
  // 1000 events must therefore hit a failed write.
  small.rlim_cur = 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  std::optional<AcquisitionError> failure;
  std::uint8_t seed = 2;
  for (int i = 0; i < 1000 && !failure; ++i, ++seed) {
    if (auto r = w.write_event(event_bytes(300, seed)); !r) failure = r.error();
  }
  // This is taken before truncate, to show the offset never ran past the file-size limit.
  std::uint64_t after_failure = w.last_event_offset();
  bool truncated = w.truncate().has_value();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, AcquisitionError::WriteError);
  EXPECT_LE(after_failure, 20000u);
  EXPECT_TRUE(truncated);
  // Every indexed event is whole; the failed ones have no entry.
  auto n = *acq_.len();
  // The 9 bytes are the header plus "m", then the 50-byte first event. Every later indexed event
  // adds 300 bytes.
  EXPECT_EQ(fs::file_size(bin(0)), 9 + 50 + (n - 1) * 300);
  EXPECT_EQ(*acq_.read_event(0), event_bytes(50, 1));
  // The loop began at seed 2 for global event 1, so event i carries seed i + 1.
  for (std::uint64_t i = 1; i < n; ++i) EXPECT_EQ(*acq_.read_event(i), event_bytes(300, std::uint8_t(i + 1))) << i;

  // The writer goes on from there.
  ASSERT_TRUE(w.write_event(bytes("tail")));
  ASSERT_TRUE(w.truncate());
  EXPECT_EQ(*acq_.read_event(n), bytes("tail"));
}

TEST_F(ChunkTest, AllocationFailureIsWriteError) {
  ::signal(SIGXFSZ, SIG_IGN);
  WriteChunkFile w = build(0, "m", 1 << 20);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // 4096 bytes is below the 1 MiB capacity, so preallocating at the first event fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  vlog::testing::Capture capture;
  auto r = w.write_event(bytes("x"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AcquisitionError::WriteError);
  EXPECT_FALSE(w.allocated());
  auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().level, vlog::Level::Error);
  EXPECT_EQ(events.back().target, "vumiacq::acquisition::chunk");
  // The error is logged inside an "allocate" span.
  EXPECT_NE(events.back().spans.find("allocate"), std::string::npos);
}

TEST_F(ChunkTest, LogsAllocateAndFinalize) {
  vlog::testing::Capture capture;
  {
    // 500'000'000 bytes appears in the log as 500 MB.
    WriteChunkFile w = build(0, "m", 500'000'000);
    ASSERT_TRUE(w.write_event(bytes("x")));
    ASSERT_TRUE(w.write_event(bytes("y")));
  }
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.target, "vumiacq::acquisition::chunk");
    messages.push_back(e.message);
  }
  // There is exactly one allocation message, since the second event does not reallocate. There is
  // one finalising message, from the drop.
  EXPECT_EQ(messages, (std::vector<std::string>{"Allocating chunk with capacity 500 MB", "Finalizing chunk"}));
  auto events = capture.events();
  // Finalising on drop runs inside truncate, and the writer's state there still shows the
  // preallocation.
  EXPECT_NE(events[1].spans.find("truncate{self=WriteChunkFile { allocated: true"), std::string::npos)
      << events[1].spans;
}

TEST_F(ChunkTest, DebugForm) {
  WriteChunkFile w = build(0, "m", 1000);
  ASSERT_TRUE(w.write_event(bytes("ab")));
  std::string d = w.debug_text();
  EXPECT_TRUE(d.starts_with("WriteChunkFile { allocated: true, bin_file: BufWriter { ")) << d;
  EXPECT_NE(d.find("buffer: 2/8192 }"), std::string::npos) << d;
  // The offset is 8 + 1 + 2 = 11, and 10 unwritten bytes are the 2 event bytes plus one 8-byte
  // entry. The data buffer itself holds only the 2 event bytes.
  EXPECT_TRUE(d.ends_with("capacity: 1000, last_event_offset: 11, unwritten_amount: 10 }")) << d;
}

TEST_F(ChunkTest, ReaderCountsAndBounds) {
  write_chunk(0, {bytes("a"), Bytes{}, bytes("ccc")});
  auto chunk = ReadChunkFile::open(acq_, 0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk->event_count(), 3u);
  EXPECT_EQ(*chunk->read_chunk_event(1), Bytes{});
  EXPECT_EQ(*chunk->read_chunk_event(2), bytes("ccc"));
  EXPECT_EQ(chunk->read_chunk_event(3).error(), AcquisitionError::IndexOutOfBounds);
  // A chunk with no files is InvalidPath, not IndexOutOfBounds.
  EXPECT_EQ(ReadChunkFile::open(acq_, 1).error(), AcquisitionError::InvalidPath);

  // A trailing partial entry does not count.
  auto idx_bytes = file_bytes(idx(0));
  // 17 bytes is two whole 8-byte entries plus one stray byte. The already-open chunk sees the
  // shorter index, so event_count follows the current file.
  idx_bytes.resize(17);
  write_file(idx(0), idx_bytes);
  EXPECT_EQ(*chunk->event_count(), 2u);
}

TEST_F(ChunkTest, EntryPastTheEndOfDataIsOutOfBounds) {
  // This is a 20-byte data file written directly, with no writer involved.
  write_file(bin(0), Bytes(20, 1));
  // Empty events too: one ending exactly at the end of .bin is there, one
  // starting past it is not.
  // A damaged entry claiming 4 GiB is refused without allocating that much.
  write_file(idx(0), index_entries({{8, 4}, {10, 11}, {4294967295u, 2}, {20, 0}, {21, 0}, {8, 0xFFFFFFF0u}}));
  const std::vector<std::optional<Bytes>> expected = {Bytes(4, 1), std::nullopt, std::nullopt, Bytes{},
                                                      std::nullopt, std::nullopt};
  auto chunk = ReadChunkFile::open(acq_, 0);
  ASSERT_TRUE(chunk);
  EventCursor cursor(acq_);
  for (std::uint64_t i = 0; i < expected.size(); ++i) {
    // The global reader, the per-chunk reader and the cursor must all agree on every entry.
    for (auto got : {acq_.read_event(i), chunk->read_chunk_event(i), cursor.read(i)}) {
      if (expected[i]) {
        ASSERT_TRUE(got) << "index " << i << ": " << got.error().debug_text();
        EXPECT_EQ(*got, *expected[i]) << "index " << i;
      } else {
        ASSERT_FALSE(got) << "index " << i;
        EXPECT_EQ(got.error(), AcquisitionError::IndexOutOfBounds) << "index " << i;
      }
    }
  }
}

TEST_F(ChunkTest, GlobalIndexRunsAcrossChunks) {
  std::vector<Bytes> all;
  // Event i has 3 + i bytes and seed 10 * i.
  for (int i = 0; i < 7; ++i) all.push_back(event_bytes(3 + i, std::uint8_t(i * 10)));
  write_chunk(0, {all.begin(), all.begin() + 3});
  write_chunk(1, {all.begin() + 3, all.end()});
  EXPECT_EQ(acq_.chunk_count(), 2u);
  EXPECT_EQ(*acq_.len(), 7u);
  EXPECT_EQ(*acq_.read_event(5), all[5]);  // event 2 of chunk 1
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(*acq_.read_event(i), all[i]);
  EXPECT_EQ(acq_.read_event(7).error(), AcquisitionError::IndexOutOfBounds);
  // The largest possible index is out of bounds as well.
  EXPECT_EQ(acq_.read_event(UINT64_MAX).error(), AcquisitionError::IndexOutOfBounds);
}

TEST_F(ChunkTest, GapsHideLaterChunks) {
  struct Case {
    const char* name;
    bool bin1, idx1;
  };
  const Case cases[] = {{"both_missing", false, false}, {"only_bin", true, false}, {"only_idx", false, true}};
  for (const auto& c : cases) {
    // Each case starts again from an empty acquisition directory.
    fs::remove_all(dir_);
    make_acquisition_dir(dir_);
    write_chunk(0, {bytes("a"), bytes("b")});
    write_chunk(2, {bytes("c")});
    if (c.bin1) write_file(bin(1), "");
    if (c.idx1) write_file(idx(1), index_entries({{8, 1}}));
    // Chunk 1 lacks one or both files, so counting stops there and chunk 2 is never reached.
    EXPECT_EQ(acq_.chunk_count(), 1u) << c.name;
    EXPECT_EQ(*acq_.len(), 2u) << c.name;
    EXPECT_EQ(acq_.read_event(2).error(), AcquisitionError::IndexOutOfBounds) << c.name;
  }
}

TEST_F(ChunkTest, NoChunksAtAll) {
  EXPECT_EQ(acq_.chunk_count(), 0u);
  EXPECT_EQ(*acq_.len(), 0u);
  EXPECT_EQ(acq_.read_event(0).error(), AcquisitionError::IndexOutOfBounds);
}

TEST_F(ChunkTest, UnreadableIndexIsInvalidPath) {
  write_chunk(0, {bytes("a")});
  // A directory stands where chunk 1's index belongs.
  fs::create_directory(idx(1));
  write_file(bin(1), "");
  // Both paths exist, so chunk 1 counts here even though its index cannot be read.
  EXPECT_EQ(acq_.chunk_count(), 2u);
  EXPECT_EQ(acq_.len().error(), AcquisitionError::InvalidPath);
  // Reading inside chunk 0 does not depend on later chunks being readable.
  EXPECT_EQ(*acq_.read_event(0), bytes("a"));
  EXPECT_EQ(acq_.read_event(1).error(), AcquisitionError::InvalidPath);
}

// FIFOs planted where chunk files belong give errors, never a hang.
TEST_F(ChunkTest, FifosDoNotHang) {
  write_chunk(0, {bytes("a")});
  // A FIFO takes the data file's place, with a valid-looking index pointing into it.
  ASSERT_EQ(::mkfifo(bin(1).c_str(), 0644), 0);
  write_file(idx(1), index_entries({{8, 1}}));
  EXPECT_EQ(acq_.read_event(1).error(), AcquisitionError::InvalidPath);
  ASSERT_EQ(::mkfifo(idx(2).c_str(), 0644), 0);
  // A FIFO at the index path makes build refuse the number rather than block on it.
  EXPECT_EQ(WriteChunkFileBuilder().metadata("m").build(acq_, 2).error(), AcquisitionError::InvalidPath);
}

}  // namespace
