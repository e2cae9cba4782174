// The tolvanev3 board: a varying number of channels and windows, inferred
// from the event length (big-endian words).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vumiacq/src/parsing/event.hpp"
#include "vumiacq/src/parsing/window_blocks.hpp"

namespace vumiacq::parsing {

struct Tolvanev3Settings : WindowBoardSettings {
  Tolvanev3Settings()
      : WindowBoardSettings{.n_channel_headers = 1,
                            .n_event_headers = 3,
                            .n_window_headers = 1,
                            .n_footer_words = 2,
                            .masks = {1, 0x0C00, 10, 0x03FE, 0x1FFF}} {}
};

Tolvanev3Settings resolve_tolvanev3(const ParserParams& params);

std::expected<void, ParseErrorKind> parse_tolvanev3(std::span<const std::uint8_t> event,
                                                    const Tolvanev3Settings& settings,
                                                    ParsedEvent& out);

}  // namespace vumiacq::parsing
