#include "vumiacq/src/parsing/brisel.hpp"

namespace vumiacq::parsing {

BriselSettings resolve_brisel(const ParserParams& params) {
  BriselSettings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_brisel(std::span<const std::uint8_t>, const BriselSettings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
