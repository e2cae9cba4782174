#include "vumiacq/src/parsing/vindelv1.hpp"

namespace vumiacq::parsing {

Vindelv1Settings resolve_vindelv1(const ParserParams& params) {
  Vindelv1Settings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_vindelv1(std::span<const std::uint8_t>, const Vindelv1Settings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
