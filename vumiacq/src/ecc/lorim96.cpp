/*
 * Finds and fixes single-bit errors in the protected parts of a lorim96 capture. Each 16-bit word
 * is judged by four syndrome parities and an overall parity, and a bitmap built once from the same
 * parities lets the scan skip clean words with one lookup. frame_count checks the length,
 * part_table gives each part's byte range, and ecc_scan scans the parts in parallel and joins
 * their records; ecc_correct_in_place writes back only words whose parity was odd.
 */
#include "vumiacq/src/ecc/lorim96.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <bit>

namespace vumiacq::ecc {
namespace {

// Word bits XORed into each syndrome bit.
constexpr std::uint16_t kS0Mask = 0x055B;  // 0,1,3,4,6,8,10
constexpr std::uint16_t kS1Mask = 0x0A6D;  // 0,2,3,5,6,9,11
constexpr std::uint16_t kS2Mask = 0x138E;  // 1,2,3,7,8,9,12
constexpr std::uint16_t kS3Mask = 0x23F0;  // 4,5,6,7,8,9,13

constexpr std::uint8_t parity_of(unsigned v) noexcept {
  return static_cast<std::uint8_t>(std::popcount(v) & 1U);
}

// Packs the four syndrome parities into 0..15 with s0 as bit 0; 0 means every check holds.
constexpr std::uint8_t index_of(std::uint16_t w) noexcept {
  return static_cast<std::uint8_t>(parity_of(w & kS0Mask) | (parity_of(w & kS1Mask) << 1) |
                                   (parity_of(w & kS2Mask) << 2) |
                                   (parity_of(w & kS3Mask) << 3));
}

// One bit per 16-bit word: set when the word is not clean. 8 KiB, so the
// scan's common case is one L1 lookup per word.
struct DirtyBitmap {
  // 1024 words of 64 bits: word w lives at bits[w >> 6], bit w & 63.
  std::array<std::uint64_t, 65536 / 64> bits{};
  constexpr DirtyBitmap() {
    for (unsigned w = 0; w < 65536; ++w) {
      // Dirty exactly when classify would return a record: a nonzero syndrome or an odd parity.
      if (index_of(static_cast<std::uint16_t>(w)) != 0 || parity_of(w) != 0) {
        bits[w >> 6] |= std::uint64_t{1} << (w & 63);
      }
    }
  }
  bool dirty(std::uint16_t w) const noexcept { return (bits[w >> 6] >> (w & 63)) & 1U; }
};

// Built on the first call, running once over all 65536 words, then shared.
const DirtyBitmap& dirty_bitmap() {
  static const DirtyBitmap table;
  return table;
}

// Offset, inside a frame, of the end of its last part: a capture must reach
// at least this far into its last frame.
constexpr std::size_t kLastPartEndInFrame = (kPartsPerFrame - 1) * kBlockLen + kPartOffset + kPartLen;

}  // namespace

std::array<std::uint8_t, 4> syndrome(std::uint16_t word) noexcept {
  return {parity_of(word & kS0Mask), parity_of(word & kS1Mask), parity_of(word & kS2Mask),
          parity_of(word & kS3Mask)};
}

std::uint8_t syndrome_index(std::uint16_t word) noexcept { return index_of(word); }

std::uint8_t global_parity(std::uint16_t word) noexcept { return parity_of(word); }

std::optional<std::uint8_t> syndrome_to_index(std::span<const std::uint8_t, 4> s) noexcept {
  // Values are summed unreduced: {2,0,0,0} gives 2 and bit 11, {1,1,1,1} gives 15; a sum of 0 or
  // above 15 gives none.
  const unsigned i = s[0] + 2U * s[1] + 4U * s[2] + 8U * s[3];
  if (i >= 1 && i <= 15) return kSyndromeTable[i];
  return std::nullopt;
}

std::optional<EccRecord> classify(std::uint16_t word, std::uint64_t offset_in_part,
                                  std::uint64_t byte_offset) noexcept {
  const std::uint8_t i = index_of(word);
  const std::uint8_t odd = parity_of(word);
  if (i == 0 && odd == 0) return std::nullopt;
  const std::uint8_t bit = kSyndromeTable[i];  // entry 0 holds 0
  // Only an odd overall parity flips the chosen bit; even parity with a nonzero syndrome keeps the
  // word as read, with corrected_flag 0.
  const std::uint16_t corrected =
      odd ? static_cast<std::uint16_t>(word ^ (1U << bit)) : word;
  return EccRecord{offset_in_part, byte_offset, word, corrected, bit, odd};
}

const std::array<PartRange, kMaxParts>& part_table() {
  static const std::array<PartRange, kMaxParts> table = [] {
    std::array<PartRange, kMaxParts> t{};
    for (std::size_t k = 0; k < kMaxParts; ++k) {
      // Numbered frame by frame: k = 17 is part 1 of frame 1, from 131140 + 8196 + 3 = 139339 to
      // 147531.
      const std::size_t start =
          (k / kPartsPerFrame) * kFrameLen + (k % kPartsPerFrame) * kBlockLen + kPartOffset;
      t[k] = PartRange{start, start + kPartLen};
    }
    return t;
  }();
  return table;
}

std::string InvalidLength::display_text() const {
  return fmt::format(
      "invalid lorim96 capture length: {} bytes (expected 2 bytes, or one to six frames of {} "
      "bytes whose last frame holds all its parts)",
      length, kFrameLen);
}

std::expected<std::size_t, InvalidLength> frame_count(std::size_t len) {
  if (len < 2) return std::unexpected(InvalidLength{len});
  // Rounds up past the 2-byte minimum: 2 bytes give 0 frames, 131135 to 131142 bytes give 1,
  // 131143 give 2.
  const std::size_t frames = (len - 2 + kFrameLen - 1) / kFrameLen;
  if (frames > kMaxFrames) return std::unexpected(InvalidLength{len});
  // The last frame must reach its last part's end, 131135 bytes in: 131134 bytes fail, and 131143
  // fail too since two frames need 262275.
  if (frames >= 1 && len < (frames - 1) * kFrameLen + kLastPartEndInFrame) {
    return std::unexpected(InvalidLength{len});
  }
  return frames;
}

std::vector<EccRecord> ecc_scan_part(std::span<const std::uint8_t> input, std::size_t k) {
  std::vector<EccRecord> records;
  const PartRange range = part_table().at(k);
  if (range.end > input.size()) return records;  // outside the contract; never read past
  const DirtyBitmap& bitmap = dirty_bitmap();
  const std::uint8_t* p = input.data() + range.start;
  // 4096 words; the even j becomes offset_in_part.
  for (std::size_t j = 0; j + 2 <= kPartLen; j += 2) {
    const auto w = static_cast<std::uint16_t>(p[j] | (p[j + 1] << 8));
    if (!bitmap.dirty(w)) [[likely]]
      continue;
    // The bitmap proved the word dirty, so classify has a record.
    records.push_back(*classify(w, j, range.start + j));
  }
  return records;
}

std::expected<std::vector<EccRecord>, InvalidLength> ecc_scan(
    std::span<const std::uint8_t> input) {
  const auto frames = frame_count(input.size());
  if (!frames) return std::unexpected(frames.error());
  const std::size_t parts = *frames * kPartsPerFrame;
  // One vector per part, so each worker writes only its own slots.
  std::vector<std::vector<EccRecord>> per_part(parts);
  (void)part_table();  // build the shared tables before the workers need them
  (void)dirty_bitmap();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts), [&](const auto& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) per_part[k] = ecc_scan_part(input, k);
  });
  std::size_t total = 0;
  for (const auto& v : per_part) total += v.size();
  std::vector<EccRecord> all;
  all.reserve(total);
  // Joining by part index keeps part order then word order whatever order the workers finished in.
  for (auto& v : per_part) all.insert(all.end(), v.begin(), v.end());
  return all;
}

std::expected<void, InvalidLength> ecc_correct_in_place(std::span<std::uint8_t> data) {
  auto records = ecc_scan(data);
  // A bad length returns before any byte is written.
  if (!records) return std::unexpected(records.error());
  for (const EccRecord& r : *records) {
    if (r.corrected_flag != 1) continue;
    // Stores the corrected word back little-endian at its low byte.
    data[r.byte_offset] = static_cast<std::uint8_t>(r.corrected & 0xFF);
    data[r.byte_offset + 1] = static_cast<std::uint8_t>(r.corrected >> 8);
  }
  return {};
}

}  // namespace vumiacq::ecc
