#include "vumiacq/src/parsing/tolvanev3.hpp"

#include "vumiacq/src/parsing/length_table.hpp"

namespace vumiacq::parsing {

Tolvanev3Settings resolve_tolvanev3(const ParserParams& params) {
  Tolvanev3Settings s;
  s.dims = dims_of(params);
  s.n_channel_headers = setting_u64(params, "n_channel_headers", 1);
  s.n_event_headers = setting_u64(params, "n_event_headers", 3);
  s.n_window_headers = setting_u64(params, "n_window_headers", 1);
  s.n_footer_words = setting_u64(params, "n_footer_words", 2);
  s.n_last_bits = setting_u64(params, "n_last_bits", 1) % 16;
  s.chanmask = setting_u16(params, "chanmask", 0x0C00);
  s.chan_shift = setting_u16(params, "chan_shift", 10) % 16;
  s.windmask = setting_u16(params, "windmask", 0x03FE);
  s.datamask = setting_u16(params, "datamask", 0x1FFF);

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
  const std::uint64_t blocks_words = c * b;  // <= event words, no overflow
  const auto window = ckd_add(blocks_words, s.n_window_headers);
  if (!window) return std::unexpected(ParseErrorKind::InvalidParameters);
  // The first window's blocks must be there to be checked.
  if (body_words < blocks_words) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t J = *window;
  const std::uint64_t n_windows = body_words / J;
  const std::uint64_t blocks_per_window = J / b;
  const std::uint8_t* body = event.data() + 2 * s.n_event_headers;

  auto channel_of = [&](std::uint16_t header) -> std::uint16_t {
    return static_cast<std::uint16_t>((header & s.chanmask) >> s.chan_shift);
  };

  reset_event(out, s.dims.channels, false, false);
  for (std::uint64_t k = 0; k < c; ++k) {
    const std::uint16_t channel = channel_of(be_word(body, k * b));
    if (channel >= s.dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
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
      if (channel >= s.dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
      out.window_labels[channel].push_back(
          static_cast<std::uint16_t>((header & s.windmask) >> s.n_last_bits));
      auto& data = out.data[channel];
      const std::size_t at = data.size();
      data.resize(at + samples_per_block);
      float* dst = data.data() + at;
      for (std::uint64_t i = 0; i < samples_per_block; ++i) {
        dst[i] = static_cast<float>((be_word(block, 1 + i) & s.datamask) >> s.n_last_bits);
      }
    }
  }
  return fill_times(out, s.dims);
}

}  // namespace vumiacq::parsing
