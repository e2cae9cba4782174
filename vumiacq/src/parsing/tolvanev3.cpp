#include "vumiacq/src/parsing/tolvanev3.hpp"

#include "vumiacq/src/parsing/length_table.hpp"
#include "vumiacq/src/parsing/window_blocks.hpp"

namespace vumiacq::parsing {

Tolvanev3Settings resolve_tolvanev3(const ParserParams& params) {
  Tolvanev3Settings s;
  s.dims = dims_of(params);
  s.n_channel_headers = setting_u64(params, "n_channel_headers", 1);
  s.n_event_headers = setting_u64(params, "n_event_headers", 3);
  s.n_window_headers = setting_u64(params, "n_window_headers", 1);
  s.n_footer_words = setting_u64(params, "n_footer_words", 2);
  s.masks.n_last_bits = setting_u64(params, "n_last_bits", 1) % 16;
  s.masks.chanmask = setting_u16(params, "chanmask", 0x0C00);
  s.masks.chan_shift = setting_u16(params, "chan_shift", 10) % 16;
  s.masks.windmask = setting_u16(params, "windmask", 0x03FE);
  s.masks.datamask = setting_u16(params, "datamask", 0x1FFF);

  const auto block = ckd_add(s.n_channel_headers, s.dims.samples);
  // n_footer_words counts the unread trailing words plus one: 0 means nothing.
  if (!block || *block == 0 || s.n_footer_words == 0 || s.dims.channels > kMaxChannelEntries) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  s.block_words = *block;
  return s;
}

std::expected<void, ParseErrorKind> parse_tolvanev3(std::span<const std::uint8_t> event,
                                                    const Tolvanev3Settings& s, ParsedEvent& out) {
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);

  // Lengths 2 w (c b + 1) + 8.
  const std::uint64_t n = event.size();
  const std::uint64_t b = s.block_words;
  if (n < 8) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const bool several_allowed = n / 2 >= s.n_event_headers;
  auto fits = [&](std::uint64_t c) {
    // n >= 2 (n_event_headers + n_window_headers + c b), without overflow.
    auto need = ckd_add(s.n_event_headers, s.n_window_headers);
    if (need) need = ckd_add(*need, c * b);
    return need && n / 2 >= *need;
  };
  const auto layout =
      choose_layout((n - 8) / 2, b, 1, s.dims.channels, s.dims.windows, several_allowed, fits);
  if (!layout) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t c = layout->channels;

  // Body: after the event headers, before the last n_footer_words - 1 words.
  const std::uint64_t words = n / 2;
  const auto skipped = ckd_add(s.n_event_headers, s.n_footer_words - 1);
  if (!skipped || *skipped > words) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t body_words = words - *skipped;
  return read_window_blocks(event.data() + 2 * s.n_event_headers, {body_words, c, b, s.n_window_headers}, s.masks,
                            s.dims, out);
}

}  // namespace vumiacq::parsing
