#include "vumiacq/src/parsing/tolvanev3.hpp"

namespace vumiacq::parsing {

Tolvanev3Settings resolve_tolvanev3(const ParserParams& params) {
  Tolvanev3Settings s;
  s.dims = dims_of(params);
  return s;
}

std::expected<void, ParseErrorKind> parse_tolvanev3(std::span<const std::uint8_t>, const Tolvanev3Settings&,
                                             ParsedEvent&) {
  return std::unexpected(ParseErrorKind::Unknown);
}

}  // namespace vumiacq::parsing
