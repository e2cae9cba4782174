// Brisel boards: chip segments closed by a stop word, one block per read window
// (big-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

struct BriselSettings {
  Dims dims;
  std::uint64_t num_chips = 2;
  std::uint64_t n_chip_headers = 3;
  std::uint64_t n_window_headers = 1;
  std::uint16_t databitmask = 0x0FFF;
  std::uint16_t chanmask = 0x0300;
  std::uint16_t chan_shift = 8;  // already taken modulo 16
  std::uint16_t windmask = 0x00FF;
  std::uint16_t chip_stop_word = 0xFFFF;
  // Derived.
  std::uint64_t channels_per_chip = 0;
  std::uint64_t block_words = 0;  // n_window_headers + samples
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

BriselSettings resolve_brisel(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_brisel(std::span<const std::uint8_t> event,
                                                 const BriselSettings& settings, ParsedEvent& out);

}  // namespace vumiacq::parsing
