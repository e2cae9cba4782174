/*
 * Adapts acquisition params for the parsers: the model and sizes are copied once, while each
 * lookup is a closure holding its own copy of the shared pointer and reading the params on every
 * call.
 */
#include "vumiacq/src/parsing/metadata_params.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vumiacq::parsing {

ParserParams parser_params(std::shared_ptr<const acquisition::Params> params) {
  ParserParams out;
  out.model = params->model;
  out.channels = params->channels;
  out.windows = params->windows;
  out.samples = params->samples;
  out.integer = [params](std::string_view key) { return params->get_u64(key); };
  out.text = [params](std::string_view key) -> std::optional<std::string> {
    const acquisition::YamlValue* value = params->get(key);
    if (value == nullptr) return std::nullopt;
    const std::string* text = value->untagged().as_string();
    if (text == nullptr) return std::nullopt;
    return *text;
  };
  return out;
}

}  // namespace vumiacq::parsing
