// The pexa16 board: one chip, one block of inverted samples per channel
// (little-endian words from byte 1).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"
#include "vumiacq/src/parsing/inverted_blocks.hpp"

namespace vumiacq::parsing {

struct Pexa16Settings {
  Dims dims;
  std::uint64_t n_chip_headers = 1;  // bytes
  std::uint64_t n_chip_footers = 2;  // bytes
  std::uint64_t n_window_headers = 1;
  std::uint64_t n_window_footers = 1;
  InvertedBlockMasks masks;
  // Derived.
  std::uint64_t block_words = 0;     // B
  std::uint64_t expected_bytes = 0;  // E
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

Pexa16Settings resolve_pexa16(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_pexa16(std::span<const std::uint8_t> event,
                                                 const Pexa16Settings& settings, ParsedEvent& out);

}  // namespace vumiacq::parsing
