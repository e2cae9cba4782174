#include "vumiacq/src/parsing/inverted_blocks.hpp"

namespace vumiacq::parsing {

InvertedBlockMasks resolve_inverted_block_masks(const ParserParams& params) {
  InvertedBlockMasks m;
  m.data_mask = setting_u16(params, "data_mask", m.data_mask);
  m.chanmask = setting_u16(params, "chanmask", m.chanmask);
  m.chan_shift = setting_u16(params, "chan_shift", m.chan_shift) % 16;
  m.windmask = setting_u16(params, "windmask", m.windmask);
  return m;
}

void append_inverted_block(ParsedEvent& out, std::uint16_t channel, std::uint16_t header,
                           const std::uint8_t* words, std::size_t first, std::size_t n,
                           std::uint64_t windows, const InvertedBlockMasks& masks) {
  auto& data = out.data[channel];
  const std::size_t at = data.size();
  data.resize(at + n);
  float* dst = data.data() + at;
  for (std::size_t k = 0; k < n; ++k) {
    dst[k] = static_cast<float>(static_cast<std::uint16_t>(~le_word(words, first + k)) & masks.data_mask);
  }
  append_wrapped_labels(out.window_labels[channel], header & masks.windmask, windows);
}

}  // namespace vumiacq::parsing
