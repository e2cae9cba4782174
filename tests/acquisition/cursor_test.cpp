// EventCursor gives exactly what Acquisition::read_event gives, also while
// the acquisition changes under it.
#include <random>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"

namespace {

using namespace vumiacq::acquisition;
using namespace acquisition_test;

Bytes event_for(std::uint64_t i) {
  // Sizes from empty to past the cursor's read-ahead, contents tied to i.
  static const std::size_t sizes[] = {0, 1, 7, 64, 1000, 8191, 8192, 20000, 300000};
  Bytes b(sizes[i % std::size(sizes)]);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 31 + k);
  return b;
}

class CursorTest : public ::testing::Test {
 protected:
  CursorTest() : dir_(make_acquisition_dir(tmp_ / "acq")), acq_(*Acquisition::open(dir_)) {}

  // Chunks with the given event counts, events numbered on from `first`.
  void write_chunks(std::vector<std::uint64_t> counts, std::uint64_t first_chunk = 0, std::uint64_t first = 0) {
    std::uint64_t i = first;
    for (std::size_t c = 0; c < counts.size(); ++c) {
      // A chunk written again replaces the old files (a writer never reuses them).
      fs::remove(chunk_bin_path(dir_, first_chunk + c));
      fs::remove(chunk_idx_path(dir_, first_chunk + c));
      auto w = WriteChunkFileBuilder().metadata("m").capacity(8 << 20).build(acq_, first_chunk + c);
      ASSERT_TRUE(w);
      for (std::uint64_t k = 0; k < counts[c]; ++k) ASSERT_TRUE(w->write_event(event_for(i++)));
    }
  }

  // Cursor and read_event agree on every index in [0, limit).
  void expect_same(EventCursor& cursor, const std::vector<std::uint64_t>& order) {
    for (std::uint64_t i : order) {
      auto expected = acq_.read_event(i);
      auto got = cursor.read(i);
      ASSERT_EQ(got.has_value(), expected.has_value()) << "index " << i;
      if (expected)
        ASSERT_EQ(*got, *expected) << "index " << i;
      else
        ASSERT_EQ(got.error(), expected.error()) << "index " << i;
    }
  }

  TempDir tmp_;
  fs::path dir_;
  Acquisition acq_;
};

TEST_F(CursorTest, SequentialRandomAndBackwardsMatchReadEvent) {
  write_chunks({40, 0, 25, 1, 30});
  const std::uint64_t total = *acq_.len();
  ASSERT_EQ(total, 96u);
  std::vector<std::uint64_t> forward, backward, random;
  for (std::uint64_t i = 0; i < total + 3; ++i) forward.push_back(i);
  backward.assign(forward.rbegin(), forward.rend());
  std::mt19937_64 rng(7);
  for (int k = 0; k < 300; ++k) random.push_back(rng() % (total + 5));
  random.push_back(UINT64_MAX);

  for (const auto* order : {&forward, &backward, &random}) {
    EventCursor cursor(acq_);
    expect_same(cursor, *order);
  }
  EventCursor cursor(acq_);
  EXPECT_EQ(*cursor.len(), total);
  Bytes reused;
  ASSERT_TRUE(cursor.read_into(41, reused));
  EXPECT_EQ(reused, event_for(41));
}

TEST_F(CursorTest, SeesEventsAndChunksAddedLater) {
  std::optional<WriteChunkFile> w;
  w.emplace(std::move(*WriteChunkFileBuilder().metadata("m").capacity(8 << 20).build(acq_, 0)));
  EventCursor cursor(acq_);
  EXPECT_EQ(cursor.read(0).error(), AcquisitionError::IndexOutOfBounds);
  std::uint64_t next = 0;
  for (int round = 0; round < 5; ++round) {
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(w->write_event(event_for(next++)));
    // Still buffered events are not there for either reader.
    ASSERT_TRUE(w->truncate());
    std::vector<std::uint64_t> order;
    for (std::uint64_t i = 0; i < next + 2; ++i) order.push_back(i);
    expect_same(cursor, order);
  }
  w.reset();
  w.emplace(std::move(*WriteChunkFileBuilder().metadata("m").build(acq_, 1)));
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(w->write_event(event_for(next++)));
  ASSERT_TRUE(w->truncate());
  expect_same(cursor, {98, 99, 100, 101, 104, 105});
}

TEST_F(CursorTest, ChunkReplacedUnderTheCursor) {
  write_chunks({10, 10});
  EventCursor cursor(acq_);
  expect_same(cursor, {0, 5});
  // Chunk 1 rewritten with fewer, different events before the cursor gets
  // there; chunk 0's known sizes are checked again on the way.
  write_chunks({3}, 1, 500);
  expect_same(cursor, {10, 11, 12, 13, 19});
  // Chunk 0 gone while the cursor reads chunk 1: nothing is found any more.
  fs::remove(chunk_idx_path(dir_, 0));
  expect_same(cursor, {0, 10, 12, 0});
}

// An empty event whose offset lies past the end of .bin fails every time:
// the failed read leaves no read-ahead claiming that offset.
TEST_F(CursorTest, FailedReadLeavesNoReadAhead) {
  write_file(dir_ / "0.bin", "headabcd");
  write_file(dir_ / "0.idx", index_entries({{4, 4}, {100, 0}, {8, 0}}));
  EventCursor cursor(acq_);
  EXPECT_EQ(*cursor.read(0), bytes("abcd"));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(cursor.read(1).error(), AcquisitionError::IndexOutOfBounds);
  EXPECT_EQ(*cursor.read(2), Bytes{});
  EXPECT_EQ(cursor.read(1).error(), AcquisitionError::IndexOutOfBounds);
}

}  // namespace
