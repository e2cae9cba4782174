#include "vumiacq/src/parsing/quelixv3s.hpp"

namespace vumiacq::parsing {

Quelixv3sSettings resolve_quelixv3s(const ParserParams& params) {
  Quelixv3sSettings s;
  resolve_window_board(params, s);
  s.n_window_footers = setting_u64(params, "n_window_footers", s.n_window_footers);
  if (!ckd_add(s.n_event_headers, s.n_footer_words)) s.invalid = ParseErrorKind::InvalidParameters;
  return s;
}

std::expected<void, ParseErrorKind> parse_quelixv3s(std::span<const std::uint8_t> event,
                                                    const Quelixv3sSettings& s, ParsedEvent& out) {
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);

  // Lengths 2 (w (c b + n_window_footers) + n_event_headers + n_footer_words);
  // the body lies between the event headers and the last n_footer_words words.
  const std::uint64_t words = event.size() / 2;
  const std::uint64_t frame = s.n_event_headers + s.n_footer_words;  // checked when resolved
  if (words < frame) return std::unexpected(ParseErrorKind::UnexpectedLength);
  return read_window_board(event, s, words - frame, s.n_window_footers, words - frame, out);
}

}  // namespace vumiacq::parsing
