// Reading YAML text: one document as a tree whose scalars keep their text
// and tag (so a caller can tell `5` from `"5"` or read any scalar as text),
// and the resolution of such a node to a YamlValue.
//
// Plain scalars resolve as YAML 1.2 core schema words (null, booleans,
// decimal/0x/0o/0b integers without leading zeros, floats with a dot or an
// exponent), everything else is text; the standard tags convert, and must
// fit; other tags wrap their content in a YamlTagged.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vumiacq/src/acquisition/yaml_value.hpp"

namespace vumiacq::acquisition {

// What the resolution (and a reader of the tree) throws; its text is the reason.
struct YamlReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The document as the YAML reader gave it, before types are resolved: a
// scalar keeps its text and tag so that `model` can be read as text and
// counts can refuse quoted numbers.
struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Mapping } kind = Kind::Null;
  std::string tag;   // "?" plain, "!" quoted, otherwise the explicit tag
  std::string text;  // scalars; for a plain null the word written ("" when empty)
  std::vector<YamlNode> items;                         // sequences
  std::vector<std::pair<YamlNode, YamlNode>> entries;  // mappings
};

// The single document of `text` (after an optional byte-order mark). Fails
// with the reason: no document, more than one, anchors or aliases, or the
// YAML reader's own message.
std::expected<YamlNode, std::string> read_yaml_document(std::string_view text);

// The value of a node. Throws YamlReadFailure for duplicate keys in a
// mapping, an integer beyond 64 bits, or a standard tag whose text does not
// fit it.
YamlValue to_value(const YamlNode& n);
// The entries of a mapping node, each resolved; same failures.
YamlMapping to_mapping(const YamlNode& n);

// True for a collection tag that adds nothing: none, "?", "!" or the core tag
// "tag:yaml.org,2002:<core>".
bool is_plain_collection_tag(const std::string& tag, std::string_view core);

}  // namespace vumiacq::acquisition
