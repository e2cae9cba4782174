// The quelixv3s board: a varying number of channels and windows, inferred
// from the event length (big-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vumiacq/src/parsing/event.hpp"
#include "vumiacq/src/parsing/window_blocks.hpp"

namespace vumiacq::parsing {

struct Quelixv3sSettings : WindowBoardSettings {
  Quelixv3sSettings()
      : WindowBoardSettings{.n_channel_headers = 1,
                            .n_event_headers = 3,
                            .n_window_headers = 0,
                            .n_footer_words = 1,
                            .masks = {0, 0x03FF, 8, 0x00FF, 0x1FFF}} {}
  std::uint64_t n_window_footers = 0;
};

Quelixv3sSettings resolve_quelixv3s(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_quelixv3s(std::span<const std::uint8_t> event,
                                                    const Quelixv3sSettings& settings,
                                                    ParsedEvent& out);

}  // namespace vumiacq::parsing
