#include "vumiacq/src/ecc/lorim96.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <bit>

namespace vumiacq::ecc {
namespace {

// Word bits XORed into each syndrome bit.
constexpr std::uint16_t S0_MASK = 0x055B;  // 0,1,3,4,6,8,10
constexpr std::uint16_t S1_MASK = 0x0A6D;  // 0,2,3,5,6,9,11
constexpr std::uint16_t S2_MASK = 0x138E;  // 1,2,3,7,8,9,12
constexpr std::uint16_t S3_MASK = 0x23F0;  // 4,5,6,7,8,9,13

constexpr std::uint8_t parity_of(unsigned v) noexcept {
  return static_cast<std::uint8_t>(std::popcount(v) & 1U);
}

constexpr std::uint8_t index_of(std::uint16_t w) noexcept {
  return static_cast<std::uint8_t>(parity_of(w & S0_MASK) | (parity_of(w & S1_MASK) << 1) |
                                   (parity_of(w & S2_MASK) << 2) |
                                   (parity_of(w & S3_MASK) << 3));
}

// One bit per 16-bit word: set when the word is not clean. 8 KiB, so the
// scan's common case is one L1 lookup per word.
struct DirtyBitmap {
  std::array<std::uint64_t, 65536 / 64> bits{};
  constexpr DirtyBitmap() {
    for (unsigned w = 0; w < 65536; ++w) {
      if (index_of(static_cast<std::uint16_t>(w)) != 0 || parity_of(w) != 0) {
        bits[w >> 6] |= std::uint64_t{1} << (w & 63);
      }
    }
  }
  bool dirty(std::uint16_t w) const noexcept { return (bits[w >> 6] >> (w & 63)) & 1U; }
};

const DirtyBitmap& dirty_bitmap() {
  static const DirtyBitmap table;
  return table;
}

// Offset, inside a frame, of the end of its last part: a capture must reach
// at least this far into its last frame.
constexpr std::size_t LAST_PART_END_IN_FRAME = (PARTS_PER_FRAME - 1) * BLOCK_LEN + PART_OFFSET + PART_LEN;

}  // namespace

std::array<std::uint8_t, 4> syndrome(std::uint16_t word) noexcept {
  return {parity_of(word & S0_MASK), parity_of(word & S1_MASK), parity_of(word & S2_MASK),
          parity_of(word & S3_MASK)};
}

std::uint8_t syndrome_index(std::uint16_t word) noexcept { return index_of(word); }

std::uint8_t global_parity(std::uint16_t word) noexcept { return parity_of(word); }

std::optional<std::uint8_t> syndrome_to_index(std::span<const std::uint8_t, 4> s) noexcept {
  const unsigned i = s[0] + 2U * s[1] + 4U * s[2] + 8U * s[3];
  if (i >= 1 && i <= 15) return SYNDROME_TABLE[i];
  return std::nullopt;
}

std::optional<EccRecord> classify(std::uint16_t word, std::uint64_t offset_in_part,
                                  std::uint64_t byte_offset) noexcept {
  const std::uint8_t i = index_of(word);
  const std::uint8_t odd = parity_of(word);
  if (i == 0 && odd == 0) return std::nullopt;
  const std::uint8_t bit = SYNDROME_TABLE[i];  // entry 0 holds 0
  const std::uint16_t corrected =
      odd ? static_cast<std::uint16_t>(word ^ (1U << bit)) : word;
  return EccRecord{offset_in_part, byte_offset, word, corrected, bit, odd};
}

const std::array<PartRange, MAX_PARTS>& part_table() {
  static const std::array<PartRange, MAX_PARTS> table = [] {
    std::array<PartRange, MAX_PARTS> t{};
    for (std::size_t k = 0; k < MAX_PARTS; ++k) {
      const std::size_t start =
          (k / PARTS_PER_FRAME) * FRAME_LEN + (k % PARTS_PER_FRAME) * BLOCK_LEN + PART_OFFSET;
      t[k] = PartRange{start, start + PART_LEN};
    }
    return t;
  }();
  return table;
}

std::string InvalidLength::display_text() const {
  return fmt::format(
      "invalid lorim96 capture length: {} bytes (expected 2 bytes, or one to six frames of {} "
      "bytes whose last frame holds all its parts)",
      length, FRAME_LEN);
}

std::expected<std::size_t, InvalidLength> frame_count(std::size_t len) {
  if (len < 2) return std::unexpected(InvalidLength{len});
  const std::size_t frames = (len - 2 + FRAME_LEN - 1) / FRAME_LEN;
  if (frames > MAX_FRAMES) return std::unexpected(InvalidLength{len});
  if (frames >= 1 && len < (frames - 1) * FRAME_LEN + LAST_PART_END_IN_FRAME) {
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
  for (std::size_t j = 0; j + 2 <= PART_LEN; j += 2) {
    const auto w = static_cast<std::uint16_t>(p[j] | (p[j + 1] << 8));
    if (!bitmap.dirty(w)) [[likely]]
      continue;
    records.push_back(*classify(w, j, range.start + j));
  }
  return records;
}

std::expected<std::vector<EccRecord>, InvalidLength> ecc_scan(
    std::span<const std::uint8_t> input) {
  const auto frames = frame_count(input.size());
  if (!frames) return std::unexpected(frames.error());
  const std::size_t parts = *frames * PARTS_PER_FRAME;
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
  for (auto& v : per_part) all.insert(all.end(), v.begin(), v.end());
  return all;
}

std::expected<void, InvalidLength> ecc_correct_in_place(std::span<std::uint8_t> data) {
  auto records = ecc_scan(data);
  if (!records) return std::unexpected(records.error());
  for (const EccRecord& r : *records) {
    if (r.corrected_flag != 1) continue;
    data[r.byte_offset] = static_cast<std::uint8_t>(r.corrected & 0xFF);
    data[r.byte_offset + 1] = static_cast<std::uint8_t>(r.corrected >> 8);
  }
  return {};
}

}  // namespace vumiacq::ecc
