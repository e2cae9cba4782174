/*
 * Reads sorrik boards' events as a run of fixed-size packets, each holding event headers, a region
 * of window blocks and footer words. resolve_sorrikv1 works out the block size M and the packet
 * size P in bytes once, with every step checked for overflow. parse_sorrikv1 then walks the event
 * packet by packet. It appends each block's samples and label to the channel the block names, then
 * builds the time axis with fill_times.
 */
#include "vumiacq/src/parsing/sorrikv1.hpp"

namespace vumiacq::parsing {

Sorrikv1Settings resolve_sorrikv1(const ParserParams& params) {
  Sorrikv1Settings s;
  s.dims = dims_of(params);
  s.n_event_headers = setting_u64(params, "n_event_headers", 7);
  s.n_window_headers = setting_u64(params, "n_window_headers", 2);
  s.n_footer_words = setting_u64(params, "n_footer_words", 1);

  // M = 2 (g + J); P = 2 (K + 1 + 4 (g + J) + m).
  const auto gj = ckd_add(s.n_window_headers, s.dims.samples);
  std::optional<std::uint64_t> block, packet;
  if (gj) {
    block = ckd_mul(*gj, 2);
    if (auto four = ckd_mul(*gj, 4)) {
      if (auto k1 = ckd_add(s.n_event_headers, 1)) {
        if (auto sum = ckd_add(*k1, *four)) {
          if (auto words = ckd_add(*sum, s.n_footer_words)) packet = ckd_mul(*words, 2);
        }
      }
    }
  }
  // Blocks need room for their label and channel words.
  if (!block || !packet || *gj < 2 || s.dims.channels > kMaxChannelEntries) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  s.block_bytes = *block;
  s.packet_bytes = *packet;
  return s;
}

std::expected<void, ParseErrorKind> parse_sorrikv1(std::span<const std::uint8_t> event,
                                                   const Sorrikv1Settings& s, ParsedEvent& out) {
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);
  // An event shorter than one packet is refused before `out` is reset, so `out` keeps its previous
  // contents.
  if (event.size() < s.packet_bytes) return std::unexpected(ParseErrorKind::UnexpectedLength);

  reset_event(out, s.dims.channels, false, false);
  const std::uint64_t P = s.packet_bytes;
  const std::uint64_t M = s.block_bytes;
  const std::uint64_t J = s.dims.samples;
  const std::uint64_t region_begin = 2 * s.n_event_headers;  // P > 2K, no overflow
  // P >= 2 (K + 1 + 8) > 4, so the region end P - 4 is never negative.
  const std::uint64_t region_end = P - 4;
  // The event's last 4 bytes are never read (P > 4, so this cannot underflow).
  const std::size_t span = event.size() - 4;

  // With P = 98 and a 196-byte event, span is 192: packets start at 0 and 98, and the second is
  // cut to 94 bytes, which still reaches region_end.
  for (std::size_t start = 0; start < span; start += P) {
    const std::uint8_t* packet = event.data() + start;
    const std::size_t len = std::min<std::uint64_t>(P, span - start);
    if (len < region_end || region_end < region_begin) {
      return std::unexpected(ParseErrorKind::UnexpectedLength);
    }
    // The packet's first word times four is the channel base. Each block adds its second word to
    // it, so with a first word of 2 and an offset of 1 the block goes to channel 9.
    const std::uint64_t base = static_cast<std::uint64_t>(be_word(packet, 0)) * 4;
    // In the example the region runs from byte 14 to byte 94 and holds exactly four blocks of 20
    // bytes.
    for (std::uint64_t at = region_begin; at < region_end; at += M) {
      if (region_end - at < M) return std::unexpected(ParseErrorKind::UnexpectedLength);
      if (s.n_window_headers < 2) return std::unexpected(ParseErrorKind::UnexpectedLength);
      const std::uint8_t* block = packet + at;
      const std::uint64_t channel = base + be_word(block, 1);
      if (channel >= s.dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
      auto& data = out.data[channel];
      const std::size_t n = data.size();
      data.resize(n + J);
      float* dst = data.data() + n;
      for (std::uint64_t k = 0; k < J; ++k) dst[k] = static_cast<float>(be_word(block, 2 + k));
      out.window_labels[channel].push_back(be_word(block, 0));
    }
  }
  return fill_times(out, s.dims);
}

}  // namespace vumiacq::parsing
