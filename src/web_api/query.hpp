// Reading query strings into query models.
//
// The string is read as application/x-www-form-urlencoded; keys are matched
// exactly, unknown keys are skipped unseen, a known key given twice fails at
// its second occurrence ("duplicate field `k`"), integers are plain decimal
// with at most one leading '+', and the first required key that never came
// fails the reading ("missing field `k`").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zederid_or::web_api {

enum class QueryType {
  Text,
  U8,
  U32,
  U64,
  // A nested model: no query text can fill it, so any value is refused
  // with "invalid type: string \"v\", expected <expecting>".
  Nested,
};

struct QueryKey {
  std::string_view name;
  QueryType type;
  bool required;
  std::string_view expecting = {};  // Nested only, e.g. "struct D2xxTimeouts"
};

using QueryValue = std::variant<std::string, std::uint64_t>;

// One value per key of `keys` (nullopt when absent), or the failure text.
std::expected<std::vector<std::optional<QueryValue>>, std::string> read_query_keys(
    std::string_view query, std::span<const QueryKey> keys);

// The form-urlencoded pairs of `query`, decoded ('+' is a blank, percent
// escapes are bytes, invalid UTF-8 replaced with U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Decimal unsigned integer with the bounds of the target type; failures:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

// Specialised for every listed model (model.hpp):
//   static std::expected<T, std::string> parse(std::string_view query);
template <class T>
struct QueryModel;

}  // namespace zederid_or::web_api
