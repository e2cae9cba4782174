#include "vumiacq/src/acquisition/metadata.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace vumiacq::acquisition {

// ---------------------------------------------------------------------------
// Params

std::optional<std::uint64_t> Params::get_u64(std::string_view key) const {
  const YamlValue* v = get(key);
  if (!v) return std::nullopt;
  return v->untagged().as_u64();
}

std::optional<std::int64_t> Params::get_int(std::string_view key) const {
  auto u = get_u64(key);
  if (!u || *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(*u);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct ParseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The document as the YAML reader gave it, before types are resolved: a
// scalar keeps its text and tag so that `model` can be read as text and
// counts can refuse quoted numbers.
struct RawNode {
  enum class Kind { Null, Scalar, Sequence, Mapping } kind = Kind::Null;
  std::string tag;   // "?" plain, "!" quoted, otherwise the explicit tag
  std::string text;  // scalars; for a plain null the word written ("" when empty)
  std::vector<RawNode> items;                         // sequences
  std::vector<std::pair<RawNode, RawNode>> entries;   // mappings
};

// The plain null word ("~", "null", "Null", "NULL") the reader saw at
// `pos`, or "" for an empty value. The reader reports plain nulls without
// their text, but `model` reads any scalar as text.
std::string null_text(std::string_view source, std::size_t pos) {
  if (pos >= source.size()) return {};
  std::string_view rest = source.substr(pos);
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    std::string_view after = rest.substr(word.size());
    std::size_t k = 0;
    while (k < after.size() && (after[k] == ' ' || after[k] == '\t')) ++k;
    // A word followed by ':' is the next key, not this value.
    if (k < after.size() && after[k] == ':') return {};
    if (after.empty() || after[0] == ' ' || after[0] == '\t' || after[0] == '\n' || after[0] == '\r' ||
        after[0] == ',' || after[0] == ']' || after[0] == '}')
      return std::string(word);
  }
  return {};
}

class TreeBuilder : public YAML::EventHandler {
 public:
  // Marks count from after a byte-order mark.
  explicit TreeBuilder(std::string_view source)
      : source_(source.starts_with("\xEF\xBB\xBF") ? source.substr(3) : source) {}

  std::optional<RawNode> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    check_anchor(anchor);
    RawNode n;
    if (mark.pos >= 0) n.text = null_text(source_, static_cast<std::size_t>(mark.pos));
    add(std::move(n));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    throw ParseFailure("anchors and aliases are not accepted");
  }
  void OnAnchor(const YAML::Mark&, const std::string&) override {
    throw ParseFailure("anchors and aliases are not accepted");
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    check_anchor(anchor);
    RawNode n;
    n.kind = RawNode::Kind::Scalar;
    n.tag = tag;
    n.text = value;
    add(std::move(n));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_anchor(anchor);
    RawNode n;
    n.kind = RawNode::Kind::Sequence;
    n.tag = tag;
    stack_.push_back(Frame{std::move(n), std::nullopt});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_anchor(anchor);
    RawNode n;
    n.kind = RawNode::Kind::Mapping;
    n.tag = tag;
    stack_.push_back(Frame{std::move(n), std::nullopt});
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    RawNode node;
    std::optional<RawNode> pending_key;
  };

  static void check_anchor(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) throw ParseFailure("anchors and aliases are not accepted");
  }

  void add(RawNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      return;
    }
    Frame& f = stack_.back();
    if (f.node.kind == RawNode::Kind::Sequence) {
      f.node.items.push_back(std::move(n));
    } else if (!f.pending_key) {
      f.pending_key = std::move(n);
    } else {
      f.node.entries.emplace_back(std::move(*f.pending_key), std::move(n));
      f.pending_key.reset();
    }
  }

  void close() {
    if (stack_.empty()) throw ParseFailure("unbalanced document");
    RawNode n = std::move(stack_.back().node);
    stack_.pop_back();
    add(std::move(n));
  }

  std::string_view source_;
  std::vector<Frame> stack_;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return vumi::text::hex_digit_value(c) >= 0; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

// Integer syntax: [-+]? then decimal (no leading zeros), 0x.., 0o.., 0b...
// Returns nullopt when the text is not an integer; throws when it is one
// that does not fit in 64 bits.
std::optional<YamlValue> parse_int(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    digits = s.substr(2);
    bool (*pred)(char) = base == 16 ? is_hex : base == 8 ? is_oct : is_bin;
    if (!all_of(digits, pred)) return std::nullopt;
  } else {
    if (!all_of(digits, is_dec)) return std::nullopt;
    // "007": YAML 1.1 readers see octal, 1.2 readers decimal; keep it text.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d = is_dec(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / unsigned(base))
      throw ParseFailure(fmt::format("integer out of range: {}", text));
    value = value * unsigned(base) + d;
  }
  if (!negative) return YamlValue(value);
  if (value == 0) return YamlValue(std::uint64_t{0});
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (value > kMinMagnitude) throw ParseFailure(fmt::format("integer out of range: {}", text));
  if (value == kMinMagnitude) return YamlValue(std::numeric_limits<std::int64_t>::min());
  return YamlValue(-static_cast<std::int64_t>(value));
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return std::numeric_limits<double>::quiet_NaN();
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit in
  // the mantissa and a dot or an exponent.
  std::size_t i = 0, mant_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++mant_digits;
  bool dot = false, exp = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++mant_digits;
  }
  if (mant_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t d = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++d;
    if (d == 0) return std::nullopt;
  }
  if (i != s.size() || (!dot && !exp)) return std::nullopt;
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return d;
}

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

YamlValue resolve_plain(const std::string& text) {
  if (is_null_text(text)) return YamlNull{};
  if (auto b = parse_bool(text)) return *b;
  if (auto i = parse_int(text)) return std::move(*i);
  if (auto f = parse_float(text)) return *f;
  return text;
}

YamlValue to_value(const RawNode& n);

// A scalar with an explicit tag. The standard tags convert (and must fit);
// application tags wrap the content, read as a plain scalar.
YamlValue resolve_tagged_scalar(const RawNode& n) {
  if (n.tag.starts_with(kCoreTagPrefix)) {
    std::string_view t = std::string_view(n.tag).substr(kCoreTagPrefix.size());
    if (t == "str") return n.text;
    if (t == "null") {
      if (!is_null_text(n.text)) throw ParseFailure("invalid !!null value");
      return YamlNull{};
    }
    if (t == "bool") {
      if (auto b = parse_bool(n.text)) return *b;
      throw ParseFailure("invalid !!bool value");
    }
    if (t == "int") {
      if (auto i = parse_int(n.text)) return std::move(*i);
      throw ParseFailure("invalid !!int value");
    }
    if (t == "float") {
      if (auto f = parse_float(n.text)) return *f;
      if (auto i = parse_int(n.text)) {
        if (auto u = i->as_u64()) return static_cast<double>(*u);
        return static_cast<double>(*i->as_i64());
      }
      throw ParseFailure("invalid !!float value");
    }
  }
  return YamlTagged(n.tag, resolve_plain(n.text));
}

bool is_plain_collection_tag(const std::string& tag, std::string_view core) {
  return tag.empty() || tag == "?" || tag == "!" || tag == std::string(kCoreTagPrefix) + std::string(core);
}

// Keys already seen in one mapping; string keys hashed, others compared.
// Holds pointers: the keys must outlive it.
class KeySet {
 public:
  bool insert(const YamlValue& key) {
    if (const std::string* s = key.as_string()) return strings_.insert(*s).second;
    for (const YamlValue* k : others_)
      if (*k == key) return false;
    others_.push_back(&key);
    return true;
  }

 private:
  std::unordered_set<std::string> strings_;
  std::vector<const YamlValue*> others_;
};

YamlMapping to_mapping(const RawNode& n) {
  YamlMapping m;
  m.reserve(n.entries.size());
  for (const auto& [k, v] : n.entries) m.emplace_back(to_value(k), to_value(v));
  KeySet seen;
  for (const auto& [k, v] : m)
    if (!seen.insert(k)) throw ParseFailure("duplicate mapping key");
  return m;
}

YamlValue to_value(const RawNode& n) {
  switch (n.kind) {
    case RawNode::Kind::Null:
      return YamlNull{};
    case RawNode::Kind::Scalar:
      if (n.tag == "?") return resolve_plain(n.text);
      if (n.tag == "!" || n.tag.empty()) return n.text;
      return resolve_tagged_scalar(n);
    case RawNode::Kind::Sequence: {
      YamlSequence s;
      s.reserve(n.items.size());
      for (const RawNode& item : n.items) s.push_back(to_value(item));
      if (is_plain_collection_tag(n.tag, "seq")) return s;
      return YamlTagged(n.tag, std::move(s));
    }
    case RawNode::Kind::Mapping: {
      YamlMapping m = to_mapping(n);
      if (is_plain_collection_tag(n.tag, "map")) return m;
      return YamlTagged(n.tag, std::move(m));
    }
  }
  return YamlNull{};
}

// A raw key equal to the string `name`.
bool key_is(const RawNode& key, std::string_view name) {
  return key.kind == RawNode::Kind::Scalar &&
         (key.tag == "?" || key.tag == "!" || key.tag == std::string(kCoreTagPrefix) + "str") &&
         key.text == name;
}

std::uint64_t read_count(const RawNode& n, std::string_view name) {
  YamlValue v;
  if (n.kind == RawNode::Kind::Scalar &&
      (n.tag == "?" || n.tag == std::string(kCoreTagPrefix) + "int"))
    v = to_value(n);
  if (auto u = v.as_u64()) return *u;
  throw ParseFailure(fmt::format("`{}` must be an unsigned integer", name));
}

Params read_params(const RawNode& n) {
  if (n.kind != RawNode::Kind::Mapping || !is_plain_collection_tag(n.tag, "map"))
    throw ParseFailure("`params` must be a mapping");
  static constexpr std::string_view kNamed[] = {"model", "channels", "windows", "samples"};
  const RawNode* named[4] = {nullptr, nullptr, nullptr, nullptr};
  Params p;
  for (const auto& [k, v] : n.entries) {
    bool is_named = false;
    for (std::size_t i = 0; i < 4; ++i) {
      if (key_is(k, kNamed[i])) {
        if (named[i]) throw ParseFailure(fmt::format("duplicate field `{}`", kNamed[i]));
        named[i] = &v;
        is_named = true;
      }
    }
    if (is_named) continue;
    p.extra.emplace_back(to_value(k), to_value(v));
  }
  KeySet seen;
  for (const auto& [k, v] : p.extra)
    if (!seen.insert(k)) throw ParseFailure("duplicate key in `params`");
  for (std::size_t i = 0; i < 4; ++i)
    if (!named[i]) throw ParseFailure(fmt::format("missing field `{}`", kNamed[i]));
  // Any scalar is text here, a plain null included ("~", "null" or empty).
  if (named[0]->kind != RawNode::Kind::Scalar && named[0]->kind != RawNode::Kind::Null)
    throw ParseFailure("`model` must be text");
  p.model = named[0]->text;
  p.channels = read_count(*named[1], "channels");
  p.windows = read_count(*named[2], "windows");
  p.samples = read_count(*named[3], "samples");
  return p;
}

Metadata read_metadata(const RawNode& root) {
  static const RawNode kEmpty{RawNode::Kind::Mapping, "?", {}, {}, {}};
  const RawNode* top = root.kind == RawNode::Kind::Null ? &kEmpty : &root;
  if (top->kind != RawNode::Kind::Mapping) throw ParseFailure("metadata must be a mapping");
  const RawNode* params = nullptr;
  const RawNode* registers = nullptr;
  for (const auto& [k, v] : top->entries) {
    if (key_is(k, "params")) {
      if (params) throw ParseFailure("duplicate field `params`");
      params = &v;
    } else if (key_is(k, "registers")) {
      if (registers) throw ParseFailure("duplicate field `registers`");
      registers = &v;
    }
  }
  if (!params) throw ParseFailure("missing field `params`");
  if (!registers) throw ParseFailure("missing field `registers`");
  Metadata m;
  m.params = read_params(*params);
  if (registers->kind == RawNode::Kind::Mapping && is_plain_collection_tag(registers->tag, "map"))
    m.registers = to_mapping(*registers);
  else if (registers->kind != RawNode::Kind::Null)
    throw ParseFailure("`registers` must be a mapping");
  return m;
}

}  // namespace

std::expected<Metadata, std::string> parse_metadata(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(text);
    if (!parser.HandleNextDocument(builder) || !builder.root)
      return std::unexpected(std::string("no YAML document"));
    RawNode root = std::move(*builder.root);
    TreeBuilder second(text);
    if (parser.HandleNextDocument(second))
      return std::unexpected(std::string("more than one YAML document"));
    return read_metadata(root);
  } catch (const ParseFailure& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

struct RenderFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Plain only for simple words that every YAML reader (1.1 and 1.2) takes as
// strings; everything else is double-quoted.
bool plain_is_safe(std::string_view s) {
  if (s.empty()) return false;
  char first = s[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
    return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_dec(c) || c == '_' ||
              c == '-' || c == '.' || c == '/' || (c == ' ' && i + 1 < s.size() && s[i + 1] != ' ');
    if (!ok) return false;
  }
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  for (auto w : kWords)
    if (vumi::text::iequals(s, w)) return false;
  return true;
}

// Decodes one code point of valid UTF-8 at s[i], advancing i.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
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

std::string string_scalar(const std::string& s) {
  if (!vumi::text::is_valid_utf8(s)) throw RenderFailure("string is not valid UTF-8");
  return plain_is_safe(s) ? s : quote(s);
}

std::string float_scalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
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
  if (tag.empty()) throw RenderFailure("empty tag");
  for (char c : tag) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ',' || c == '[' || c == ']' || c == '{' || c == '}')
      throw RenderFailure("tag cannot be written");
  }
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (tag[0] == '!') return tag;
  if (tag.find('>') != std::string::npos) throw RenderFailure("tag cannot be written");
  return "!<" + tag + ">";
}

bool is_block_collection(const YamlValue& v) {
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
    case YamlValue::Type::String: return string_scalar(*v.as_string());
    default: return flow(v);
  }
}

void check_unique(const YamlMapping& m) {
  KeySet seen;
  for (const auto& [k, v] : m)
    if (!seen.insert(k)) throw RenderFailure("duplicate mapping key");
}

std::string flow(const YamlValue& v) {
  if (auto t = v.as_tagged()) {
    if (!t->value) throw RenderFailure("tagged value without content");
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
      out += "? " + flow((*m)[i].first) + " : " + flow((*m)[i].second);
    }
    return out + "}";
  }
  return scalar(v);
}

void block_mapping(std::string& out, const YamlMapping& m, std::size_t indent);
void block_sequence(std::string& out, const YamlSequence& s, std::size_t indent);

// Writes `v` after a "key:" or "-" indicator that is already in `out`.
void block_value(std::string& out, const YamlValue& v, std::size_t indent) {
  const YamlValue* inner = &v;
  while (auto t = inner->as_tagged()) {
    if (!t->value) throw RenderFailure("tagged value without content");
    out += " " + tag_text(t->tag);
    inner = t->value.get();
  }
  if (auto m = inner->as_mapping(); m && !m->empty()) {
    out += '\n';
    block_mapping(out, *m, indent + 2);
  } else if (auto s = inner->as_sequence(); s && !s->empty()) {
    out += '\n';
    block_sequence(out, *s, indent + 2);
  } else {
    out += ' ';
    out += flow(*inner);
    out += '\n';
  }
}

void block_mapping(std::string& out, const YamlMapping& m, std::size_t indent) {
  check_unique(m);
  for (const auto& [k, v] : m) {
    out.append(indent, ' ');
    const YamlValue& key = k.untagged();
    if (k.as_tagged() || is_block_collection(key) || key.as_mapping() || key.as_sequence()) {
      out += "? " + flow(k) + "\n";
      out.append(indent, ' ');
      out += ':';
    } else {
      out += scalar(k);
      out += ':';
    }
    block_value(out, v, indent);
  }
}

void block_sequence(std::string& out, const YamlSequence& s, std::size_t indent) {
  for (const YamlValue& item : s) {
    out.append(indent, ' ');
    out += '-';
    const YamlValue& inner = item.untagged();
    if (!item.as_tagged() && is_block_collection(inner)) {
      // "- key: value" / "- - item": the nested block starts on this line.
      std::string nested;
      if (auto m = inner.as_mapping())
        block_mapping(nested, *m, indent + 2);
      else
        block_sequence(nested, *inner.as_sequence(), indent + 2);
      out += ' ';
      out.append(nested, indent + 2, std::string::npos);
    } else {
      block_value(out, item, indent);
    }
  }
}

}  // namespace

std::expected<std::string, std::string> render_metadata(const Metadata& metadata) {
  try {
    const Params& p = metadata.params;
    for (const auto& [k, v] : p.extra) {
      if (const std::string* s = k.as_string();
          s && (*s == "model" || *s == "channels" || *s == "windows" || *s == "samples"))
        throw RenderFailure(fmt::format("extra key `{}` hides a named field", *s));
    }
    std::string out = "params:\n";
    out += "  model: " + string_scalar(p.model) + "\n";
    out += fmt::format("  channels: {}\n  windows: {}\n  samples: {}\n", p.channels, p.windows, p.samples);
    block_mapping(out, p.extra, 2);
    out += "registers:";
    if (metadata.registers.empty()) {
      out += " {}\n";
    } else {
      out += '\n';
      block_mapping(out, metadata.registers, 2);
    }
    return out;
  } catch (const RenderFailure& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vumiacq::acquisition
