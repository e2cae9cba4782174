#include "vumiacq/src/parsing/quelixv3s.hpp"

#include "vumiacq/src/parsing/length_table.hpp"
#include "vumiacq/src/parsing/window_blocks.hpp"

namespace vumiacq::parsing {

Quelixv3sSettings resolve_quelixv3s(const ParserParams& params) {
  Quelixv3sSettings s;
  s.dims = dims_of(params);
  s.n_channel_headers = setting_u64(params, "n_channel_headers", 1);
  s.n_event_headers = setting_u64(params, "n_event_headers", 3);
  s.n_footer_words = setting_u64(params, "n_footer_words", 1);
  s.n_window_headers = setting_u64(params, "n_window_headers", 0);
  s.n_window_footers = setting_u64(params, "n_window_footers", 0);
  s.masks.n_last_bits = setting_u64(params, "n_last_bits", 0) % 16;
  s.masks.chanmask = setting_u16(params, "chanmask", 0x03FF);
  s.masks.chan_shift = setting_u16(params, "chan_shift", 8) % 16;
  s.masks.windmask = setting_u16(params, "windmask", 0x00FF);
  s.masks.datamask = setting_u16(params, "datamask", 0x1FFF);

  const auto block = ckd_add(s.n_channel_headers, s.dims.samples);
  const auto frame = ckd_add(s.n_event_headers, s.n_footer_words);
  if (!block || *block == 0 || !frame || s.dims.channels > kMaxChannelEntries) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  s.block_words = *block;
  return s;
}

std::expected<void, ParseErrorKind> parse_quelixv3s(std::span<const std::uint8_t> event,
                                                    const Quelixv3sSettings& s, ParsedEvent& out) {
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);

  // Lengths 2 (w (c b + n_window_footers) + n_event_headers + n_footer_words).
  const std::uint64_t n = event.size();
  const std::uint64_t words = n / 2;
  const std::uint64_t b = s.block_words;
  const std::uint64_t frame = s.n_event_headers + s.n_footer_words;  // checked when resolved
  if (words < frame) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const bool several_allowed = words >= s.n_event_headers;
  auto fits = [&](std::uint64_t c) {
    // n >= 2 (n_event_headers + c b + n_window_headers), without overflow.
    auto need = ckd_add(s.n_event_headers, c * b);
    if (need) need = ckd_add(*need, s.n_window_headers);
    return need && words >= *need;
  };
  const auto layout = choose_layout(words - frame, b, s.n_window_footers, s.dims.channels,
                                    s.dims.windows, several_allowed, fits);
  if (!layout) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t c = layout->channels;

  // Body: between the event headers and the last n_footer_words words.
  const std::uint64_t body_words = words - frame;
  return read_window_blocks(event.data() + 2 * s.n_event_headers, {body_words, c, b, s.n_window_headers}, s.masks,
                            s.dims, out);
}

}  // namespace vumiacq::parsing
