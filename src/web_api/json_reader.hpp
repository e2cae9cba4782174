// Reading JSON request bodies into body models.
//
// The reader checks the body as it goes and stops at the first fault, whose
// message ends with " at line L column C" (where reading stopped). Syntax
// faults and faults of shape are told apart: the HTTP layer answers the first
// with 400 and the second with 422.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zederid_or::web_api {

struct JsonError {
  enum class Kind { Syntax, Data } kind;
  // Complete detail, e.g. "packages: invalid type: integer `1`, expected a
  // sequence at line 1 column 13" (member path first when inside a member).
  std::string message;
};

enum class JsonMemberType { String, StringList };

struct JsonMember {
  std::string_view name;
  JsonMemberType type;
};

using JsonValue = std::variant<std::string, std::vector<std::string>>;

// Reads a struct model with the given required members from `body`: either
// an object (unknown members skipped, duplicates refused) or an array of the
// members in order. `struct_name` is used in messages ("struct DataPackages").
std::expected<std::vector<JsonValue>, JsonError> read_json_struct(std::string_view body,
                                                                  std::string_view struct_name,
                                                                  std::span<const JsonMember> members);

// Specialised for every listed model (model.hpp):
//   static std::expected<T, JsonError> parse(std::string_view body);
template <class T>
struct JsonModel;

}  // namespace zederid_or::web_api
