// The tolvanev3 board: a varying number of channels and windows, inferred
// from the event length (big-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"
#include "vumiacq/src/parsing/window_blocks.hpp"

namespace vumiacq::parsing {

struct Tolvanev3Settings {
  Dims dims;
  std::uint64_t n_channel_headers = 1;
  std::uint64_t n_event_headers = 3;
  std::uint64_t n_window_headers = 1;
  std::uint64_t n_footer_words = 2;
  BlockMasks masks{1, 0x0C00, 10, 0x03FE, 0x1FFF};
  // Derived.
  std::uint64_t block_words = 0;  // b
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

Tolvanev3Settings resolve_tolvanev3(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_tolvanev3(std::span<const std::uint8_t> event,
                                                    const Tolvanev3Settings& settings,
                                                    ParsedEvent& out);

}  // namespace vumiacq::parsing
