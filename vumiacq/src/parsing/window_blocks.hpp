// The body the quelixv3s and tolvanev3 boards share: windows of
// c b + window_headers words, each beginning with c blocks of b words (one
// header word, then b - 1 samples); the first window's block headers name
// the channels present. Big-endian words.
#pragma once

#include <cstdint>
#include <expected>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

struct WindowBlocks {
  std::uint64_t body_words = 0;      // the words at `body`
  std::uint64_t channels = 0;        // c, with c b no more than the event's words
  std::uint64_t block_words = 0;     // b >= 1
  std::uint64_t window_headers = 0;  // words after the blocks of each window
};

// How a block header gives its channel and window label, and a word its sample.
struct BlockMasks {
  std::uint16_t n_last_bits = 0;  // already taken modulo 16
  std::uint16_t chanmask = 0;
  std::uint16_t chan_shift = 0;  // already taken modulo 16
  std::uint16_t windmask = 0;
  std::uint16_t datamask = 0;
};

// Resets `out` to dims.channels channels and appends every block of every
// whole window in the body: its samples to the channel's data, one label per
// block to its window labels, then the time axis (fill_times).
// InvalidParameters when a window's size overflows; UnexpectedLength when
// the body is shorter than the first window's blocks; InvalidChannel when a
// header names a channel >= dims.channels.
std::expected<void, ParseErrorKind> read_window_blocks(const std::uint8_t* body, const WindowBlocks& shape,
                                                       const BlockMasks& masks, const Dims& dims,
                                                       ParsedEvent& out);

}  // namespace vumiacq::parsing
