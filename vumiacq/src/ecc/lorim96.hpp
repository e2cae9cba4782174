// Error-correcting code of lorim96 data.
//
// Every 16-bit word (little-endian in the byte stream) carries a Hamming code
// over bits 0..13 (check bits 10..13) and an overall parity over all 16
// bits. A capture is one to six frames of 131,140 bytes; each frame holds 16
// blocks of 8,196 bytes whose protected part is the 8,192 bytes starting 3
// bytes into the block. The last 4 bytes of a frame belong to no block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vumiacq::ecc {

inline constexpr std::size_t kFrameLen = 131140;
inline constexpr std::size_t kBlockLen = 8196;
inline constexpr std::size_t kPartLen = 8192;
inline constexpr std::size_t kPartOffset = 3;
inline constexpr std::size_t kPartsPerFrame = 16;
inline constexpr std::size_t kMaxFrames = 6;
inline constexpr std::size_t kMaxParts = kPartsPerFrame * kMaxFrames;

// Bit position for syndrome indices 1..15 (entry 0 is unused and holds 0).
inline constexpr std::array<std::uint8_t, 16> kSyndromeTable = {0,  10, 11, 0, 12, 1, 2, 3,
                                                                 13, 4,  5,  6, 7,  8, 9, 15};

// One word that is not clean.
struct EccRecord {
  std::uint64_t offset_in_part;  // byte offset inside its part (even)
  std::uint64_t byte_offset;     // byte offset of the low byte in the input
  std::uint16_t word;            // as read
  std::uint16_t corrected;       // after correction; == word when none applies
  std::uint8_t bit;              // bit position chosen for the word
  std::uint8_t corrected_flag;   // 1: odd parity, bit flipped; 0: left as is

  friend bool operator==(const EccRecord&, const EccRecord&) = default;
};

// Byte range [start, end) of one protected part.
struct PartRange {
  std::size_t start;
  std::size_t end;
};

// The four syndrome bits s0..s3 of a word, each 0 or 1.
std::array<std::uint8_t, 4> syndrome(std::uint16_t word) noexcept;

// s0 + 2*s1 + 4*s2 + 8*s3.
std::uint8_t syndrome_index(std::uint16_t word) noexcept;

// XOR of all 16 bits.
std::uint8_t global_parity(std::uint16_t word) noexcept;

// Bit position for a syndrome given as four values taken as they are
// (not reduced to 0/1): index = s0 + 2*s1 + 4*s2 + 8*s3; none unless 1..15.
std::optional<std::uint8_t> syndrome_to_index(std::span<const std::uint8_t, 4> s) noexcept;

// Classifies one word read at `byte_offset` (offset_in_part is filled in by
// the caller's context). Empty for a clean word.
std::optional<EccRecord> classify(std::uint16_t word, std::uint64_t offset_in_part,
                                  std::uint64_t byte_offset) noexcept;

// The ranges of the 96 parts of six frames, built once on first use.
const std::array<PartRange, kMaxParts>& part_table();

// A capture whose length is not 2 and not within
// [(F-1)*kFrameLen + 131135, F*kFrameLen + 2] for F in 1..6.
struct InvalidLength {
  std::size_t length;
  std::string display_text() const;
};

// Number of frames F = ceil((len - 2) / kFrameLen) of a capture of valid
// length, or the length error.
std::expected<std::size_t, InvalidLength> frame_count(std::size_t len);

// Records of part k (k < 16 * frame_count(input)), in word order. The part
// must lie inside `input`.
std::vector<EccRecord> ecc_scan_part(std::span<const std::uint8_t> input, std::size_t k);

// Records of all parts of a capture, in part order then word order. Parts are
// scanned in parallel.
std::expected<std::vector<EccRecord>, InvalidLength> ecc_scan(
    std::span<const std::uint8_t> input);

// Applies every correction with corrected_flag 1 to `data` in place.
// Returns the length error and leaves `data` unchanged for a bad length.
std::expected<void, InvalidLength> ecc_correct_in_place(std::span<std::uint8_t> data);

}  // namespace vumiacq::ecc
