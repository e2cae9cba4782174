// Helpers shared by the event parsers: setting lookup with defaults, 16-bit
// word readers, checked size arithmetic, result set-up and the time axis.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

// Upper bound on the channel entries of a result. Header fields hold 16-bit
// channel numbers, so larger counts only make empty lists; refusing them keeps
// an absurd `channels` from allocating gigabytes per event.
inline constexpr std::uint64_t kMaxChannelEntries = 65536;

// Blocks that hold every window of a channel get one label per window even
// when there are no samples; without samples nothing ties the label count to
// the event size, so it is bounded here (labels of one event).
inline constexpr std::uint64_t kMaxLabelsWithoutSamples = 1u << 24;

// The counts every parser reads from the params.
struct Dims {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
};

Dims dims_of(const ParserParams& params) noexcept;

// A count or size setting: a non-negative integer, else `def`.
std::uint64_t setting_u64(const ParserParams& params, std::string_view key, std::uint64_t def);
// A mask, shift or label setting: the low 16 bits of setting_u64.
std::uint16_t setting_u16(const ParserParams& params, std::string_view key, std::uint16_t def);

// Checked arithmetic on sizes derived from settings: nullopt on overflow.
inline std::optional<std::uint64_t> ckd_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::uint64_t> ckd_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Word i of a byte run, big- or little-endian. The caller guarantees
// 2 * i + 1 < size.
inline std::uint16_t be_word(const std::uint8_t* bytes, std::size_t i) noexcept {
  return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
}
inline std::uint16_t le_word(const std::uint8_t* bytes, std::size_t i) noexcept {
  return static_cast<std::uint16_t>((bytes[2 * i + 1] << 8) | bytes[2 * i]);
}

// Resets `out` to `channels` empty entries in data, window_labels and time
// (keeping the lists' capacity), with timing and ecc_errors present or not.
void reset_event(ParsedEvent& out, std::size_t channels, bool with_timing, bool with_ecc);

// Appends the time axis to out.time from out.window_labels for channels
// 0 .. dims.channels - 1: per label, `samples` values d * samples + k
// (mod 65536), d being the label's distance from the channel's first label
// (a smaller label counts as wrapped by `windows`). MissingData when a
// channel entry is missing.
std::expected<void, ParseErrorKind> fill_times(ParsedEvent& out, const Dims& dims);

// Labels j mod W, (j + 1) mod W, ..., (j + W - 1) mod W with W = windows
// mod 65536 appended to `labels`; nothing when W is 0 or j + W > 65535.
void append_wrapped_labels(std::vector<std::uint16_t>& labels, std::uint16_t first,
                           std::uint64_t windows);

}  // namespace vumiacq::parsing
