/*
 * Decodes the window-block boards that quelixv3s and tolvanev3 share. resolve_window_board fills
 * the shared settings from the parser parameters and derives the block size. read_window_board
 * takes a model's framing (q, extra, body_words) and lets choose_layout pick the channel count
 * from the event length. It then hands the body to read_window_blocks, which turns every whole
 * window into per-channel samples and labels and finishes with fill_times.
 */
#include "vumiacq/src/parsing/window_blocks.hpp"

#include "vumiacq/src/parsing/length_table.hpp"

namespace vumiacq::parsing {

void resolve_window_board(const ParserParams& params, WindowBoardSettings& s) {
  s.dims = dims_of(params);
  s.n_channel_headers = setting_u64(params, "n_channel_headers", s.n_channel_headers);
  s.n_event_headers = setting_u64(params, "n_event_headers", s.n_event_headers);
  s.n_window_headers = setting_u64(params, "n_window_headers", s.n_window_headers);
  s.n_footer_words = setting_u64(params, "n_footer_words", s.n_footer_words);
  BlockMasks& m = s.masks;
  // Shift amounts are reduced modulo 16, so shifting a 16-bit word never reaches its full width.
  m.n_last_bits = setting_u64(params, "n_last_bits", m.n_last_bits) % 16;
  m.chanmask = setting_u16(params, "chanmask", m.chanmask);
  m.chan_shift = setting_u16(params, "chan_shift", m.chan_shift) % 16;
  m.windmask = setting_u16(params, "windmask", m.windmask);
  m.datamask = setting_u16(params, "datamask", m.datamask);

  // b counts the channel headers plus the samples. Zero is refused because read_window_blocks
  // divides the window length by b.
  const auto block = ckd_add(s.n_channel_headers, s.dims.samples);
  if (!block || *block == 0 || s.dims.channels > kMaxChannelEntries) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return;
  }
  s.block_words = *block;
}

std::expected<void, ParseErrorKind> read_window_board(std::span<const std::uint8_t> event,
                                                      const WindowBoardSettings& s, std::uint64_t q,
                                                      std::uint64_t extra, std::uint64_t body_words,
                                                      ParsedEvent& out) {
  const std::uint64_t words = event.size() / 2;
  const std::uint64_t b = s.block_words;
  // An event too short for its own event headers is still offered to choose_layout, but with
  // several layouts not allowed.
  const bool several_allowed = words >= s.n_event_headers;
  auto fits = [&](std::uint64_t c) {
    // words >= n_event_headers + n_window_headers + c b, without overflow.
    auto need = ckd_add(s.n_event_headers, s.n_window_headers);
    if (need) need = ckd_add(*need, c * b);
    return need && words >= *need;
  };
  // choose_layout gets q, b, extra, the configured channel and window counts, the flag and the
  // fits test. Only the channel count of the layout it returns is used below; no layout means the
  // length fits none.
  const auto layout = choose_layout(q, b, extra, s.dims.channels, s.dims.windows, several_allowed, fits);
  if (!layout) return std::unexpected(ParseErrorKind::UnexpectedLength);
  return read_window_blocks(event.data() + 2 * s.n_event_headers,
                            {body_words, layout->channels, b, s.n_window_headers}, s.masks, s.dims, out);
}

std::expected<void, ParseErrorKind> read_window_blocks(const std::uint8_t* body, const WindowBlocks& shape,
                                                       const BlockMasks& masks, const Dims& dims,
                                                       ParsedEvent& out) {
  const std::uint64_t b = shape.block_words;
  const std::uint64_t blocks_words = shape.channels * b;
  const auto window = ckd_add(blocks_words, shape.window_headers);
  if (!window) return std::unexpected(ParseErrorKind::InvalidParameters);
  // The first window's blocks must be there to be checked.
  if (shape.body_words < blocks_words) return std::unexpected(ParseErrorKind::UnexpectedLength);
  // Example: c = 2, b = 5 (one header, four samples) and window_headers = 1 give J = 11. A 33-word
  // body then gives 3 windows, and J / b = 2 blocks are read from the start of each. Words past
  // the last whole window are ignored.
  const std::uint64_t J = *window;
  const std::uint64_t n_windows = shape.body_words / J;
  const std::uint64_t blocks_per_window = J / b;
  auto channel_of = [&](std::uint16_t header) -> std::uint16_t {
    return static_cast<std::uint16_t>((header & masks.chanmask) >> masks.chan_shift);
  };

  reset_event(out, dims.channels, false, false);
  // The first window's block headers are checked before any data is appended, so an unknown
  // channel fails with `out` only reset. The capacity reserved here is sized for every window.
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
      // With n_last_bits 1, chanmask 0x0C00, chan_shift 10 and windmask 0x03FE, a header 0x0C0A
      // goes to channel 3 with label 5. n_last_bits also shifts every sample after datamask is
      // applied.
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
