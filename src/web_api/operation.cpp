/*
 * Builds the derived parts of an OpenAPI operation record: the fallback summary, schema references
 * and the two request-body shapes.
 */
#include "src/web_api/operation.hpp"

#include <fmt/format.h>

namespace zederid_or::web_api::openapi {

std::string_view Operation::summary_text() const noexcept {
  if (!summary.empty()) return summary;
  std::string_view text = description;
  // find gives npos when there is no newline, and substr then keeps the whole description; e.g.
  // "Get info.\nMore" yields "Get info.".
  return text.substr(0, text.find('\n'));
}

Json component_ref(std::string_view component) {
  return Json{{"$ref", fmt::format("#/components/schemas/{}", component)}};
}

RequestBody json_body(std::string_view component) {
  return RequestBody{.description = {}, .content_type = "application/json", .schema = component_ref(component)};
}

RequestBody raw_body(std::string description) {
  return RequestBody{.description = std::move(description),
                     .content_type = "application/octet-stream",
                     .schema = Json{{"type", "string"}, {"format", "binary"}}};
}

}  // namespace zederid_or::web_api::openapi
