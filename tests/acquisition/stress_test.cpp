// One writer appending and finalising chunks while reader threads read every
// index below len(): no crash, no error, no zeroed or foreign event.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"

namespace {

using namespace vumiacq::acquisition;
using namespace acquisition_test;

// Event i: a length from 1 to 700 (a few large ones), bytes that never
// start with zero and encode i.
Bytes event_for(std::uint64_t i) {
  std::size_t n = (i % 97 == 0) ? 9000 : 1 + (i * 7919) % 700;
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(1 + (i + k * 13) % 255);
  return b;
}

TEST(StoreStress, ReadersNeverSeeUnwrittenEvents) {
  TempDir tmp;
  auto acq = *Acquisition::open(make_acquisition_dir(tmp / "acq"));
  constexpr std::uint64_t kEvents = 30000;
  constexpr std::uint64_t kCapacity = 256 * 1024;  // many chunk switches
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> failures{0}, checked{0};

  std::thread writer([&] {
    std::optional<WriteChunkFile> chunk;
    std::uint64_t number = 0;
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      Bytes e = event_for(i);
      if (chunk && chunk->last_event_offset() + e.size() >= chunk->capacity()) chunk.reset();
      if (!chunk) {
        auto built = WriteChunkFileBuilder().metadata("stress").capacity(kCapacity).build(acq, number++);
        if (!built) {
          failures++;
          break;
        }
        chunk.emplace(std::move(*built));
      }
      if (!chunk->write_event(e)) failures++;
      if (i % 50 == 0 && !chunk->truncate()) failures++;
    }
    chunk.reset();
    done = true;
  });

  auto check = [&](std::uint64_t i, const std::expected<Bytes, AcquisitionError>& got) {
    if (!got || *got != event_for(i)) failures++;
    checked++;
  };
  std::vector<std::thread> readers;
  // Random reads with read_event.
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t x = 12345 + r;
      while (!done) {
        auto n = acq.len();
        if (!n) {
          failures++;
          return;
        }
        for (int k = 0; k < 50 && *n > 0; ++k) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          std::uint64_t i = (x >> 33) % *n;
          check(i, acq.read_event(i));
        }
      }
    });
  }
  // In-order reads with a cursor, following the writer.
  readers.emplace_back([&] {
    EventCursor cursor(acq);
    std::uint64_t next = 0;
    while (!done || next < kEvents) {
      auto n = cursor.len();
      if (!n) {
        failures++;
        return;
      }
      if (done && *n <= next) break;
      for (; next < *n; ++next) check(next, cursor.read(next));
    }
  });

  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(checked.load(), 0u);
  ASSERT_EQ(*acq.len(), kEvents);
  EventCursor cursor(acq);
  for (std::uint64_t i = 0; i < kEvents; ++i) ASSERT_EQ(*cursor.read(i), event_for(i)) << i;
  EXPECT_GT(acq.chunk_count(), 10u);
}

}  // namespace
