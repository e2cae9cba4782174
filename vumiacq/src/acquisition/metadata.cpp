/*
 * Reads metadata.yml text into Metadata and writes it back. Parsing turns the text into a node
 * tree, picks out `params` and `registers` at the top, and within `params` takes four named fields
 * and keeps every other entry, in order, in `extra`. Shape errors are thrown as YamlReadFailure
 * and turned into an error string by parse_metadata. Rendering writes the named fields first, then
 * `extra`, then `registers`. It refuses an `extra` key that would repeat a named field.
 */
#include "vumiacq/src/acquisition/metadata.hpp"

#include <limits>

#include <fmt/format.h>

#include "vumiacq/src/acquisition/yaml_reader.hpp"
#include "vumiacq/src/acquisition/yaml_writer.hpp"

namespace vumiacq::acquisition {

// ---------------------------------------------------------------------------
// Params

std::optional<std::uint64_t> Params::get_u64(std::string_view key) const {
  // A missing key gives nullopt, as does a value with no unsigned conversion.
  const YamlValue* v = get(key);
  if (!v) return std::nullopt;
  return v->untagged().as_u64();
}

std::optional<std::int64_t> Params::get_int(std::string_view key) const {
  auto u = get_u64(key);
  // A value above the int64 maximum, for example 2^63, gives nullopt rather than a negative
  // number.
  if (!u || *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(*u);
}

// ---------------------------------------------------------------------------
// The metadata shape

namespace {

// A raw key equal to the string `name`.
bool key_is(const YamlNode& key, std::string_view name) {
  // A key tagged any other way does not match, so read_params stores it in `extra` instead.
  return key.kind == YamlNode::Kind::Scalar &&
         (key.tag == "?" || key.tag == "!" || key.tag == std::string(kCoreTagPrefix) + "str") &&
         key.text == name;
}

std::uint64_t read_count(const YamlNode& n, std::string_view name) {
  YamlValue v;
  // Only an untagged or int-tagged scalar is converted; anything else leaves v default-constructed
  // for the check below.
  if (n.kind == YamlNode::Kind::Scalar &&
      (n.tag == "?" || n.tag == std::string(kCoreTagPrefix) + "int"))
    v = to_value(n);
  if (auto u = v.as_u64()) return *u;
  throw YamlReadFailure(fmt::format("`{}` must be an unsigned integer", name));
}

Params read_params(const YamlNode& n) {
  if (n.kind != YamlNode::Kind::Mapping || !is_plain_collection_tag(n.tag, "map"))
    throw YamlReadFailure("`params` must be a mapping");
  // Each name's position here is its slot in `named`: 0 model, 1 channels, 2 windows, 3 samples.
  static constexpr std::string_view kNamed[] = {"model", "channels", "windows", "samples"};
  const YamlNode* named[4] = {nullptr, nullptr, nullptr, nullptr};
  Params p;
  for (const auto& [k, v] : n.entries) {
    bool is_named = false;
    for (std::size_t i = 0; i < 4; ++i) {
      if (key_is(k, kNamed[i])) {
        // A named field given twice is an error; the later value does not replace the earlier one.
        if (named[i]) throw YamlReadFailure(fmt::format("duplicate field `{}`", kNamed[i]));
        named[i] = &v;
        is_named = true;
      }
    }
    if (is_named) continue;
    p.extra.emplace_back(to_value(k), to_value(v));
  }
  // Duplicates among the other keys are checked only after all entries have been collected.
  if (!keys_are_unique(p.extra)) throw YamlReadFailure("duplicate key in `params`");
  for (std::size_t i = 0; i < 4; ++i)
    if (!named[i]) throw YamlReadFailure(fmt::format("missing field `{}`", kNamed[i]));
  // Any scalar is text here, a plain null included ("~", "null" or empty).
  if (named[0]->kind != YamlNode::Kind::Scalar && named[0]->kind != YamlNode::Kind::Null)
    throw YamlReadFailure("`model` must be text");
  p.model = named[0]->text;
  p.channels = read_count(*named[1], "channels");
  p.windows = read_count(*named[2], "windows");
  p.samples = read_count(*named[3], "samples");
  return p;
}

Metadata read_metadata(const YamlNode& root) {
  // An empty document reads as an empty mapping, so it then fails with "missing field `params`".
  static const YamlNode kEmpty{YamlNode::Kind::Mapping, "?", {}, {}, {}};
  const YamlNode* top = root.kind == YamlNode::Kind::Null ? &kEmpty : &root;
  if (top->kind != YamlNode::Kind::Mapping) throw YamlReadFailure("metadata must be a mapping");
  const YamlNode* params = nullptr;
  const YamlNode* registers = nullptr;
  // Top-level keys other than these two are ignored.
  for (const auto& [k, v] : top->entries) {
    if (key_is(k, "params")) {
      if (params) throw YamlReadFailure("duplicate field `params`");
      params = &v;
    } else if (key_is(k, "registers")) {
      if (registers) throw YamlReadFailure("duplicate field `registers`");
      registers = &v;
    }
  }
  if (!params) throw YamlReadFailure("missing field `params`");
  if (!registers) throw YamlReadFailure("missing field `registers`");
  Metadata m;
  m.params = read_params(*params);
  // A null `registers` is accepted and leaves the registers empty.
  if (registers->kind == YamlNode::Kind::Mapping && is_plain_collection_tag(registers->tag, "map"))
    m.registers = to_mapping(*registers);
  else if (registers->kind != YamlNode::Kind::Null)
    throw YamlReadFailure("`registers` must be a mapping");
  return m;
}

}  // namespace

std::expected<Metadata, std::string> parse_metadata(std::string_view text) {
  auto root = read_yaml_document(text);
  if (!root) return std::unexpected(std::move(root).error());
  try {
    return read_metadata(*root);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Writing

std::expected<std::string, std::string> render_metadata(const Metadata& metadata) {
  try {
    const Params& p = metadata.params;
    for (const auto& [k, v] : p.extra) {
      // Such a key would be written twice under `params`, and read_params rejects a named field
      // given twice.
      if (const std::string* s = k.as_string();
          s && (*s == "model" || *s == "channels" || *s == "windows" || *s == "samples"))
        return std::unexpected(fmt::format("extra key `{}` hides a named field", *s));
    }
    std::string out = "params:\n";
    out += "  model: " + yaml_string_scalar(p.model) + "\n";
    out += fmt::format("  channels: {}\n  windows: {}\n  samples: {}\n", p.channels, p.windows, p.samples);
    write_block_mapping(out, p.extra, 2);
    out += "registers:";
    // An empty mapping is written as the flow form `{}`.
    if (metadata.registers.empty()) {
      out += " {}\n";
    } else {
      out += '\n';
      write_block_mapping(out, metadata.registers, 2);
    }
    return out;
  } catch (const YamlWriteFailure& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vumiacq::acquisition
