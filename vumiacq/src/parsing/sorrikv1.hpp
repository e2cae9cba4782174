// Sorrik / mora-c10-8 boards: fixed-size packets of four window blocks
// (big-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

struct Sorrikv1Settings {
  Dims dims;
  std::uint64_t n_event_headers = 7;   // K
  std::uint64_t n_window_headers = 2;  // g
  std::uint64_t n_footer_words = 1;    // m
  // Derived.
  std::uint64_t block_bytes = 0;   // M
  std::uint64_t packet_bytes = 0;  // P
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

Sorrikv1Settings resolve_sorrikv1(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_sorrikv1(std::span<const std::uint8_t> event,
                                                   const Sorrikv1Settings& settings,
                                                   ParsedEvent& out);

}  // namespace vumiacq::parsing
