/*
 * Reads one YAML text into a YamlNode tree, then turns that tree into YamlValue values.
 * read_yaml_document feeds the yaml-cpp parser's events to TreeBuilder. TreeBuilder keeps a stack
 * of open sequences and mappings, attaches each finished node to its parent, and throws on anchors
 * or aliases; a second document is refused afterwards. to_value then walks the tree. Plain scalars
 * resolve by their text, core-tagged scalars convert strictly, other tags wrap the resolved
 * content, and mapping keys are checked for duplicates. Failures are thrown as YamlReadFailure,
 * and read_yaml_document turns them into an error string.
 */
#include "vumiacq/src/acquisition/yaml_reader.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "text/hex.hpp"

namespace vumiacq::acquisition {
namespace {

// The plain null word ("~", "null", "Null", "NULL") the reader saw at
// `pos`, or "" for an empty value. The reader reports plain nulls without
// their text, but `model` reads any scalar as text.
std::string null_text(std::string_view source, std::size_t pos) {
  // A position at or past the end of the source gives the empty value.
  if (pos >= source.size()) return {};
  std::string_view rest = source.substr(pos);
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    std::string_view after = rest.substr(word.size());
    std::size_t k = 0;
    while (k < after.size() && (after[k] == ' ' || after[k] == '\t')) ++k;
    // A word followed by ':' is the next key, not this value.
    if (k < after.size() && after[k] == ':') return {};
    // The word must end at a blank, a line end, the end of the text or flow punctuation: "nullify"
    // gives "", while "~]" gives "~".
    if (after.empty() || after[0] == ' ' || after[0] == '\t' || after[0] == '\n' || after[0] == '\r' ||
        after[0] == ',' || after[0] == ']' || after[0] == '}')
      return std::string(word);
  }
  return {};
}

// Builds the tree from parser events. Collections wait on stack_ until their end event, and a node
// added while the stack is empty becomes root.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Marks count from after a byte-order mark.
  explicit TreeBuilder(std::string_view source)
      : source_(source.starts_with("\xEF\xBB\xBF") ? source.substr(3) : source) {}

  std::optional<YamlNode> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    check_anchor(anchor);
    YamlNode n;
    // Without a position (pos negative), no text is looked up and the null's text stays empty.
    if (mark.pos >= 0) n.text = null_text(source_, static_cast<std::size_t>(mark.pos));
    add(std::move(n));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    throw YamlReadFailure("anchors and aliases are not accepted");
  }
  void OnAnchor(const YAML::Mark&, const std::string&) override {
    throw YamlReadFailure("anchors and aliases are not accepted");
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    check_anchor(anchor);
    YamlNode n;
    n.kind = YamlNode::Kind::Scalar;
    n.tag = tag;
    n.text = value;
    add(std::move(n));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Mapping, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // pending_key holds a mapping's key until the node that follows it arrives as its value.
  struct Frame {
    YamlNode node;
    std::optional<YamlNode> pending_key;
  };

  static void check_anchor(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) throw YamlReadFailure("anchors and aliases are not accepted");
  }

  // In a mapping, the nodes added alternate between key and value. For events a, 1, b, 2 the first
  // becomes pending_key, the second is paired with it, and the result is entries (a,1) and (b,2).
  void add(YamlNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      return;
    }
    Frame& f = stack_.back();
    if (f.node.kind == YamlNode::Kind::Sequence) {
      f.node.items.push_back(std::move(n));
    } else if (!f.pending_key) {
      f.pending_key = std::move(n);
    } else {
      f.node.entries.emplace_back(std::move(*f.pending_key), std::move(n));
      f.pending_key.reset();
    }
  }

  void open(YamlNode::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    check_anchor(anchor);
    YamlNode n;
    n.kind = kind;
    n.tag = tag;
    stack_.push_back(Frame{std::move(n), std::nullopt});
  }

  // A finished collection is added to its parent like a scalar, so nesting deeper only grows
  // stack_, never the call stack.
  void close() {
    if (stack_.empty()) throw YamlReadFailure("unbalanced document");
    YamlNode n = std::move(stack_.back().node);
    stack_.pop_back();
    add(std::move(n));
  }

  std::string_view source_;
  std::vector<Frame> stack_;
};

// Empty text never counts as digits, so a bare sign such as "-" is no integer.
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
  // A prefix needs at least one digit after it. "0x" alone (size 2) falls to the decimal check and
  // fails on the 'x'.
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
    // (c | 0x20) lowercases a hex letter, so 'F' and 'f' both give 15.
    unsigned d = is_dec(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    // The test runs before value * base + d is computed. With base 10 and d 5, any value above
    // (2^64 - 1 - 5) / 10 would wrap, so it throws instead.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / unsigned(base))
      throw YamlReadFailure(fmt::format("integer out of range: {}", text));
    value = value * unsigned(base) + d;
  }
  if (!negative) return YamlValue(value);
  // "-0" reads as unsigned zero rather than a signed one.
  if (value == 0) return YamlValue(std::uint64_t{0});
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (value > kMinMagnitude) throw YamlReadFailure(fmt::format("integer out of range: {}", text));
  // A magnitude of 2^63 fits only as the int64 minimum, and casting it to int64_t before negating
  // would not fit.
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
  // A lone dot, as in "." or ".e5", has no mantissa digit and is no float.
  if (mant_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t d = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++d;
    if (d == 0) return std::nullopt;
  }
  // A run of digits without a dot or exponent is left to the integer reader: "12" fails here,
  // while "12." and "1e2" pass.
  if (i != s.size() || (!dot && !exp)) return std::nullopt;
  // strtod needs a terminated string. It is given the whole text, sign included, and must consume
  // all of it.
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

// Order matters. Null words come first, then bools, integers and floats. "1e3" is no integer
// because of the 'e', so it becomes the float 1000; anything matching none stays a string.
YamlValue resolve_plain(const std::string& text) {
  if (is_null_text(text)) return YamlNull{};
  if (auto b = parse_bool(text)) return *b;
  if (auto i = parse_int(text)) return std::move(*i);
  if (auto f = parse_float(text)) return *f;
  return text;
}

// A scalar with an explicit tag. The standard tags convert (and must fit);
// application tags wrap the content, read as a plain scalar.
YamlValue resolve_tagged_scalar(const YamlNode& n) {
  // Only the core suffixes below convert strictly. An unknown core suffix falls through to the
  // wrapping at the end, like an application tag.
  if (n.tag.starts_with(kCoreTagPrefix)) {
    std::string_view t = std::string_view(n.tag).substr(kCoreTagPrefix.size());
    if (t == "str") return n.text;
    if (t == "null") {
      if (!is_null_text(n.text)) throw YamlReadFailure("invalid !!null value");
      return YamlNull{};
    }
    if (t == "bool") {
      if (auto b = parse_bool(n.text)) return *b;
      throw YamlReadFailure("invalid !!bool value");
    }
    if (t == "int") {
      if (auto i = parse_int(n.text)) return std::move(*i);
      throw YamlReadFailure("invalid !!int value");
    }
    if (t == "float") {
      if (auto f = parse_float(n.text)) return *f;
      // An integer is also accepted as !!float and converted: "0x10" gives 16.0. A negative one
      // has no as_u64 and goes through as_i64.
      if (auto i = parse_int(n.text)) {
        if (auto u = i->as_u64()) return static_cast<double>(*u);
        return static_cast<double>(*i->as_i64());
      }
      throw YamlReadFailure("invalid !!float value");
    }
  }
  return YamlTagged(n.tag, resolve_plain(n.text));
}

}  // namespace

std::expected<YamlNode, std::string> read_yaml_document(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // The builder gets the same text the parser reads, so null marks index the same bytes once a
    // byte-order mark is skipped.
    TreeBuilder builder(text);
    if (!parser.HandleNextDocument(builder) || !builder.root)
      return std::unexpected(std::string("no YAML document"));
    YamlNode root = std::move(*builder.root);
    // A fresh builder takes the second document, so the first root stays untouched. Any further
    // document that parses makes the whole read fail.
    TreeBuilder second(text);
    if (parser.HandleNextDocument(second))
      return std::unexpected(std::string("more than one YAML document"));
    return root;
  } catch (const std::exception& e) {  // YamlReadFailure and the YAML reader's own
    return std::unexpected(std::string(e.what()));
  }
}

// Collections with no tag, the non-specific "?" or "!", or the matching core tag come back bare;
// any other tag wraps them.
bool is_plain_collection_tag(const std::string& tag, std::string_view core) {
  return tag.empty() || tag == "?" || tag == "!" || tag == std::string(kCoreTagPrefix) + std::string(core);
}


YamlMapping to_mapping(const YamlNode& n) {
  YamlMapping m;
  m.reserve(n.entries.size());
  for (const auto& [k, v] : n.entries) m.emplace_back(to_value(k), to_value(v));
  // Uniqueness is checked on the converted keys, once every entry has been converted.
  if (!keys_are_unique(m)) throw YamlReadFailure("duplicate mapping key");
  return m;
}

YamlValue to_value(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Null:
      return YamlNull{};
    case YamlNode::Kind::Scalar:
      // The tag "?" has the text resolved by its content, while "!" or no tag keeps it exactly as
      // written.
      if (n.tag == "?") return resolve_plain(n.text);
      if (n.tag == "!" || n.tag.empty()) return n.text;
      return resolve_tagged_scalar(n);
    case YamlNode::Kind::Sequence: {
      YamlSequence s;
      s.reserve(n.items.size());
      for (const YamlNode& item : n.items) s.push_back(to_value(item));
      if (is_plain_collection_tag(n.tag, "seq")) return s;
      return YamlTagged(n.tag, std::move(s));
    }
    case YamlNode::Kind::Mapping: {
      YamlMapping m = to_mapping(n);
      if (is_plain_collection_tag(n.tag, "map")) return m;
      return YamlTagged(n.tag, std::move(m));
    }
  }
  // Reached only for a kind outside the four handled cases.
  return YamlNull{};
}

}  // namespace vumiacq::acquisition
