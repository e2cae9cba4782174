/*
 * Tests the Lorim96 error-correction code from single 16-bit words up to whole captures. The word
 * tests pin the syndrome, the parity and the syndrome-to-bit table, and check that flipping one of
 * bits 0..13 in a clean word is located and undone. The capture tests build buffers that hold the
 * clean word 0x0036 in every part and 0xEE everywhere else. They then check which lengths
 * frame_count accepts, that ecc_scan reports flipped words by byte offset, and what
 * ecc_correct_in_place repairs.
 */
#include "vumiacq/src/ecc/lorim96.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ecc = vumiacq::ecc;

namespace {

// A capture of `len` bytes filled with clean words (0x0036 in every part)
// and 0xEE outside the parts, so stray reads outside parts would show up.
std::vector<std::uint8_t> clean_capture(std::size_t len) {
  // The o + 1 bounds skip an odd trailing byte and any word a short capture cannot hold.
  std::vector<std::uint8_t> data(len, 0xEE);
  for (const auto& r : ecc::part_table()) {
    for (std::size_t o = r.start; o + 1 < r.end && o + 1 < len; o += 2) {
      data[o] = 0x36;
      data[o + 1] = 0x00;
    }
  }
  return data;
}

// Writes w low byte first, matching clean_capture; 55 becomes 0x37, 0x00.
void put_word(std::vector<std::uint8_t>& d, std::size_t off, std::uint16_t w) {
  d[off] = static_cast<std::uint8_t>(w & 0xFF);
  d[off + 1] = static_cast<std::uint8_t>(w >> 8);
}

}  // namespace

TEST(Lorim96Word, SyndromeParityAndTable) {
  EXPECT_EQ(ecc::syndrome(0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(ecc::syndrome(1), (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(ecc::syndrome(1024), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(ecc::syndrome(16384), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(ecc::syndrome(32768), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(ecc::global_parity(3), 0);
  EXPECT_EQ(ecc::global_parity(32768), 1);

  struct Case {
    std::array<std::uint8_t, 4> s;
    std::optional<std::uint8_t> want;
  };
  // Each case fixes one table entry; all-zero, {0,0,0,2} and all-255 syndromes map to no bit.
  const Case cases[] = {{{1, 1, 0, 0}, 0},  {{1, 0, 0, 0}, 10},          {{1, 1, 1, 1}, 15},
                        {{0, 0, 0, 0}, {}}, {{2, 0, 0, 0}, 11},          {{0, 0, 0, 2}, {}},
                        {{255, 255, 255, 255}, {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(ecc::syndrome_to_index(std::span<const std::uint8_t, 4>(c.s)), c.want)
        << int(c.s[0]) << "," << int(c.s[1]) << "," << int(c.s[2]) << "," << int(c.s[3]);
  }
}

TEST(Lorim96Word, EverySingleBitErrorOfCodeBitsIsLocated) {
  // Clean words are those with zero syndrome and even parity; flipping a bit
  // 0..13 of one must point back at that bit.
  for (unsigned w = 0; w < 65536; w += 7) {
    const auto word = static_cast<std::uint16_t>(w);
    if (ecc::syndrome_index(word) != 0 || ecc::global_parity(word) != 0) continue;
    for (unsigned bit = 0; bit < 14; ++bit) {
      const auto bad = static_cast<std::uint16_t>(word ^ (1U << bit));
      auto rec = ecc::classify(bad, 0, 0);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->bit, bit);
      EXPECT_EQ(rec->corrected, word);
      EXPECT_EQ(rec->corrected_flag, 1);
    }
  }
}

TEST(Lorim96Word, ClassifyExamples) {
  for (std::uint16_t w : {0, 54, 90}) EXPECT_FALSE(ecc::classify(w, 0, 0)) << w;
  // 55 is 54 with bit 0 set. The record keeps the given 2 and 5 and the raw 55, and reports the
  // repaired 54, bit 0 and flag 1.
  EXPECT_EQ(*ecc::classify(55, 2, 5), (ecc::EccRecord{2, 5, 55, 54, 0, 1}));
  EXPECT_EQ(*ecc::classify(3, 0, 0), (ecc::EccRecord{0, 0, 3, 3, 2, 0}));
  EXPECT_EQ(*ecc::classify(16384, 0, 0), (ecc::EccRecord{0, 0, 16384, 16385, 0, 1}));
}

TEST(Lorim96Capture, LengthBoundaries) {
  struct Case {
    std::size_t len;
    std::optional<std::size_t> frames;
  };
  // Length 2 gives zero frames; 0, 1 and 3 are rejected, and 131134 is one byte short of the
  // smallest one-frame length.
  std::vector<Case> cases = {{0, {}}, {1, {}}, {2, 0}, {3, {}}, {131134, {}}};
  for (std::size_t f = 1; f <= 6; ++f) {
    // For f frames, lo is where the last word of part 15 in frame f ends (131133 + 2 for f = 1).
    // Each range is probed at lo - 1, lo, the whole multiple, hi and hi + 1.
    const std::size_t lo = (f - 1) * ecc::kFrameLen + 131135;
    const std::size_t hi = f * ecc::kFrameLen + 2;
    cases.push_back({lo - 1, {}});
    cases.push_back({lo, f});
    cases.push_back({f * ecc::kFrameLen, f});
    cases.push_back({hi, f});
    cases.push_back({hi + 1, {}});
  }
  cases.push_back({786842, 6});
  cases.push_back({786843, {}});
  cases.push_back({10'000'000, {}});
  for (const auto& c : cases) {
    auto fc = ecc::frame_count(c.len);
    if (c.frames) {
      ASSERT_TRUE(fc) << c.len;
      EXPECT_EQ(*fc, *c.frames) << c.len;
      // The scan stays inside the input at every valid length.
      std::vector<std::uint8_t> data = clean_capture(c.len);
      auto recs = ecc::ecc_scan(data);
      ASSERT_TRUE(recs) << c.len;
      EXPECT_TRUE(recs->empty()) << c.len;
    } else {
      ASSERT_FALSE(fc) << c.len;
      EXPECT_NE(fc.error().display_text().find(std::to_string(c.len)), std::string::npos);
      // Capped at 1000 bytes, so only lengths 0, 1 and 3 also run through ecc_scan and
      // ecc_correct_in_place.
      std::vector<std::uint8_t> data(std::min<std::size_t>(c.len, 1000), 0);
      if (c.len <= data.size()) {
        EXPECT_FALSE(ecc::ecc_scan(data));
        EXPECT_FALSE(ecc::ecc_correct_in_place(data));
      }
    }
  }
}

TEST(Lorim96Capture, OffsetsOfPartsInOneFrame) {
  auto data = clean_capture(ecc::kFrameLen);
  put_word(data, 8199, 55);    // first word of part 1
  put_word(data, 131133, 55);  // last word of part 15
  auto recs = ecc::ecc_scan(data);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  // Records come in offset order; the first field is 0 for part 1 and 8190 for part 15.
  EXPECT_EQ((*recs)[0], (ecc::EccRecord{0, 8199, 55, 54, 0, 1}));
  EXPECT_EQ((*recs)[1], (ecc::EccRecord{8190, 131133, 55, 54, 0, 1}));
}

TEST(Lorim96Capture, BytesOutsidePartsAreNeverReported) {
  // Dirty words everywhere outside the parts.
  auto data = clean_capture(6 * ecc::kFrameLen);
  for (std::size_t f = 0; f < 6; ++f) {
    for (std::size_t b = 0; b < 16; ++b) {
      // Sets the first three bytes of each block and the byte kPartLen after them; neither
      // scanning nor correcting may report or change these bytes.
      const std::size_t blk = f * ecc::kFrameLen + b * ecc::kBlockLen;
      data[blk] = data[blk + 1] = data[blk + 2] = 0x01;
      data[blk + 3 + ecc::kPartLen] = 0x01;
    }
  }
  auto copy = data;
  auto recs = ecc::ecc_scan(data);
  ASSERT_TRUE(recs);
  EXPECT_TRUE(recs->empty());
  ASSERT_TRUE(ecc::ecc_correct_in_place(copy));
  EXPECT_EQ(copy, data);
}

TEST(Lorim96Capture, RandomSingleAndDoubleFlipsInSixFrames) {
  std::mt19937_64 rng(12345);
  const auto clean = clean_capture(6 * ecc::kFrameLen + 2);
  auto data = clean;
  struct Flip {
    std::size_t offset;
    bool double_flip;
  };
  std::vector<Flip> flips;
  const auto& parts = ecc::part_table();
  // One flipped word per chosen position; positions are distinct words.
  std::vector<bool> used(data.size(), false);
  for (int n = 0; n < 400; ++n) {
    const auto& r = parts[rng() % parts.size()];
    // Picks a word-aligned offset inside a random part. Repeated offsets are skipped, so there can
    // be fewer than 400 flips.
    const std::size_t off = r.start + 2 * (rng() % (ecc::kPartLen / 2));
    if (used[off]) continue;
    used[off] = true;
    const bool dbl = rng() % 2;
    const unsigned b1 = rng() % 14;
    // b2 is redrawn until it differs from b1, so a double flip always changes two bits.
    unsigned b2 = rng() % 14;
    while (b2 == b1) b2 = rng() % 14;
    std::uint16_t w = static_cast<std::uint16_t>(data[off] | data[off + 1] << 8);
    w ^= 1U << b1;
    if (dbl) w ^= 1U << b2;
    put_word(data, off, w);
    flips.push_back({off, dbl});
  }
  // Sorted because ecc_scan reports by ascending offset.
  std::sort(flips.begin(), flips.end(), [](auto a, auto b) { return a.offset < b.offset; });

  auto recs = ecc::ecc_scan(data);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), flips.size());
  for (std::size_t i = 0; i < flips.size(); ++i) {
    EXPECT_EQ((*recs)[i].byte_offset, flips[i].offset);
    EXPECT_EQ((*recs)[i].corrected_flag, flips[i].double_flip ? 0 : 1);
  }

  auto fixed = data;
  ASSERT_TRUE(ecc::ecc_correct_in_place(fixed));
  for (const auto& f : flips) {
    const bool restored = fixed[f.offset] == clean[f.offset] && fixed[f.offset + 1] == clean[f.offset + 1];
    EXPECT_EQ(restored, !f.double_flip) << f.offset;
    // A word with two flips gets flag 0 and must come out of the correction exactly as it went in.
    if (f.double_flip) {
      EXPECT_EQ(fixed[f.offset], data[f.offset]);
      EXPECT_EQ(fixed[f.offset + 1], data[f.offset + 1]);
    }
  }
}
