/*
 * Splits a lorim96 event into per-chip, per-channel blocks of inverted samples. resolve_lorim96
 * derives a block size B in words and a chip size C in bytes, and marks the settings invalid on a
 * zero or overflowing size. parse_lorim96 checks the length against whole chips plus event
 * footers. It then walks every block twice through for_each_block: once to check channels and
 * count what each receives, and once to append into lists reserved at their final size.
 */
#include "vumiacq/src/parsing/lorim96.hpp"

#include <array>

namespace vumiacq::parsing {

namespace {
constexpr std::size_t kLorimChannels = 96;
}

Lorim96Settings resolve_lorim96(const ParserParams& params) {
  Lorim96Settings s;
  s.dims = dims_of(params);
  s.num_chips = setting_u64(params, "num_chips", 6);
  s.n_chip_headers = setting_u64(params, "n_chip_headers", 1);
  s.n_chip_footers = setting_u64(params, "n_chip_footers", 3);
  s.n_window_headers = setting_u64(params, "n_window_headers", 1);
  s.n_window_footers = setting_u64(params, "n_window_footers", 1);
  s.n_event_footers = setting_u64(params, "n_event_footers", 2);
  s.masks = resolve_inverted_block_masks(params);

  // Checked first because channels_per_chip divides by it.
  if (s.num_chips == 0) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  // Integer division, e.g. 96 channels over 6 chips gives 16.
  s.channels_per_chip = s.dims.channels / s.num_chips;
  // B = headers + footers + windows * samples; C = chip headers + footers + 2 * cpc * B.
  std::optional<std::uint64_t> block;
  if (auto ws = ckd_mul(s.dims.windows, s.dims.samples)) {
    if (auto hf = ckd_add(s.n_window_headers, s.n_window_footers)) block = ckd_add(*hf, *ws);
  }
  std::optional<std::uint64_t> chip;
  if (block) {
    if (auto blocks = ckd_mul(s.channels_per_chip, *block)) {
      if (auto bytes = ckd_mul(*blocks, 2)) {
        if (auto hf = ckd_add(s.n_chip_headers, s.n_chip_footers)) chip = ckd_add(*hf, *bytes);
      }
    }
  }
  // A zero B would stall the block walk and a zero C would divide by zero in the length check.
  // Example: windows 4, samples 32 and the default counts give B = 130 words and, at 16 channels
  // per chip, C = 4 + 2 * 16 * 130 = 4164 bytes.
  if (!block || !chip || *block == 0 || *chip == 0) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  s.block_words = *block;
  s.chip_bytes = *chip;
  return s;
}

std::expected<void, ParseErrorKind> parse_lorim96(std::span<const std::uint8_t> event,
                                                  const Lorim96Settings& s, ParsedEvent& out) {
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);
  if (event.size() < s.n_event_footers) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::size_t span = event.size() - s.n_event_footers;
  // Six such chips make a valid event of 6 * 4164 + 2 = 24986 bytes.
  if (span % s.chip_bytes != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);

  const std::uint8_t* bytes = event.data();
  const std::size_t chips = span / s.chip_bytes;
  const std::size_t word_begin = s.n_chip_headers;  // within a chip, in bytes
  // C >= headers + footers, so the word region of a chip is never reversed.
  const std::size_t word_bytes = s.chip_bytes - s.n_chip_headers - s.n_chip_footers;
  // By how C was built this is exactly channels_per_chip * B, so each chip holds whole blocks.
  const std::size_t chip_words = word_bytes / 2;
  const std::uint16_t labels_per_block =
      static_cast<std::uint16_t>(s.dims.windows);  // W, modulo 65536

  auto block_samples = [&](std::size_t block_len) -> std::size_t {
    const std::uint64_t skip = s.n_window_headers + s.n_window_footers;  // <= B, no overflow
    return block_len > skip ? block_len - skip : 0;
  };
  // These counts only size the reservation; a block whose first label plus W passes 65535, or a
  // zero W, counts none.
  auto block_labels = [&](std::uint16_t header) -> std::size_t {
    const std::uint32_t j = header & s.masks.windmask;
    return (labels_per_block == 0 || j + labels_per_block > 65535u) ? 0 : labels_per_block;
  };
  // Calls visit(words, b, len, header, channel) for every block of every
  // chip in event order (the block's words are words[b, b + len)); stops at
  // the first visit that returns false, and returns false then.
  auto for_each_block = [&](auto&& visit) {
    for (std::size_t c = 0; c < chips; ++c) {
      const std::uint8_t* chip = bytes + c * s.chip_bytes;
      const std::uint8_t* words = chip + word_begin;
      // The chip byte's low six bits pick the chip: 0x02 at 16 channels per chip moves header
      // channel 5 to channel 37.
      const std::uint64_t chip_offset = static_cast<std::uint64_t>(chip[0] & 0x3F) * s.channels_per_chip;
      for (std::size_t b = 0; b < chip_words; b += s.block_words) {
        const std::size_t len = std::min<std::uint64_t>(s.block_words, chip_words - b);
        const std::uint16_t header = le_word(words, b);
        const auto channel = static_cast<std::uint16_t>(s.masks.channel(header) + chip_offset);
        if (!visit(words, b, len, header, channel)) return false;
      }
    }
    return true;
  };

  // First pass over the block headers: check channels and count what each
  // channel receives, so every list is allocated once at its final size.
  std::array<std::size_t, kLorimChannels> n_samples{};
  std::array<std::size_t, kLorimChannels> n_labels{};
  const bool channels_valid = for_each_block(
      [&](const std::uint8_t*, std::size_t, std::size_t len, std::uint16_t header, std::uint16_t channel) {
        // Checks the sum after the uint16 cast, so a wrapped channel is judged as it will be
        // indexed.
        if (channel >= kLorimChannels) return false;
        n_samples[channel] += block_samples(len);
        n_labels[channel] += block_labels(header);
        return true;
      });
  if (!channels_valid) return std::unexpected(ParseErrorKind::InvalidChannel);

  // With no samples, blocks are just header and footer words, yet each may claim up to 65535
  // labels, so the event length no longer bounds the label count.
  if (s.dims.samples == 0 || s.dims.windows == 0) {
    std::uint64_t labels = 0;
    for (auto n : n_labels) labels += n;  // at most 65535 per block, no overflow
    if (labels > kMaxLabelsWithoutSamples)
      return std::unexpected(ParseErrorKind::InvalidParameters);
  }

  reset_event(out, kLorimChannels, false, true);
  for (std::size_t ch = 0; ch < kLorimChannels; ++ch) {
    out.data[ch].reserve(n_samples[ch]);
    out.window_labels[ch].reserve(n_labels[ch]);
    if (ch < s.dims.channels) out.time[ch].reserve(n_labels[ch] * s.dims.samples);
  }

  // This pass cannot fail because every channel was checked in the first, so its result is
  // ignored.
  for_each_block([&](const std::uint8_t* words, std::size_t b, std::size_t len, std::uint16_t header,
                     std::uint16_t channel) {
    // Samples start after the window header words.
    append_inverted_block(out, channel, header, words, b + s.n_window_headers, block_samples(len),
                          s.dims.windows, s.masks);
    return true;
  });
  return fill_times(out, s.dims);
}

}  // namespace vumiacq::parsing
