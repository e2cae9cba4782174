#include "vumiacq/src/parsing/quelixv3.hpp"

namespace vumiacq::parsing {

Quelixv3Settings resolve_quelixv3(const ParserParams& params) {
  Quelixv3Settings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_quelixv3(std::span<const std::uint8_t>, const Quelixv3Settings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
