#include "vumiacq/src/parsing/lorim96.hpp"

namespace vumiacq::parsing {

Lorim96Settings resolve_lorim96(const ParserParams& params) {
  Lorim96Settings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_lorim96(std::span<const std::uint8_t>, const Lorim96Settings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
