// Quelixv3 and brisav2 boards: windows dealt round-robin to the active
// channels (big-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

struct Quelixv3Settings {
  Dims dims;
  std::uint64_t n_event_headers = 3;
  std::uint64_t n_window_headers = 1;
  std::uint64_t n_footers = 2;
  std::uint16_t n_last_bits = 1;  // already taken modulo 16
  std::uint16_t databitmask = 0x1FFF;
  std::uint16_t chanmask = 0x0600;
  std::uint16_t chan_shift = 9;  // already taken modulo 16
  std::uint16_t windmask = 0x01FE;
  // Derived.
  std::uint64_t window_words = 0;  // l = samples + n_window_headers
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

Quelixv3Settings resolve_quelixv3(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_quelixv3(std::span<const std::uint8_t> event,
                                                   const Quelixv3Settings& settings,
                                                   ParsedEvent& out);

}  // namespace vumiacq::parsing
