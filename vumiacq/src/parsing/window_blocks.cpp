#include "vumiacq/src/parsing/window_blocks.hpp"

namespace vumiacq::parsing {

std::expected<void, ParseErrorKind> read_window_blocks(const std::uint8_t* body, const WindowBlocks& shape,
                                                       const BlockMasks& masks, const Dims& dims,
                                                       ParsedEvent& out) {
  const std::uint64_t b = shape.block_words;
  const std::uint64_t blocks_words = shape.channels * b;
  const auto window = ckd_add(blocks_words, shape.window_headers);
  if (!window) return std::unexpected(ParseErrorKind::InvalidParameters);
  // The first window's blocks must be there to be checked.
  if (shape.body_words < blocks_words) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t J = *window;
  const std::uint64_t n_windows = shape.body_words / J;
  const std::uint64_t blocks_per_window = J / b;
  auto channel_of = [&](std::uint16_t header) -> std::uint16_t {
    return static_cast<std::uint16_t>((header & masks.chanmask) >> masks.chan_shift);
  };

  reset_event(out, dims.channels, false, false);
  for (std::uint64_t k = 0; k < shape.channels; ++k) {
    const std::uint16_t channel = channel_of(be_word(body, k * b));
    if (channel >= dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
    out.data[channel].reserve(n_windows * (b - 1));
    out.window_labels[channel].reserve(n_windows);
  }

  const std::uint64_t samples_per_block = b - 1;
  for (std::uint64_t w = 0; w < n_windows; ++w) {
    const std::uint8_t* window_bytes = body + 2 * w * J;
    for (std::uint64_t k = 0; k < blocks_per_window; ++k) {
      const std::uint8_t* block = window_bytes + 2 * k * b;
      const std::uint16_t header = be_word(block, 0);
      const std::uint16_t channel = channel_of(header);
      if (channel >= dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
      out.window_labels[channel].push_back(
          static_cast<std::uint16_t>((header & masks.windmask) >> masks.n_last_bits));
      auto& data = out.data[channel];
      const std::size_t at = data.size();
      data.resize(at + samples_per_block);
      float* dst = data.data() + at;
      for (std::uint64_t i = 0; i < samples_per_block; ++i) {
        dst[i] = static_cast<float>((be_word(block, 1 + i) & masks.datamask) >> masks.n_last_bits);
      }
    }
  }
  return fill_times(out, dims);
}

}  // namespace vumiacq::parsing
