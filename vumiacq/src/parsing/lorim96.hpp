// The lorim96 board: 96 channels on several chips, one block of inverted
// samples per channel holding all its windows (little-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"
#include "vumiacq/src/parsing/inverted_blocks.hpp"

namespace vumiacq::parsing {

struct Lorim96Settings {
  Dims dims;
  std::uint64_t num_chips = 6;
  std::uint64_t n_chip_headers = 1;    // bytes
  std::uint64_t n_chip_footers = 3;    // bytes
  std::uint64_t n_window_headers = 1;  // words
  std::uint64_t n_window_footers = 1;  // words
  std::uint64_t n_event_footers = 2;   // bytes
  InvertedBlockMasks masks;
  // Derived.
  std::uint64_t channels_per_chip = 0;
  std::uint64_t block_words = 0;  // B
  std::uint64_t chip_bytes = 0;   // C
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

Lorim96Settings resolve_lorim96(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_lorim96(std::span<const std::uint8_t> event,
                                                  const Lorim96Settings& settings,
                                                  ParsedEvent& out);

}  // namespace vumiacq::parsing
