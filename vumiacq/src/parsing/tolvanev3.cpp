#include "vumiacq/src/parsing/tolvanev3.hpp"

namespace vumiacq::parsing {

Tolvanev3Settings resolve_tolvanev3(const ParserParams& params) {
  Tolvanev3Settings s;
  resolve_window_board(params, s);
  // n_footer_words counts the unread trailing words plus one: 0 means nothing.
  if (s.n_footer_words == 0) s.invalid = ParseErrorKind::InvalidParameters;
  return s;
}

std::expected<void, ParseErrorKind> parse_tolvanev3(std::span<const std::uint8_t> event,
                                                    const Tolvanev3Settings& s, ParsedEvent& out) {
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);

  // Lengths 2 w (c b + 1) + 8; the body lies after the event headers, before
  // the last n_footer_words - 1 words.
  const std::uint64_t n = event.size();
  if (n < 8) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t words = n / 2;
  const auto skipped = ckd_add(s.n_event_headers, s.n_footer_words - 1);
  if (!skipped || *skipped > words) return std::unexpected(ParseErrorKind::UnexpectedLength);
  return read_window_board(event, s, (n - 8) / 2, 1, words - *skipped, out);
}

}  // namespace vumiacq::parsing
