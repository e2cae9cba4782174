#include "vumiacq/src/calibration/pickle.hpp"
#include "vumiacq/src/calibration/pickle_budget.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace vumiacq::calibration::pickle {
namespace {

using Kind = Value::Kind;
using Error = std::unexpected<std::string>;

constexpr int kHighestProtocol = 5;

Value scalar_int(std::int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.i = i;
  return v;
}

Value scalar_uint(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return scalar_int(static_cast<std::int64_t>(u));
  }
  Value v;
  v.kind = Kind::UInt;
  v.u = u;
  return v;
}

Value scalar_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.b = b;
  return v;
}

Value scalar_float(double f) {
  Value v;
  v.kind = Kind::Float;
  v.f = f;
  return v;
}

Value big_int() {
  Value v;
  v.kind = Kind::BigInt;
  return v;
}

// Decimal integer text as Python's int() reads it for pickles: optional
// blanks, optional sign, digits.
std::optional<Value> parse_int_text(std::string_view text) {
  text = vumi::text::trim_whitespace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (ec == std::errc::result_out_of_range) return big_int();
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  if (!negative) return scalar_uint(mag);
  constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
  if (mag > kMinMag) return big_int();
  if (mag == kMinMag) return scalar_int(std::numeric_limits<std::int64_t>::min());
  return scalar_int(-static_cast<std::int64_t>(mag));
}

std::optional<double> parse_float_text(std::string_view text) {
  text = vumi::text::trim_whitespace(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (p != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Python gives inf for overflow and 0 for underflow; the sign survives.
    const bool neg = text[0] == '-';
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text.find("e-") != std::string_view::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity()
               : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return d;
}

// Little-endian two's complement integer of LONG1/LONG4.
Value long_from_bytes(std::string_view b) {
  const std::size_t n = b.size();
  if (n == 0) return scalar_int(0);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  const bool negative = (byte(n - 1) & 0x80) != 0;
  for (std::size_t i = 8; i < n; ++i) {
    if (byte(i) != (negative ? 0xFF : 0x00)) return big_int();
  }
  if (negative && n > 8 && (byte(7) & 0x80) == 0) return big_int();
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) u |= std::uint64_t{byte(i)} << (8 * i);
  if (negative) {
    if (n < 8) u |= ~std::uint64_t{0} << (8 * n);  // sign-extend
    return scalar_int(static_cast<std::int64_t>(u));
  }
  return scalar_uint(u);
}

// The raw-unicode-escape text of the UNICODE opcode: \uXXXX and \UXXXXXXXX
// escapes, every other byte a Latin-1 code point.
std::optional<std::string> decode_raw_unicode_escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(in[i]);
    if (c == '\\' && i + 1 < in.size() && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
      // Python's encoder writes a backslash itself as \u005c, so every
      // backslash followed by u or U starts an escape.
      const std::size_t len = in[i + 1] == 'u' ? 4 : 8;
      if (i + 2 + len > in.size()) return std::nullopt;
      auto cp = vumi::text::parse_hex_number(in.substr(i + 2, len));
      if (!cp || *cp > 0x10FFFF) return std::nullopt;
      vumi::text::append_utf8(out, static_cast<std::uint32_t>(*cp));
      i += 1 + len;
    } else {
      vumi::text::append_utf8(out, c);
    }
  }
  return out;
}

// The quoted repr of the STRING opcode (Python 2 str), read as ASCII text.
std::optional<std::string> decode_string_repr(std::string_view in) {
  if (in.size() < 2 || in.front() != in.back() || (in.front() != '\'' && in.front() != '"')) {
    return std::nullopt;
  }
  in = in.substr(1, in.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\' || i + 1 == in.size()) {
      out += c;
      continue;
    }
    const char e = in[++i];
    switch (e) {
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\n': break;
      case 'x': {
        if (i + 2 >= in.size()) return std::nullopt;
        auto v = vumi::text::parse_hex_number(in.substr(i + 1, 2));
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int k = 0; k < 2 && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '7';
               ++k) {
            v = v * 8 + static_cast<unsigned>(in[++i] - '0');
          }
          out += static_cast<char>(v & 0xFF);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  for (unsigned char c : out) {
    if (c >= 0x80) return std::nullopt;  // decoded as ASCII
  }
  return out;
}

class Loader {
 public:
  Loader(ByteSource& src, Limits limits) : src_(src), limits_(limits) {}

  std::expected<Document, std::string> run() {
    for (;;) {
      const auto op = src_.read_byte();
      if (!op) return Error("pickle data was truncated");
      if (*op == '.') {  // STOP
        if (avail() == 0) return Error("STOP with an empty stack");
        doc_.root = stack_.back();
        return std::move(doc_);
      }
      if (auto r = step(*op); !r) return std::unexpected(std::move(r.error()));
    }
  }

 private:
  using Step = std::expected<void, std::string>;

  std::size_t avail() const { return stack_.size() - (marks_.empty() ? 0 : marks_.back()); }

  Step count(std::size_t n) {
    values_ += n;
    if (values_ > limits_.max_values) return Error("too many values");
    return {};
  }

  std::uint64_t cost_of(const Value& v) const {
    switch (v.kind) {
      case Kind::None:
      case Kind::Bool:
        return Budget::kReferenceCost;
      case Kind::Int:
      case Kind::UInt:
      case Kind::BigInt:
      case Kind::Float:
        return Budget::kNumberCost;
      case Kind::Str:
      case Kind::Bytes:
        return Budget::kObjectCost + doc_.strings[v.ref].size();
      default:
        return Budget::kObjectCost;
    }
  }

  Step push(Value v) { return push(v, cost_of(v)); }
  // A value already held (DUP, a memo get): only the reference is new.
  Step push_reference(Value v) { return push(v, Budget::kReferenceCost); }

  Step push(Value v, std::uint64_t cost) {
    if (auto r = count(1); !r) return r;
    if (auto r = budget_.value(src_.count(), cost); !r) return r;
    if (auto r = budget_.stack(stack_.size() + 1); !r) return r;
    stack_.push_back(v);
    return {};
  }

  std::expected<Value, std::string> pop() {
    if (avail() == 0) return Error("stack underflow");
    Value v = stack_.back();
    stack_.pop_back();
    return v;
  }

  std::expected<std::vector<Value>, std::string> pop_mark() {
    if (marks_.empty()) return Error("could not find MARK");
    const std::size_t at = marks_.back();
    marks_.pop_back();
    budget_.mark_taken();
    std::vector<Value> items(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
    stack_.resize(at);
    return items;
  }

  Value new_object(Kind kind, std::vector<Value> items = {}) {
    doc_.objects.push_back(Object{kind, std::move(items)});
    Value v;
    v.kind = kind;
    v.ref = static_cast<std::uint32_t>(doc_.objects.size() - 1);
    return v;
  }

  Value new_string(Kind kind, std::string s) {
    doc_.strings.push_back(std::move(s));
    Value v;
    v.kind = kind;
    v.ref = static_cast<std::uint32_t>(doc_.strings.size() - 1);
    return v;
  }

  Step push_object(Kind kind, std::vector<Value> items = {}) {
    if (doc_.objects.size() >= std::numeric_limits<std::uint32_t>::max()) {
      return Error("too many objects");
    }
    return push(new_object(kind, std::move(items)));
  }

  Step push_string(Kind kind, std::string s) {
    if (doc_.strings.size() >= std::numeric_limits<std::uint32_t>::max()) {
      return Error("too many strings");
    }
    return push(new_string(kind, std::move(s)));
  }

  // Reads a little-endian unsigned integer of `n` bytes.
  std::expected<std::uint64_t, std::string> read_le(std::size_t n) {
    scratch_.clear();
    if (!src_.read(n, scratch_)) return Error("pickle data was truncated");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(scratch_[i])} << (8 * i);
    return v;
  }

  std::expected<std::string, std::string> read_bytes(std::uint64_t n) {
    std::string out;
    if (n > std::numeric_limits<std::size_t>::max() || !src_.read(static_cast<std::size_t>(n), out)) {
      return Error("pickle data was truncated");
    }
    return out;
  }

  // A text line without its line feed.
  std::expected<std::string, std::string> read_line() {
    std::string line;
    for (;;) {
      const auto b = src_.read_byte();
      if (!b) return Error("pickle data was truncated");
      if (*b == '\n') return line;
      line += static_cast<char>(*b);
    }
  }

  std::expected<std::uint64_t, std::string> read_memo_key_line() {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    auto v = parse_int_text(*line);
    if (!v || v->kind != Kind::Int || v->i < 0) return Error("invalid memo key");
    return static_cast<std::uint64_t>(v->i);
  }

  Step memo_put(std::uint64_t key) {
    if (avail() == 0) return Error("memo put with an empty stack");
    if (auto r = budget_.memo_put(key); !r) return r;
    memo_[key] = stack_.back();
    return {};
  }

  Step memo_get(std::uint64_t key) {
    const auto it = memo_.find(key);
    if (it == memo_.end()) return Error("memo key not found");
    return push_reference(it->second);
  }

  Object* top_object(Kind want) {
    if (avail() == 0) return nullptr;
    const Value& t = stack_.back();
    if (t.kind != want) return nullptr;
    return &doc_.objects[t.ref];
  }

  Step append_items(std::vector<Value> items, Kind want) {
    Object* target = top_object(want);
    if (!target) return Error("append target has the wrong type");
    if (auto r = count(items.size()); !r) return r;
    target->items.insert(target->items.end(), items.begin(), items.end());
    return {};
  }

  Step step(std::uint8_t op) {
    switch (op) {
      case 0x80: {  // PROTO
        auto p = src_.read_byte();
        if (!p) return Error("pickle data was truncated");
        if (*p > kHighestProtocol) return Error(fmt::format("unsupported pickle protocol: {}", *p));
        return {};
      }
      case 0x95: {  // FRAME: framing is only a read-ahead hint
        auto n = read_le(8);
        if (!n) return std::unexpected(n.error());
        return {};
      }
      case '(':  // MARK
        if (auto r = budget_.mark(); !r) return r;
        marks_.push_back(stack_.size());
        return {};
      case '0':  // POP
        if (avail() > 0) {
          stack_.pop_back();
          return {};
        } else {
          auto r = pop_mark();
          if (!r) return std::unexpected(r.error());
          return {};
        }
      case '1': {  // POP_MARK
        auto r = pop_mark();
        if (!r) return std::unexpected(r.error());
        return {};
      }
      case '2':  // DUP
        if (avail() == 0) return Error("DUP with an empty stack");
        return push_reference(stack_.back());
      case 'N':
        return push(Value{});
      case 0x88:
        return push(scalar_bool(true));
      case 0x89:
        return push(scalar_bool(false));
      case 'I': {  // INT (text)
        auto line = read_line();
        if (!line) return std::unexpected(line.error());
        if (*line == "00") return push(scalar_bool(false));
        if (*line == "01") return push(scalar_bool(true));
        auto v = parse_int_text(*line);
        if (!v) return Error("invalid INT");
        return push(*v);
      }
      case 'L': {  // LONG (text)
        auto line = read_line();
        if (!line) return std::unexpected(line.error());
        std::string_view t = vumi::text::trim_whitespace(*line);
        if (!t.empty() && t.back() == 'L') t.remove_suffix(1);
        auto v = parse_int_text(t);
        if (!v) return Error("invalid LONG");
        return push(*v);
      }
      case 'J': {  // BININT
        auto u = read_le(4);
        if (!u) return std::unexpected(u.error());
        return push(scalar_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(*u))));
      }
      case 'K': {  // BININT1
        auto u = read_le(1);
        if (!u) return std::unexpected(u.error());
        return push(scalar_int(static_cast<std::int64_t>(*u)));
      }
      case 'M': {  // BININT2
        auto u = read_le(2);
        if (!u) return std::unexpected(u.error());
        return push(scalar_int(static_cast<std::int64_t>(*u)));
      }
      case 0x8a: {  // LONG1
        auto n = read_le(1);
        if (!n) return std::unexpected(n.error());
        auto b = read_bytes(*n);
        if (!b) return std::unexpected(b.error());
        return push(long_from_bytes(*b));
      }
      case 0x8b: {  // LONG4
        auto n = read_le(4);
        if (!n) return std::unexpected(n.error());
        if (static_cast<std::int32_t>(static_cast<std::uint32_t>(*n)) < 0) {
          return Error("LONG pickle has negative byte count");
        }
        auto b = read_bytes(*n);
        if (!b) return std::unexpected(b.error());
        return push(long_from_bytes(*b));
      }
      case 'F': {  // FLOAT (text)
        auto line = read_line();
        if (!line) return std::unexpected(line.error());
        auto d = parse_float_text(*line);
        if (!d) return Error("invalid FLOAT");
        return push(scalar_float(*d));
      }
      case 'G': {  // BINFLOAT, big-endian
        scratch_.clear();
        if (!src_.read(8, scratch_)) return Error("pickle data was truncated");
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<std::uint8_t>(scratch_[i]);
        return push(scalar_float(std::bit_cast<double>(bits)));
      }
      case 'S': {  // STRING (quoted repr)
        auto line = read_line();
        if (!line) return std::unexpected(line.error());
        std::string_view t = *line;
        while (!t.empty() && (t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
        auto s = decode_string_repr(t);
        if (!s) return Error("invalid STRING");
        return push_string(Kind::Str, std::move(*s));
      }
      case 'V': {  // UNICODE (raw-unicode-escape line)
        auto line = read_line();
        if (!line) return std::unexpected(line.error());
        auto s = decode_raw_unicode_escape(*line);
        if (!s) return Error("invalid UNICODE");
        return push_string(Kind::Str, std::move(*s));
      }
      case 'T':     // BINSTRING
      case 'X':     // BINUNICODE
      case 'B': {   // BINBYTES
        auto n = read_le(4);
        if (!n) return std::unexpected(n.error());
        if (op == 'T' && static_cast<std::int32_t>(static_cast<std::uint32_t>(*n)) < 0) {
          return Error("BINSTRING pickle has negative byte count");
        }
        auto b = read_bytes(*n);
        if (!b) return std::unexpected(b.error());
        return push_string(op == 'B' ? Kind::Bytes : Kind::Str, std::move(*b));
      }
      case 'U':     // SHORT_BINSTRING
      case 0x8c:    // SHORT_BINUNICODE
      case 'C': {   // SHORT_BINBYTES
        auto n = read_le(1);
        if (!n) return std::unexpected(n.error());
        auto b = read_bytes(*n);
        if (!b) return std::unexpected(b.error());
        return push_string(op == 'C' ? Kind::Bytes : Kind::Str, std::move(*b));
      }
      case 0x8d:    // BINUNICODE8
      case 0x8e:    // BINBYTES8
      case 0x96: {  // BYTEARRAY8
        auto n = read_le(8);
        if (!n) return std::unexpected(n.error());
        auto b = read_bytes(*n);
        if (!b) return std::unexpected(b.error());
        return push_string(op == 0x8d ? Kind::Str : Kind::Bytes, std::move(*b));
      }
      case ']':
        return push_object(Kind::List);
      case ')':
        return push_object(Kind::Tuple);
      case '}':
        return push_object(Kind::Dict);
      case 0x8f:
        return push_object(Kind::Set);
      case 'l':    // LIST
      case 't':    // TUPLE
      case 0x91: { // FROZENSET
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        const Kind k = op == 'l' ? Kind::List : op == 't' ? Kind::Tuple : Kind::FrozenSet;
        if (auto r = count(items->size()); !r) return r;
        return push_object(k, std::move(*items));
      }
      case 'd': {  // DICT
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        if (items->size() % 2 != 0) return Error("odd number of items for DICT");
        if (auto r = count(items->size()); !r) return r;
        return push_object(Kind::Dict, std::move(*items));
      }
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1..3
        const std::size_t n = op - 0x84u;
        if (avail() < n) return Error("stack underflow");
        std::vector<Value> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        if (auto r = count(n); !r) return r;
        return push_object(Kind::Tuple, std::move(items));
      }
      case 'a': {  // APPEND
        auto v = pop();
        if (!v) return std::unexpected(v.error());
        return append_items({*v}, Kind::List);
      }
      case 'e': {  // APPENDS
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        return append_items(std::move(*items), Kind::List);
      }
      case 's': {  // SETITEM
        auto v = pop();
        if (!v) return std::unexpected(v.error());
        auto k = pop();
        if (!k) return std::unexpected(k.error());
        return append_items({*k, *v}, Kind::Dict);
      }
      case 'u': {  // SETITEMS
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        if (items->size() % 2 != 0) return Error("odd number of items for SETITEMS");
        return append_items(std::move(*items), Kind::Dict);
      }
      case 0x90: {  // ADDITEMS
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        return append_items(std::move(*items), Kind::Set);
      }
      case 'p': {  // PUT
        auto k = read_memo_key_line();
        if (!k) return std::unexpected(k.error());
        return memo_put(*k);
      }
      case 'q': {  // BINPUT
        auto k = read_le(1);
        if (!k) return std::unexpected(k.error());
        return memo_put(*k);
      }
      case 'r': {  // LONG_BINPUT
        auto k = read_le(4);
        if (!k) return std::unexpected(k.error());
        return memo_put(*k);
      }
      case 0x94:  // MEMOIZE
        return memo_put(budget_.memo_size());
      case 'g': {  // GET
        auto k = read_memo_key_line();
        if (!k) return std::unexpected(k.error());
        return memo_get(*k);
      }
      case 'h': {  // BINGET
        auto k = read_le(1);
        if (!k) return std::unexpected(k.error());
        return memo_get(*k);
      }
      case 'j': {  // LONG_BINGET
        auto k = read_le(4);
        if (!k) return std::unexpected(k.error());
        return memo_get(*k);
      }
      default:
        // Everything that imports, calls or reaches outside the stream, and
        // anything unknown.
        return Error(fmt::format("refused pickle opcode 0x{:02x}", op));
    }
  }

  CountingSource src_;
  Budget budget_;
  Limits limits_;
  Document doc_;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, Value> memo_;
  std::string scratch_;
  std::size_t values_ = 0;
};

}  // namespace

const Value* Document::dict_get(const Value& dict, std::string_view key) const {
  if (dict.kind != Kind::Dict) return nullptr;
  const auto& items = objects.at(dict.ref).items;
  const Value* found = nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].kind == Kind::Str && strings.at(items[i].ref) == key) found = &items[i + 1];
  }
  return found;
}

std::expected<Document, std::string> load(ByteSource& src, Limits limits) {
  return Loader(src, limits).run();
}

}  // namespace vumiacq::calibration::pickle
