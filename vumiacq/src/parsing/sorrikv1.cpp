#include "vumiacq/src/parsing/sorrikv1.hpp"

namespace vumiacq::parsing {

Sorrikv1Settings resolve_sorrikv1(const ParserParams& params) {
  Sorrikv1Settings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_sorrikv1(std::span<const std::uint8_t>, const Sorrikv1Settings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
