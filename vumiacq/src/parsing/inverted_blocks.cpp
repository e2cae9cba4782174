/*
 * Reads the four inverted-block mask settings, passing the struct's defaults as fallbacks.
 */
#include "vumiacq/src/parsing/inverted_blocks.hpp"

namespace vumiacq::parsing {

InvertedBlockMasks resolve_inverted_block_masks(const ParserParams& params) {
  InvertedBlockMasks m;
  m.data_mask = setting_u16(params, "data_mask", m.data_mask);
  m.chanmask = setting_u16(params, "chanmask", m.chanmask);
  // Modulo 16 keeps channel()'s shift below the word width; 24 becomes 8.
  m.chan_shift = setting_u16(params, "chan_shift", m.chan_shift) % 16;
  m.windmask = setting_u16(params, "windmask", m.windmask);
  return m;
}

}  // namespace vumiacq::parsing
