/*
 * Reads a JSON request body into a fixed list of members, each a string or a list of strings,
 * checking the text as it goes and stopping at the first fault. Reader is a cursor over the body:
 * skip walks any value to name its kind for "invalid type" messages, and elements drives a list or
 * object and calls back once per element. read_member reads one member's value and hands back the
 * member path with any fault. read_json_struct takes an object or an array, then refuses trailing
 * text. Each fault keeps a byte position that fail turns into " at line L column C".
 */
#include "src/web_api/json_reader.hpp"

#include <fmt/format.h>

#include "text/debug_quote.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace zederid_or::web_api {
namespace {

// skip refuses values nested deeper than this, since it recurses through elements and skipped;
// each nested list or object adds one to the depth its caller passed.
constexpr int kMaxDepth = 128;

// position is the byte offset where reading stood when the fault was made; it becomes line and
// column only in fail.
struct Fault {
  JsonError::Kind kind;
  std::string text;  // without path and position
  std::size_t position;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= s_.size(); }

  // Next non-blank byte without consuming it, or -1 at the end.
  int peek_nonblank() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }
  void bump() { ++pos_; }

  // Both take the current pos_, so callers that bump first place the fault just after the
  // offending byte.
  Fault syntax(std::string text) const { return {JsonError::Kind::Syntax, std::move(text), pos_}; }
  Fault data(std::string text) const { return {JsonError::Kind::Data, std::move(text), pos_}; }

  // Reads a string whose opening quote is next; validates UTF-8 when `keep`.
  std::expected<std::string, Fault> string(bool keep) {
    bump();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return std::unexpected(syntax("EOF while parsing a string"));
      char c = s_[pos_++];
      if (c == '"') break;
      // Raw bytes below 0x20 must be escaped inside a JSON string.
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(syntax("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        if (keep) out.push_back(c);
        continue;
      }
      if (at_end()) return std::unexpected(syntax("EOF while parsing a string"));
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) {
                return std::unexpected(syntax("lone leading surrogate in hex escape"));
              }
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              return std::unexpected(syntax("unexpected end of hex escape"));
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::unexpected(syntax("lone leading surrogate in hex escape"));
          }
          vumi::text::append_utf8(out, code);
          break;
        }
        default:
          return std::unexpected(syntax("invalid escape"));
      }
    }
    // Checked after decoding, so raw bytes copied unchanged that are not valid UTF-8 are caught
    // too.
    if (keep && !vumi::text::is_valid_utf8(out)) return std::unexpected(syntax("invalid unicode code point"));
    return out;
  }

  // Skips any value; returns its kind text for "invalid type" messages.
  std::expected<std::string, Fault> skip(int depth) {
    int c = peek_nonblank();
    if (c < 0) return std::unexpected(syntax("EOF while parsing a value"));
    if (depth > kMaxDepth) return std::unexpected(syntax("recursion limit exceeded"));
    switch (c) {
      case '"': {
        auto text = string(true);
        if (!text) return std::unexpected(text.error());
        return fmt::format("string {}", vumi::text::debug_quote(*text));
      }
      case 'n': return ident("null", "null");
      case 't': return ident("true", "boolean `true`");
      case 'f': return ident("false", "boolean `false`");
      case '[': {
        auto done = elements(']', {}, [&] { return skipped(depth); });
        if (!done) return std::unexpected(done.error());
        return std::string("sequence");
      }
      case '{': {
        auto done = elements('}', {}, [&]() -> std::expected<void, Fault> {
          int k = peek_nonblank();
          if (k < 0) return std::unexpected(syntax("EOF while parsing an object"));
          if (k != '"') return std::unexpected(syntax("key must be a string"));
          auto key = string(false);
          if (!key) return std::unexpected(key.error());
          auto colon = expect_colon();
          if (!colon) return colon;
          return skipped(depth);
        });
        if (!done) return std::unexpected(done.error());
        return std::string("map");
      }
      default:
        // The bump places "expected value" just after the bad byte.
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        bump();
        return std::unexpected(syntax("expected value"));
    }
  }

  // Which faults inside a list or object are placed after the offending
  // byte rather than at it; the struct reader and the skipper differ.
  struct Past {
    bool trailing_comma = false;
    bool bad_separator = false;
  };

  // Reads the list or object whose opening bracket is next and ends with
  // `close`: element() reads each element (for an object: key, colon and
  // value), the separators and the end are checked here.
  template <class Element>
  std::expected<void, Fault> elements(char close, Past past, Element&& element) {
    // An empty list or object is accepted right after the opening bracket. A comma directly
    // followed by the close bracket is refused. The element callback must do its own blank
    // skipping.
    const bool list = close == ']';
    bump();
    if (peek_nonblank() == close) {
      bump();
      return {};
    }
    while (true) {
      auto e = element();
      if (!e) return e;
      int n = peek_nonblank();
      if (n == ',') {
        bump();
        if (peek_nonblank() == close) {
          if (past.trailing_comma) bump();
          return std::unexpected(syntax("trailing comma"));
        }
        continue;
      }
      if (n == close) {
        bump();
        return {};
      }
      if (n < 0) return std::unexpected(syntax(list ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (past.bad_separator) bump();
      return std::unexpected(syntax(list ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
  }

  std::expected<void, Fault> expect_colon() {
    int c = peek_nonblank();
    if (c < 0) return std::unexpected(syntax("EOF while parsing an object"));
    if (c != ':') return std::unexpected(syntax("expected `:`"));
    bump();
    return {};
  }

 private:
  // Adds one level for each element of a list or object.
  std::expected<void, Fault> skipped(int depth) {
    auto v = skip(depth + 1);
    if (!v) return std::unexpected(v.error());
    return {};
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. Fewer than four
  // before the end is an EOF fault.
  std::expected<std::uint32_t, Fault> hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return std::unexpected(syntax("EOF while parsing a string"));
      char c = s_[pos_++];
      int v = vumi::text::hex_digit_value(c);
      if (v < 0) return std::unexpected(syntax("invalid escape"));
      value = value * 16 + static_cast<std::uint32_t>(v);
    }
    return value;
  }

  // Compares byte by byte, so "nul" at the end gives EOF and "nulx" gives "expected ident", placed
  // after the mismatched byte.
  std::expected<std::string, Fault> ident(std::string_view word, std::string_view kind) {
    for (char expected : word) {
      if (at_end()) return std::unexpected(syntax("EOF while parsing a value"));
      if (s_[pos_++] != expected) return std::unexpected(syntax("expected ident"));
    }
    return std::string(kind);
  }

  // The caller has seen '-' or a digit, so s_[pos_] exists. A leading zero may not be followed by
  // a digit ("01" fails). A fraction or exponent makes the kind floating point: "-1.5e3" gives
  // "floating point `-1.5e3`", while "42" gives "integer `42`".
  std::expected<std::string, Fault> number() {
    std::size_t start = pos_;
    bool fraction = false;
    if (s_[pos_] == '-') bump();
    auto digit = [&] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) {
      if (at_end()) return std::unexpected(syntax("EOF while parsing a value"));
      bump();
      return std::unexpected(syntax("invalid number"));
    }
    if (s_[pos_] == '0') {
      bump();
      if (digit()) {
        bump();
        return std::unexpected(syntax("invalid number"));
      }
    } else {
      while (digit()) bump();
    }
    if (!at_end() && s_[pos_] == '.') {
      fraction = true;
      bump();
      if (!digit()) {
        // The fault goes after the byte that should have been a digit, or at the end when there is
        // none.
        if (!at_end()) bump();
        return std::unexpected(syntax(at_end() ? "EOF while parsing a value" : "invalid number"));
      }
      while (digit()) bump();
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      fraction = true;
      bump();
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) bump();
      if (!digit()) {
        if (!at_end()) bump();
        return std::unexpected(syntax(at_end() ? "EOF while parsing a value" : "invalid number"));
      }
      while (digit()) bump();
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (fraction) return fmt::format("floating point `{}`", text);
    return fmt::format("integer `{}`", text);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string position_suffix(std::string_view body, std::size_t position) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < position && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// Reads one member's value at the reader's position.
std::expected<JsonValue, std::pair<Fault, std::string>> read_member(Reader& r, const JsonMember& member,
                                                                  std::string path) {
  // A value of the wrong type is skipped whole before the data fault is made, so its position
  // falls after that value. Syntax faults inside it win over the type fault.
  int c = r.peek_nonblank();
  if (member.type == JsonMemberType::String) {
    if (c == '"') {
      auto text = r.string(true);
      if (!text) return std::unexpected(std::pair{text.error(), path});
      return JsonValue(std::move(*text));
    }
    auto kind = r.skip(1);
    if (!kind) return std::unexpected(std::pair{kind.error(), path});
    return std::unexpected(
        std::pair{r.data(fmt::format("invalid type: {}, expected a string", *kind)), path});
  }
  if (c != '[') {
    auto kind = r.skip(1);
    if (!kind) return std::unexpected(std::pair{kind.error(), path});
    return std::unexpected(
        std::pair{r.data(fmt::format("invalid type: {}, expected a sequence", *kind)), path});
  }
  std::vector<std::string> items;
  // Stays the member's own path for separator and end faults; it becomes "key[i]" only when item i
  // itself is at fault.
  std::string fault_path = path;
  auto done = r.elements(']', {.bad_separator = true}, [&]() -> std::expected<void, Fault> {
    int n = r.peek_nonblank();
    if (n < 0) return std::unexpected(r.syntax("EOF while parsing a list"));
    std::string item_path = fmt::format("{}[{}]", path, items.size());
    if (n != '"') {
      fault_path = item_path;
      // Depth 2: the item sits inside the member's list.
      auto kind = r.skip(2);
      if (!kind) return std::unexpected(kind.error());
      return std::unexpected(r.data(fmt::format("invalid type: {}, expected a string", *kind)));
    }
    auto text = r.string(true);
    if (!text) {
      fault_path = item_path;
      return std::unexpected(text.error());
    }
    items.push_back(std::move(*text));
    return {};
  });
  if (!done) return std::unexpected(std::pair{done.error(), fault_path});
  return JsonValue(std::move(items));
}

}  // namespace

std::expected<std::vector<JsonValue>, JsonError> read_json_struct(std::string_view body,
                                                                  std::string_view struct_name,
                                                                  std::span<const JsonMember> members) {
  Reader r(body);
  // Only data faults carry the member path prefix. Syntax faults show the position alone.
  auto fail = [&](const Fault& fault, std::string_view path) {
    std::string message;
    if (!path.empty() && fault.kind == JsonError::Kind::Data) message = fmt::format("{}: ", path);
    message += fault.text;
    message += position_suffix(body, fault.position);
    return std::unexpected(JsonError{fault.kind, std::move(message)});
  };

  // One optional slot per member, so a duplicate or missing member can be detected.
  std::vector<std::optional<JsonValue>> values(members.size());
  int c = r.peek_nonblank();
  if (c == '{') {
    std::string fault_path;
    auto done = r.elements('}', {.trailing_comma = true, .bad_separator = true}, [&]() -> std::expected<void, Fault> {
      int n = r.peek_nonblank();
      if (n < 0) return std::unexpected(r.syntax("EOF while parsing an object"));
      if (n != '"') {
        r.bump();
        return std::unexpected(r.syntax("key must be a string"));
      }
      // Keys are read with keep true, so they are checked as UTF-8 before being matched.
      auto key = r.string(true);
      if (!key) return std::unexpected(key.error());
      std::size_t index = 0;
      while (index < members.size() && members[index].name != *key) ++index;
      // A known key seen twice is refused before its value is looked at.
      if (index < members.size() && values[index]) {
        return std::unexpected(r.data(fmt::format("duplicate field `{}`", *key)));
      }
      auto colon = r.expect_colon();
      if (!colon) return colon;
      // The values of unknown keys are still checked for syntax, but not stored.
      if (index == members.size()) {
        auto skipped = r.skip(1);
        if (!skipped) return std::unexpected(skipped.error());
        return {};
      }
      auto value = read_member(r, members[index], *key);
      if (!value) {
        fault_path = std::move(value.error().second);
        return std::unexpected(std::move(value.error().first));
      }
      values[index] = std::move(*value);
      return {};
    });
    if (!done) return fail(done.error(), fault_path);
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Reported at the position after the closing brace.
      if (!values[i]) return fail(r.data(fmt::format("missing field `{}`", members[i].name)), "");
    }
  } else if (c == '[') {
    r.bump();
    std::size_t count = 0;
    while (count < members.size()) {
      int n = r.peek_nonblank();
      if (n == ']' || n < 0) {
        if (n < 0) return fail(r.syntax("EOF while parsing a list"), "");
        r.bump();
        return fail(r.data(fmt::format("invalid length {}, expected {} with {} element{}", count,
                                       struct_name, members.size(), members.size() == 1 ? "" : "s")),
                    "");
      }
      if (count > 0) {
        if (n != ',') {
          r.bump();
          return fail(r.syntax("expected `,` or `]`"), "");
        }
        r.bump();
      }
      auto value = read_member(r, members[count], fmt::format("[{}]", count));
      if (!value) return fail(value.error().first, value.error().second);
      values[count] = std::move(*value);
      ++count;
    }
    // All members have been read, so a comma here means there are more elements than members. The
    // bump places the fault after that byte.
    int n = r.peek_nonblank();
    if (n < 0) return fail(r.syntax("EOF while parsing a list"), "");
    r.bump();
    if (n == ',') return fail(r.syntax("trailing characters"), "");
    if (n != ']') return fail(r.syntax("expected `,` or `]`"), "");
  } else {
    // Depth 0: this is the top-level value.
    auto kind = r.skip(0);
    if (!kind) return fail(kind.error(), "");
    return fail(r.data(fmt::format("invalid type: {}, expected {}", *kind, struct_name)), "");
  }
  // Anything but blanks after the value is refused.
  if (r.peek_nonblank() >= 0) {
    r.bump();
    return fail(r.syntax("trailing characters"), "");
  }
  // Every slot is filled at this point: missing members were refused above, and the array form
  // filled each slot in turn.
  std::vector<JsonValue> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::move(*v));
  return out;
}

}  // namespace zederid_or::web_api
