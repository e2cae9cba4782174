// An ordered YAML value: what the metadata holds beside its four named params.
//
// Scalars are already resolved to their type (null, bool, integer, float,
// string). Integers keep their sign class: UInt for 0..2^64-1, NegInt for
// negative values. Mappings keep their entries in the order of the text and
// are compared in order. A value with an application tag (e.g. `!unit 5`)
// is a Tagged value wrapping the tagged content, possibly tagged again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vumiacq::acquisition {

class YamlValue;
using YamlSequence = std::vector<YamlValue>;
// Entries in order; keys are unique in every mapping the store produces.
using YamlMapping = std::vector<std::pair<YamlValue, YamlValue>>;

struct YamlNull {
  friend bool operator==(YamlNull, YamlNull) noexcept { return true; }
};

// A tag and the value it wraps.
struct YamlTagged {
  std::string tag;  // as written, e.g. "!unit"
  std::unique_ptr<YamlValue> value;

  YamlTagged(std::string t, YamlValue v);
  YamlTagged(const YamlTagged& other);
  YamlTagged& operator=(const YamlTagged& other);
  YamlTagged(YamlTagged&&) noexcept = default;
  YamlTagged& operator=(YamlTagged&&) noexcept = default;
  ~YamlTagged();

  friend bool operator==(const YamlTagged& a, const YamlTagged& b);
};

class YamlValue {
 public:
  enum class Type { Null, Bool, UInt, NegInt, Float, String, Sequence, Mapping, Tagged };

  YamlValue() : v_(YamlNull{}) {}
  YamlValue(YamlNull) : v_(YamlNull{}) {}
  YamlValue(bool b) : v_(b) {}
  YamlValue(std::uint64_t u) : v_(u) {}
  // Negative values become NegInt, the others UInt.
  YamlValue(std::int64_t i);
  YamlValue(int i) : YamlValue(static_cast<std::int64_t>(i)) {}
  YamlValue(unsigned int u) : v_(std::uint64_t{u}) {}
  YamlValue(double d) : v_(d) {}
  YamlValue(std::string s) : v_(std::move(s)) {}
  YamlValue(std::string_view s) : v_(std::string(s)) {}
  YamlValue(const char* s) : v_(std::string(s)) {}
  YamlValue(YamlSequence s) : v_(std::move(s)) {}
  YamlValue(YamlMapping m) : v_(std::move(m)) {}
  YamlValue(YamlTagged t) : v_(std::move(t)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }

  // Typed access; empty/nullptr when the value has another type. No
  // conversions between types and no looking through tags.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;  // UInt only
  std::optional<std::int64_t> as_i64() const;   // NegInt, or UInt up to INT64_MAX
  std::optional<double> as_f64() const;         // Float only
  const std::string* as_string() const;
  const YamlSequence* as_sequence() const;
  const YamlMapping* as_mapping() const;
  const YamlTagged* as_tagged() const;

  // The value inside all tags (the value itself when untagged).
  const YamlValue& untagged() const;

  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  // Order matches Type.
  std::variant<YamlNull, bool, std::uint64_t, std::int64_t, double, std::string, YamlSequence,
               YamlMapping, YamlTagged>
      v_;
};

// The prefix of the standard tags, e.g. "tag:yaml.org,2002:int".
inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// True when no two keys of `mapping` are equal.
bool keys_are_unique(const YamlMapping& mapping);

// The value of the first entry whose key is the string `key`; nullptr when
// absent.
const YamlValue* find(const YamlMapping& mapping, std::string_view key);

}  // namespace vumiacq::acquisition
