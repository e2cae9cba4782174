// The content of an acquisition's `metadata.yml`.
//
// File format: one YAML document, a mapping with `params` and `registers`.
// `params` holds `model` (text), `channels`, `windows`, `samples` (unsigned
// integers) and any further keys, which go to Params::extra in text order.
// `registers` is a mapping of anything to anything. Other top-level keys are
// ignored. Duplicate keys, a second document, an empty text, quoted or
// negative counts, and anchors/aliases are refused.
//
// render_metadata writes block style, `params` then `registers`, the four
// named params first, integers in decimal, and quotes every string that a
// YAML 1.1 reader would take for another type, so both this reader and
// Python's yaml.safe_load read the file back to the same values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vumiacq/src/acquisition/yaml_value.hpp"

namespace vumiacq::acquisition {

struct Params {
  std::string model;
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  // Every other key of the `params` mapping, in the order of the text.
  YamlMapping extra;

  // The raw value of a further key; nullptr when absent.
  const YamlValue* get(std::string_view key) const { return find(extra, key); }

  // A parser setting: the value of a further key, looked through any tags,
  // when it is a non-negative integer. Absent keys, negative numbers,
  // floats, strings (also of digits), booleans, null, sequences and
  // mappings all give nullopt, so callers apply their default.
  std::optional<std::uint64_t> get_u64(std::string_view key) const;
  // Same rule; also nullopt for values above INT64_MAX.
  std::optional<std::int64_t> get_int(std::string_view key) const;
  std::uint64_t get_u64_or(std::string_view key, std::uint64_t fallback) const {
    return get_u64(key).value_or(fallback);
  }

  friend bool operator==(const Params&, const Params&) = default;
};

struct Metadata {
  Params params;
  YamlMapping registers;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Parses metadata text. The error is the reader's reason (for logs/tests;
// not meant for users).
std::expected<Metadata, std::string> parse_metadata(std::string_view text);

// Writes metadata as YAML text. Fails (with a reason) when the value cannot be
// written faithfully: duplicate keys, an extra key named like one of the four
// params, a string that is not valid UTF-8, an empty tag.
std::expected<std::string, std::string> render_metadata(const Metadata& metadata);

}  // namespace vumiacq::acquisition
