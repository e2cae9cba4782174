#include "vumiacq/src/parsing/pexa16.hpp"

namespace vumiacq::parsing {

Pexa16Settings resolve_pexa16(const ParserParams& params) {
  Pexa16Settings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_pexa16(std::span<const std::uint8_t>, const Pexa16Settings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
