// Writing YamlValues as YAML text in block style: strings plain only when
// every YAML 1.1 and 1.2 reader takes them as strings, else double-quoted
// with escapes; floats with a dot and a signed exponent; tags as written
// ("!!" for the standard ones); collections inside flow values as flow.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "vumiacq/src/acquisition/yaml_value.hpp"

namespace vumiacq::acquisition {

// Thrown when a value cannot be written faithfully; its text is the reason.
struct YamlWriteFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `s` as a scalar. Throws when it is not valid UTF-8.
std::string yaml_string_scalar(const std::string& s);

// Appends the entries of `m` as "key: value" lines indented by `indent`.
// Throws for duplicate keys, strings that are not UTF-8, empty or
// unwritable tags.
void write_block_mapping(std::string& out, const YamlMapping& m, std::size_t indent);

}  // namespace vumiacq::acquisition
