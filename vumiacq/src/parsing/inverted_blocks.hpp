// What the lorim96 and pexa16 boards share: one block per channel holding
// all its windows, as a header word (channel and first window label) and
// the samples, stored inverted, in little-endian words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vumiacq/src/parsing/common.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

// How a block header gives its channel and label, and a word its sample.
struct InvertedBlockMasks {
  std::uint16_t data_mask = 0x03FF;
  std::uint16_t chanmask = 0xFF00;
  std::uint16_t chan_shift = 8;  // already taken modulo 16
  std::uint16_t windmask = 0x00FF;

  // The channel a header names (within its chip, for lorim96).
  std::uint16_t channel(std::uint16_t header) const noexcept {
    return static_cast<std::uint16_t>((header & chanmask) >> chan_shift);
  }
};

// The four settings above from `params`, with those defaults.
InvertedBlockMasks resolve_inverted_block_masks(const ParserParams& params);

// Appends one block to `channel` of `out`: the `n` samples from word `first`
// of `words`, each inverted and masked with data_mask, and the block's
// window labels from the header's label on (append_wrapped_labels over
// `windows`). The caller has checked the channel and the words. Inline:
// it is the inner loop of both parsers.
inline void append_inverted_block(ParsedEvent& out, std::uint16_t channel, std::uint16_t header,
                                  const std::uint8_t* words, std::size_t first, std::size_t n,
                                  std::uint64_t windows, const InvertedBlockMasks& masks) {
  auto& data = out.data[channel];
  const std::size_t at = data.size();
  data.resize(at + n);
  float* dst = data.data() + at;
  for (std::size_t k = 0; k < n; ++k) {
    dst[k] = static_cast<float>(static_cast<std::uint16_t>(~le_word(words, first + k)) &
                                masks.data_mask);
  }
  append_wrapped_labels(out.window_labels[channel], header & masks.windmask, windows);
}

}  // namespace vumiacq::parsing
