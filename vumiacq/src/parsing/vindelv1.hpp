// Vindel evaluation boards: packets closed by a stop word, one window of one
// channel with a timestamp per packet (big-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

struct Vindelv1Settings {
  Dims dims;
  std::uint64_t packet_words = 37;  // the stop word included
  std::uint64_t headers = 4;
  std::uint16_t chanmask = 0x003F;
  std::uint16_t abs_wind_mask = 0x003F;
  std::uint16_t timing_mask = 0x0FFF;
  std::uint16_t timing_shift = 12;  // already taken modulo 32
  std::uint16_t stop_word = 0xFA5A;
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

Vindelv1Settings resolve_vindelv1(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_vindelv1(std::span<const std::uint8_t> event,
                                                   const Vindelv1Settings& settings,
                                                   ParsedEvent& out);

}  // namespace vumiacq::parsing
