/*
 * Serialises YamlValue trees into YAML block text. write_block_mapping and block_sequence lay out
 * non-empty collections as indented lines and hand each value to block_value. block_value writes
 * tags inline, then either recurses into a nested block on the next lines or drops to flow for
 * everything else. flow renders tagged values, sequences and mappings in bracketed flow syntax and
 * hands scalars to scalar, which picks plain or quoted text for strings and a dotted,
 * signed-exponent form for floats. Each mapping is checked for duplicate keys before its entries
 * are written; when YamlWriteFailure is thrown, out may already hold part of the text.
 */
#include "vumiacq/src/acquisition/yaml_writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vumiacq::acquisition {
namespace {

bool is_dec(char c) { return c >= '0' && c <= '9'; }

// Plain only for simple words that every YAML reader (1.1 and 1.2) takes as
// strings; everything else is double-quoted.
bool plain_is_safe(std::string_view s) {
  // An empty string must be quoted, since an empty plain scalar reads back as null.
  if (s.empty()) return false;
  char first = s[0];
  // Requiring a letter or underscore first keeps out numbers, signs and indicator characters such
  // as '-', '?', '&' or '#'.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
    return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A space is allowed only when a non-space follows it, so there is no trailing or double
    // space; ':' and '#' are never allowed, which keeps text like 'a: b' or 'a #b' out of plain
    // form.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_dec(c) || c == '_' ||
              c == '-' || c == '.' || c == '/' || (c == ' ' && i + 1 < s.size() && s[i + 1] != ' ');
    if (!ok) return false;
  }
  // Words a YAML 1.1 reader takes as booleans or null are compared through iequals and then
  // quoted.
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  for (auto w : kWords)
    if (vumi::text::iequals(s, w)) return false;
  return true;
}

// Decodes one code point of valid UTF-8 at s[i], advancing i.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's high bits: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
  // and anything else is 4. There are no checks, so the input must already be valid UTF-8, as
  // yaml_string_scalar ensures. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      // Each continue skips the printable test below; the short escapes cover the quote and
      // backslash that would break the string, plus the common controls.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // Escape what YAML readers refuse or fold: controls, C1, line/paragraph
    // separators, non-characters.
    bool printable = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF && cp != 0x2028 && cp != 0x2029) ||
                     (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
    // Printable code points are copied as their original bytes, so multibyte UTF-8 passes through
    // unescaped.
    if (printable) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02X}", cp);
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", cp);
    } else {
      out += fmt::format("\\U{:08X}", cp);
    }
  }
  out += '"';
  return out;
}


std::string float_scalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // fmt's '{}' gives the shortest text that reads back to the same double, such as 1 for 1.0 or
  // 1e+20 for 1e20; below, these become 1.0 and 1.0e+20, and an unsigned exponent like e5 would
  // become e+5.
  std::string s = fmt::format("{}", d);
  // Both YAML 1.1 and 1.2 readers need a dot in the mantissa and a signed
  // exponent to see a float.
  std::size_t e = s.find_first_of("eE");
  std::string mantissa = s.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : s.substr(e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (!exponent.empty() && exponent.size() > 1 && exponent[1] != '+' && exponent[1] != '-')
    exponent.insert(1, "+");
  return mantissa + exponent;
}

std::string tag_text(const std::string& tag) {
  if (tag.empty()) throw YamlWriteFailure("empty tag");
  for (char c : tag) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ',' || c == '[' || c == ']' || c == '{' || c == '}')
      throw YamlWriteFailure("tag cannot be written");
  }
  // Standard tags are shortened to the '!!' handle, so tag:yaml.org,2002:str becomes !!str. Tags
  // starting with '!' are written as they are. Anything else becomes a verbatim !<...> tag, which
  // cannot hold '>'.
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (tag[0] == '!') return tag;
  if (tag.find('>') != std::string::npos) throw YamlWriteFailure("tag cannot be written");
  return "!<" + tag + ">";
}

bool is_block_collection(const YamlValue& v) {
  // Empty collections do not count here; they are written inline as [] or {}.
  if (auto m = v.as_mapping()) return !m->empty();
  if (auto s = v.as_sequence()) return !s->empty();
  return false;
}

std::string flow(const YamlValue& v);

std::string scalar(const YamlValue& v) {
  switch (v.type()) {
    case YamlValue::Type::Null: return "null";
    case YamlValue::Type::Bool: return *v.as_bool() ? "true" : "false";
    case YamlValue::Type::UInt: return std::to_string(*v.as_u64());
    case YamlValue::Type::NegInt: return std::to_string(*v.as_i64());
    case YamlValue::Type::Float: return float_scalar(*v.as_f64());
    case YamlValue::Type::String: return yaml_string_scalar(*v.as_string());
    default: return flow(v);
  }
}

void check_unique(const YamlMapping& m) {
  if (!keys_are_unique(m)) throw YamlWriteFailure("duplicate mapping key");
}

std::string flow(const YamlValue& v) {
  if (auto t = v.as_tagged()) {
    if (!t->value) throw YamlWriteFailure("tagged value without content");
    // The tag is followed by one space and its content, and nested tags repeat, e.g. !a !b 5.
    return tag_text(t->tag) + " " + flow(*t->value);
  }
  if (auto s = v.as_sequence()) {
    std::string out = "[";
    for (std::size_t i = 0; i < s->size(); ++i) {
      if (i) out += ", ";
      out += flow((*s)[i]);
    }
    return out + "]";
  }
  if (auto m = v.as_mapping()) {
    check_unique(*m);
    std::string out = "{";
    for (std::size_t i = 0; i < m->size(); ++i) {
      if (i) out += ", ";
      // Every entry uses the explicit '? key : value' form so that any key, including a
      // collection, reads back in flow.
      out += "? " + flow((*m)[i].first) + " : " + flow((*m)[i].second);
    }
    return out + "}";
  }
  return scalar(v);
}

void block_sequence(std::string& out, const YamlSequence& s, std::size_t indent);

// Writes `v` after a "key:" or "-" indicator that is already in `out`.
void block_value(std::string& out, const YamlValue& v, std::size_t indent) {
  const YamlValue* inner = &v;
  // Each tag of a chain is written after the indicator, e.g. 'key: !a !b', before the content.
  while (auto t = inner->as_tagged()) {
    if (!t->value) throw YamlWriteFailure("tagged value without content");
    out += " " + tag_text(t->tag);
    inner = t->value.get();
  }
  // A non-empty collection goes on the following lines two spaces deeper; anything else, including
  // an empty collection, stays on the indicator's line in flow form.
  if (auto m = inner->as_mapping(); m && !m->empty()) {
    out += '\n';
    write_block_mapping(out, *m, indent + 2);
  } else if (auto s = inner->as_sequence(); s && !s->empty()) {
    out += '\n';
    block_sequence(out, *s, indent + 2);
  } else {
    out += ' ';
    out += flow(*inner);
    out += '\n';
  }
}


void block_sequence(std::string& out, const YamlSequence& s, std::size_t indent) {
  for (const YamlValue& item : s) {
    out.append(indent, ' ');
    out += '-';
    const YamlValue& inner = item.untagged();
    // An untagged non-empty collection is written into a scratch string at indent+2, and its first
    // indent+2 characters are then dropped. At indent 0, for example, '  a: 1' becomes '- a: 1'.
    if (!item.as_tagged() && is_block_collection(inner)) {
      // "- key: value" / "- - item": the nested block starts on this line.
      std::string nested;
      if (auto m = inner.as_mapping())
        write_block_mapping(nested, *m, indent + 2);
      else
        block_sequence(nested, *inner.as_sequence(), indent + 2);
      out += ' ';
      out.append(nested, indent + 2, std::string::npos);
    } else {
      // Tagged items and scalars go through block_value, so a tagged mapping puts its tag after
      // the dash and the mapping on the next lines.
      block_value(out, item, indent);
    }
  }
}

}  // namespace

std::string yaml_string_scalar(const std::string& s) {
  if (!vumi::text::is_valid_utf8(s)) throw YamlWriteFailure("string is not valid UTF-8");
  return plain_is_safe(s) ? s : quote(s);
}

void write_block_mapping(std::string& out, const YamlMapping& m, std::size_t indent) {
  check_unique(m);
  for (const auto& [k, v] : m) {
    out.append(indent, ' ');
    const YamlValue& key = k.untagged();
    // Tagged keys and collection keys, even empty ones, use the explicit '? key' line with the ':'
    // on its own line below, because a 'key:' line holds only a scalar key.
    if (k.as_tagged() || is_block_collection(key) || key.as_mapping() || key.as_sequence()) {
      out += "? " + flow(k) + "\n";
      out.append(indent, ' ');
      out += ':';
    } else {
      // Scalar keys follow the same plain-or-quoted rules as values; a null key is written as
      // null.
      out += scalar(k);
      out += ':';
    }
    block_value(out, v, indent);
  }
}

}  // namespace vumiacq::acquisition
