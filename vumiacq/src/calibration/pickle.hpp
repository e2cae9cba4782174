// A decoder for the data-only subset of Python's pickle format (protocols
// 0 to 5): None, bools, ints, floats, str, bytes, lists, tuples, dicts, sets
// and frozensets, with the memo and marks. Every opcode that would import a
// name, call an object or reach outside the stream (GLOBAL, STACK_GLOBAL,
// REDUCE, BUILD, INST, OBJ, NEWOBJ, NEWOBJ_EX, EXT1/2/4, PERSID, BINPERSID,
// NEXT_BUFFER, READONLY_BUFFER) is refused, so decoding never runs code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vumiacq/src/calibration/byte_source.hpp"

namespace vumiacq::calibration::pickle {

// A decoded value. Containers and strings live in the Document and are
// referred to by index, so memo references share them as Python would.
struct Value {
  enum class Kind : std::uint8_t {
    None,
    Bool,
    Int,     // fits int64
    UInt,    // above INT64_MAX, fits uint64
    BigInt,  // does not fit 64 bits (value not kept)
    Float,
    Str,    // UTF-8 text
    Bytes,  // bytes or bytearray
    List,
    Tuple,
    Dict,  // items hold key, value, key, value, ...
    Set,
    FrozenSet,
  };
  Kind kind = Kind::None;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    std::uint32_t ref;  // Str/Bytes: index into strings; containers: into objects
  };
  Value() : u(0) {}

  bool is_container() const noexcept { return kind >= Kind::List; }
  bool is_sequence() const noexcept { return kind == Kind::List || kind == Kind::Tuple; }
};

struct Object {
  Value::Kind kind;
  std::vector<Value> items;
};

struct Document {
  std::vector<std::string> strings;
  std::vector<Object> objects;
  Value root;

  const Object& object(const Value& v) const { return objects.at(v.ref); }
  const std::string& string(const Value& v) const { return strings.at(v.ref); }
  // The value of the last entry whose key is the text `key` in a dict; null
  // when `dict` is not a dict or has no such key (Python keeps the last
  // value of a repeated key).
  const Value* dict_get(const Value& dict, std::string_view key) const;
};

struct Limits {
  // Total number of values held in containers and on the stack.
  std::size_t max_values = std::size_t{1} << 26;
};

// Decodes one pickle from `src` up to and including its STOP opcode. It does
// not look at what follows. The error text is a reason for logs and tests.
std::expected<Document, std::string> load(ByteSource& src, Limits limits = {});

}  // namespace vumiacq::calibration::pickle
