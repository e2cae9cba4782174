// The buffer pool between the packager and the storage writer: what it keeps,
// what it hands out, and its bounds.
#include "src/workers/bytes_pool.hpp"

#include <gtest/gtest.h>

namespace zederid_or::workers {
namespace {

// Builds one buffer per listed capacity, each filled with 0x55 bytes so its size equals that
// capacity; for example, {1024, 2048} gives two non-empty buffers holding 3072 bytes in all.
std::vector<Bytes> buffers_of(std::initializer_list<std::size_t> capacities) {
  std::vector<Bytes> out;
  for (std::size_t c : capacities) {
    Bytes b(c, 0x55);
    out.push_back(std::move(b));
  }
  return out;
}

TEST(BytesPoolTest, HandsBackEmptyBuffersThatKeepTheirCapacity) {
  // The two bounds are a 1 MiB total and 4096 bytes per buffer, the same roles the cases below
  // vary; both given buffers fit under them.
  BytesPool pool(1 << 20, 4096);
  auto used = buffers_of({1024, 2048});
  pool.give(used);
  EXPECT_TRUE(used.empty());
  EXPECT_EQ(pool.held_bytes(), 3072u);

  std::vector<Bytes> out;
  // take appends at most the requested count and returns how many it appended: asking for 5 yields
  // only the 2 held.
  EXPECT_EQ(pool.take(5, out), 2u);
  ASSERT_EQ(out.size(), 2u);
  for (const Bytes& b : out) {
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), 1024u);
  }
  EXPECT_EQ(pool.held_bytes(), 0u);
  EXPECT_EQ(pool.take(1, out), 0u);
}

TEST(BytesPoolTest, KeepsOnlyWhatFitsItsBounds) {
  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::size_t max_buffer;
    std::initializer_list<std::size_t> given;
    std::size_t kept;
  };
  // 8192 exceeds the 4096 per-buffer bound, so only 100 stays; with a 3000 total, three 1000-byte
  // buffers fill it and the fourth is dropped; a zero-size buffer adds nothing.
  const Case cases[] = {
      {"a buffer above the size bound is freed", 1 << 20, 4096, {8192, 100}, 100},
      {"the total bound stops the pool filling", 3000, 4096, {1000, 1000, 1000, 1000}, 3000},
      {"an empty buffer is not kept", 1 << 20, 4096, {0, 10}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesPool pool(c.max_bytes, c.max_buffer);
    auto used = buffers_of(c.given);
    pool.give(used);
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(pool.held_bytes(), c.kept);
  }
}

}  // namespace
}  // namespace zederid_or::workers
