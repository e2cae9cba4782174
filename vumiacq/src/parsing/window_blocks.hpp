// What the quelixv3s and tolvanev3 boards share: their settings, and the
// event body of windows of c b + window_headers words, each beginning with c
// blocks of b words (one header word, then b - 1 samples); the first window's
// block headers name the channels present. Big-endian words. The two differ
// only in their defaults and in how the body is framed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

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

// The settings of a window-block board. Each model's settings type derives
// from this and gives its defaults.
struct WindowBoardSettings {
  Dims dims;
  std::uint64_t n_channel_headers = 0;
  std::uint64_t n_event_headers = 0;
  std::uint64_t n_window_headers = 0;
  std::uint64_t n_footer_words = 0;
  BlockMasks masks;
  // Derived.
  std::uint64_t block_words = 0;  // b
  // Set when the settings cannot be used; every parse then fails with it
  // once the event has passed the model's basic length checks.
  std::optional<ParseErrorKind> invalid;
};

// Reads the settings above from `params`, the values already in `s` being
// the defaults, and derives block_words. Sets `invalid` when a block's size
// is zero or overflows, or there are more channels than kMaxChannelEntries;
// the model then adds its own checks.
void resolve_window_board(const ParserParams& params, WindowBoardSettings& s);

// Reads an event whose length, as q = w (c b + extra) words, gives the
// channel count c (see choose_layout; an event of several candidates must
// hold its event headers, and the chosen c its first window's headers and
// blocks), and whose window blocks are the `body_words` words after the
// event headers. UnexpectedLength when no layout fits, else as
// read_window_blocks. Requires body_words + n_event_headers within the event.
std::expected<void, ParseErrorKind> read_window_board(std::span<const std::uint8_t> event,
                                                      const WindowBoardSettings& s, std::uint64_t q,
                                                      std::uint64_t extra, std::uint64_t body_words,
                                                      ParsedEvent& out);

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
