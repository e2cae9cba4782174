#include "vumiacq/src/parsing/quelixv3s.hpp"

namespace vumiacq::parsing {

Quelixv3sSettings resolve_quelixv3s(const ParserParams& params) {
  Quelixv3sSettings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_quelixv3s(std::span<const std::uint8_t>, const Quelixv3sSettings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
