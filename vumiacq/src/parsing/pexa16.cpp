/*
 * Parses a pexa16 event of one exact length into per-channel blocks of inverted samples.
 * resolve_pexa16 derives the block size B in words and the exact event size E in bytes. It marks
 * the settings invalid on overflow, a zero B or too many channels. parse_pexa16 then walks the
 * blocks in order and takes each block's channel from its header word.
 */
#include "vumiacq/src/parsing/pexa16.hpp"

namespace vumiacq::parsing {

Pexa16Settings resolve_pexa16(const ParserParams& params) {
  Pexa16Settings s;
  s.dims = dims_of(params);
  s.n_chip_headers = setting_u64(params, "n_chip_headers", 1);
  s.n_chip_footers = setting_u64(params, "n_chip_footers", 2);
  s.n_window_headers = setting_u64(params, "n_window_headers", 1);
  s.n_window_footers = setting_u64(params, "n_window_footers", 1);
  s.masks = resolve_inverted_block_masks(params);

  // B = headers + windows * samples + footers; E = chip headers + footers + 2 channels B.
  std::optional<std::uint64_t> block, expected;
  if (auto ws = ckd_mul(s.dims.windows, s.dims.samples)) {
    if (auto h = ckd_add(s.n_window_headers, *ws)) block = ckd_add(*h, s.n_window_footers);
  }
  if (block) {
    if (auto blocks = ckd_mul(s.dims.channels, *block)) {
      if (auto bytes = ckd_mul(*blocks, 2)) {
        if (auto hf = ckd_add(s.n_chip_headers, s.n_chip_footers)) expected = ckd_add(*hf, *bytes);
      }
    }
  }
  // Example: 16 channels, windows 4 and samples 32 give B = 1 + 128 + 1 = 130 and E = 3 + 2 * 16 *
  // 130 = 4163 bytes.
  if (!block || *block == 0 || !expected || s.dims.channels > kMaxChannelEntries) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  s.block_words = *block;
  s.expected_bytes = *expected;
  return s;
}

std::expected<void, ParseErrorKind> parse_pexa16(std::span<const std::uint8_t> event,
                                                 const Pexa16Settings& s, ParsedEvent& out) {
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (s.invalid) return std::unexpected(*s.invalid);
  if (event.size() != s.expected_bytes) return std::unexpected(ParseErrorKind::UnexpectedLength);

  // Words start at byte 1 whatever the chip header size; an odd last byte is dropped.
  const std::uint8_t* words = event.data() + 1;
  // With those numbers (4163 - 1) / 2 = 2081 words make 16 blocks of 130; trailing words short of
  // a block are not read.
  const std::uint64_t n_words = (event.size() - 1) / 2;
  const std::uint64_t B = s.block_words;
  const std::uint64_t n_blocks = n_words / B;
  const std::uint64_t per_block = s.dims.windows * s.dims.samples;  // < B, checked when resolved

  // Without samples the event length no longer bounds the labels, so their total is capped.
  if (per_block == 0) {
    const auto labels = ckd_mul(n_blocks, static_cast<std::uint16_t>(s.dims.windows));
    if (!labels || *labels > kMaxLabelsWithoutSamples) {
      return std::unexpected(ParseErrorKind::InvalidParameters);
    }
  }

  reset_event(out, s.dims.channels, false, false);
  for (std::uint64_t k = 0; k < n_blocks; ++k) {
    const std::uint64_t block = k * B;
    const std::uint16_t header = le_word(words, block);
    const std::uint16_t channel = s.masks.channel(header);
    // A bad channel stops the walk with the earlier blocks already appended.
    if (channel >= s.dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
    append_inverted_block(out, channel, header, words, block + s.n_window_headers, per_block,
                          s.dims.windows, s.masks);
  }
  return fill_times(out, s.dims);
}

}  // namespace vumiacq::parsing
