/*
 * Implements YamlValue's accessors, equality and key lookup over its variant, and YamlTagged's
 * deep copy of the value it owns through a unique_ptr. Equality first compares the variant index,
 * so a UInt never equals a NegInt or a Float holding the same number. Floats compare by NaN-ness
 * and sign as well as by value. keys_are_unique feeds each key of a mapping to a KeySet, which
 * hashes string keys and compares every other key pairwise with that equality.
 */
#include "vumiacq/src/acquisition/yaml_value.hpp"

#include <cstdint>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace vumiacq::acquisition {

YamlTagged::YamlTagged(std::string t, YamlValue v)
    : tag(std::move(t)), value(std::make_unique<YamlValue>(std::move(v))) {}

YamlTagged::YamlTagged(const YamlTagged& other)
    : tag(other.tag),
      value(other.value ? std::make_unique<YamlValue>(*other.value) : nullptr) {}

// The deep copy is made first, so if allocating it throws, *this is left unchanged; the defaulted
// move assignment then takes over its tag and pointer.
YamlTagged& YamlTagged::operator=(const YamlTagged& other) {
  if (this != &other) {
    YamlTagged copy(other);
    *this = std::move(copy);
  }
  return *this;
}

YamlTagged::~YamlTagged() = default;

bool operator==(const YamlTagged& a, const YamlTagged& b) {
  if (a.tag != b.tag) return false;
  // A moved-from YamlTagged has a null value; two such values equal each other, but one never
  // equals a filled one.
  if (!a.value || !b.value) return !a.value && !b.value;
  return *a.value == *b.value;
}

// Non-negative values are stored as uint64_t, so YamlValue(5) and YamlValue(5u) land in the same
// UInt alternative and compare equal.
YamlValue::YamlValue(std::int64_t i) {
  if (i < 0)
    v_ = i;
  else
    v_ = static_cast<std::uint64_t>(i);
}

std::optional<bool> YamlValue::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return std::nullopt;
}

std::optional<std::uint64_t> YamlValue::as_u64() const {
  if (auto p = std::get_if<std::uint64_t>(&v_)) return *p;
  return std::nullopt;
}

std::optional<std::int64_t> YamlValue::as_i64() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  // A UInt is read as signed only up to INT64_MAX; 2^63, for example, gives empty rather than
  // wrapping to a negative number.
  if (auto p = std::get_if<std::uint64_t>(&v_)) {
    if (*p <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*p);
  }
  return std::nullopt;
}

std::optional<double> YamlValue::as_f64() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  return std::nullopt;
}

const std::string* YamlValue::as_string() const { return std::get_if<std::string>(&v_); }
const YamlSequence* YamlValue::as_sequence() const { return std::get_if<YamlSequence>(&v_); }
const YamlMapping* YamlValue::as_mapping() const { return std::get_if<YamlMapping>(&v_); }
const YamlTagged* YamlValue::as_tagged() const { return std::get_if<YamlTagged>(&v_); }

const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (const YamlTagged* t = v->as_tagged()) {
    // Stops at a tag whose content was moved out and returns that tagged value itself.
    if (!t->value) break;
    v = t->value.get();
  }
  return *v;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  // Floats compare by bit pattern so that NaN keys still equal themselves
  // (duplicate detection) and -0.0 differs from 0.0 as it does in the text.
  if (auto x = std::get_if<double>(&a.v_)) {
    double y = std::get<double>(b.v_);
    // x != x holds only for NaN, so any two NaNs are equal here whatever their payload.
    if (*x != *x && y != y) return true;
    // 0.0 == -0.0 is true in IEEE arithmetic, so the sign bit is checked separately to keep them
    // apart.
    return *x == y && std::signbit(*x) == std::signbit(y);
  }
  return a.v_ == b.v_;
}

// Linear scan, so with duplicate keys the first wins; keys that are not strings, including tagged
// strings, never match.
const YamlValue* find(const YamlMapping& mapping, std::string_view key) {
  for (const auto& [k, v] : mapping) {
    if (const std::string* s = k.as_string(); s && *s == key) return &v;
  }
  return nullptr;
}

namespace {

// Keys already seen in one mapping; string keys hashed, others compared.
// Holds pointers: the keys must outlive it.
class KeySet {
 public:
  bool insert(const YamlValue& key) {
    // A key that is tagged, numeric or a collection falls back to a linear search with operator==,
    // so n such keys cost O(n^2) comparisons.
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

}  // namespace

bool keys_are_unique(const YamlMapping& mapping) {
  KeySet seen;
  for (const auto& [k, v] : mapping)
    if (!seen.insert(k)) return false;
  return true;
}

}  // namespace vumiacq::acquisition
