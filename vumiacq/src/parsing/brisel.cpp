/*
 * Reads Brisel events, which are runs of big-endian 16-bit words. resolve_brisel turns the params
 * into BriselSettings with defaults and derived sizes, or marks them invalid. parse_brisel splits
 * the words at each chip stop word into chip segments. A segment has n_chip_headers words, whose
 * first word names the chip in its top four bits, followed by blocks of n_window_headers + samples
 * words; each block's first header word carries the channel and the window label. Data words are
 * masked and appended per channel, and fill_times then builds the time axis from the labels.
 */
#include "vumiacq/src/parsing/brisel.hpp"

namespace vumiacq::parsing {

BriselSettings resolve_brisel(const ParserParams& params) {
  BriselSettings s;
  s.dims = dims_of(params);
  s.num_chips = setting_u64(params, "num_chips", 2);
  s.n_chip_headers = setting_u64(params, "n_chip_headers", 3);
  s.n_window_headers = setting_u64(params, "n_window_headers", 1);
  s.databitmask = setting_u16(params, "databitmask", 0x0FFF);
  s.chanmask = setting_u16(params, "chanmask", 0x0300);
  s.chan_shift = setting_u16(params, "chan_shift", 8) % 16;
  s.windmask = setting_u16(params, "windmask", 0x00FF);
  s.chip_stop_word = setting_u16(params, "chip_stop_word", 0xFFFF);

  // Zero chips would divide by zero below, and a zero or overflowing block size would break the
  // modulo and the block step in parse_segment.
  const auto block = ckd_add(s.n_window_headers, s.dims.samples);
  if (s.num_chips == 0 || !block || *block == 0 || s.dims.channels > kMaxChannelEntries) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  s.block_words = *block;
  // Integer division: 8 channels on 2 chips give 4 per chip, so chip 1 with channel field 2 maps
  // to channel 6.
  s.channels_per_chip = s.dims.channels / s.num_chips;
  return s;
}

namespace {

// One chip segment: words [begin, end) of the event.
std::expected<void, ParseErrorKind> parse_segment(const std::uint8_t* bytes, std::size_t begin,
                                                  std::size_t end, const BriselSettings& s,
                                                  ParsedEvent& out) {
  const std::size_t words = end - begin;
  // Example with the defaults and samples 4: block_words is 5, so a segment of 3 + 10 words holds
  // two blocks, while 3 + 7 words is rejected.
  if (words < s.n_chip_headers) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::size_t body = words - s.n_chip_headers;
  if (body % s.block_words != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  // A segment without blocks adds nothing; it may even lack the word that
  // names the chip (no chip headers).
  if (body == 0) return {};

  const std::uint64_t chip = be_word(bytes, begin) >> 12;
  const std::uint64_t base = chip * s.channels_per_chip;  // chip < 16, channels capped
  const std::uint64_t samples = s.dims.samples;
  for (std::size_t block = begin + s.n_chip_headers; block < end; block += s.block_words) {
    const std::uint16_t header = be_word(bytes, block);
    const std::uint64_t channel =
        static_cast<std::uint64_t>((header & s.chanmask) >> s.chan_shift) + base;
    // Checked against dims.channels, the size reset_event gave the lists, before any list is
    // indexed.
    if (channel >= s.dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
    out.window_labels[channel].push_back(static_cast<std::uint16_t>(header & s.windmask));
    auto& data = out.data[channel];
    const std::size_t at = data.size();
    // Each block appends exactly samples values, so a channel's data holds samples values per
    // label, the layout fill_times and the CSV writer expect.
    data.resize(at + samples);
    float* dst = data.data() + at;
    const std::size_t first = block + s.n_window_headers;
    for (std::size_t k = 0; k < samples; ++k) {
      dst[k] = static_cast<float>(be_word(bytes, first + k) & s.databitmask);
    }
  }
  return {};
}

}  // namespace

std::expected<void, ParseErrorKind> parse_brisel(std::span<const std::uint8_t> event,
                                                 const BriselSettings& s, ParsedEvent& out) {
  // Checks run in this order: an empty event is MissingData and an odd byte count is
  // UnexpectedLength, even when the settings are invalid.
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);

  reset_event(out, s.dims.channels, false, false);
  const std::uint8_t* bytes = event.data();
  // The last word (normally the stop word of the last chip) is never read.
  const std::size_t words = event.size() / 2 - 1;
  std::size_t begin = 0;
  // Example: 20 bytes leave words 0 to 8 to scan. A stop word at 4 closes segment [0, 4), and [5,
  // 9) is parsed after the loop. Consecutive stop words make empty segments, which pass only when
  // n_chip_headers is 0.
  for (std::size_t i = 0; i < words; ++i) {
    if (be_word(bytes, i) == s.chip_stop_word) {
      if (auto r = parse_segment(bytes, begin, i, s, out); !r) return r;
      begin = i + 1;
    }
  }
  if (auto r = parse_segment(bytes, begin, words, s, out); !r) return r;
  return fill_times(out, s.dims);
}

}  // namespace vumiacq::parsing
