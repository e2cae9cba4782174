// The machinery behind the models of the HTTP API (models.hpp).
//
// A model is declared once, as the list of its members in `Model<T>`: key,
// member pointer and description, in published order. From that list come
// the query reading (read_query<T>, router.hpp), the JSON body reading
// (read_json<T>), the answers (to_json: compact, members in list order,
// absent optionals as null), the log form (`debug_text`:
// `Name { key: value, ... }`, texts quoted, optionals as None / Some(value))
// and the document's parameters and schemas (api_schemas.hpp). A member is
// required exactly when its type is not std::optional.
//
// Member types a list may hold: std::string, bool, unsigned integers,
// std::vector and std::optional of those, another model, and a JSON value.
// A model without a member list (a variant) writes its answer itself:
// `Model<T>::to_json`.
//
// A query may give a nested model's members as flat keys of their own (all
// or none); the reader tells the model that only some came through the bool
// member that `Model<T>::unpaired` points to, which every query model with a
// nested member declares.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/web_api/json_reader.hpp"
#include "src/web_api/query.hpp"
#include "text/debug_quote.hpp"

namespace zederid_or::web_api {

// ---- member lists --------------------------------------------------------------

template <class T, class M>
struct Member {
  using Type = M;
  std::string_view key;
  M T::*pointer;
  std::string_view description = {};
  // The schema's "format" of an unsigned integer whose wire width is fixed
  // beyond its type ("int64"); 8- to 32-bit members are "int32" anyway.
  std::string_view format = {};
};

template <class T, class M>
constexpr Member<T, M> member(std::string_view key, M T::*pointer, std::string_view description = {},
                              std::string_view format = {}) {
  return {key, pointer, description, format};
}

// Specialised once per model: `name` (used in log forms and messages) and
// `members`, a tuple of Member; a model may add what its own users read
// (models.hpp).
template <class T>
struct Model;

template <class T>
concept ListedModel = requires { Model<T>::members; };

// A model that writes its answer itself (the variants).
template <class T>
concept SelfWrittenModel = requires(const T& value) {
  { Model<T>::to_json(value) } -> std::same_as<nlohmann::ordered_json>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class M>
constexpr bool is_required = !IsOptional<M>::value;

// M without its std::optional.
template <class M>
struct PlainOf : std::type_identity<M> {};
template <class M>
struct PlainOf<std::optional<M>> : std::type_identity<M> {};
template <class M>
using Plain = typename PlainOf<M>::type;

// Calls visit(member) for every member of T's list, in order.
template <ListedModel T, class Visit>
constexpr void for_each_member(Visit&& visit) {
  std::apply([&](const auto&... m) { (visit(m), ...); }, Model<T>::members);
}

// ---- answers -----------------------------------------------------------------

// One member's value in the answer and in the log form; defined below the
// model templates that they and those call.
namespace detail {
template <class M>
nlohmann::ordered_json json_value(const M& value);
template <class M>
std::string debug_value(const M& value);
}  // namespace detail

template <ListedModel T>
nlohmann::ordered_json to_json(const T& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for_each_member<T>([&](const auto& m) { out[std::string(m.key)] = detail::json_value(value.*m.pointer); });
  return out;
}

namespace detail {
template <class>
constexpr bool is_vector = false;
template <class E>
constexpr bool is_vector<std::vector<E>> = true;

template <class M>
nlohmann::ordered_json json_value(const M& value) {
  if constexpr (IsOptional<M>::value) {
    return value ? json_value(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (is_vector<M>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : value) out.push_back(json_value(e));
    return out;
  } else if constexpr (ListedModel<M>) {
    return to_json(value);
  } else if constexpr (SelfWrittenModel<M>) {
    return Model<M>::to_json(value);
  } else {
    return nlohmann::ordered_json(value);
  }
}
}  // namespace detail

// ---- log forms ---------------------------------------------------------------

template <ListedModel T>
std::string debug_text(const T& value) {
  std::string out = fmt::format("{} {{", Model<T>::name);
  bool first = true;
  for_each_member<T>([&](const auto& m) {
    out += first ? " " : ", ";
    first = false;
    out += fmt::format("{}: {}", m.key, detail::debug_value(value.*m.pointer));
  });
  out += " }";
  return out;
}

namespace detail {
template <class M>
std::string debug_value(const M& value) {
  if constexpr (IsOptional<M>::value) {
    return value ? fmt::format("Some({})", debug_value(*value)) : std::string("None");
  } else if constexpr (is_vector<M>) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      out += debug_value(value[i]);
    }
    return out + "]";
  } else if constexpr (ListedModel<M>) {
    return debug_text(value);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return vumi::text::debug_quote(value);
  } else {
    static_assert(std::is_unsigned_v<M>, "a log form shows texts, unsigned numbers and models");
    return std::to_string(static_cast<std::uint64_t>(value));
  }
}
}  // namespace detail

// ---- readers -----------------------------------------------------------------

namespace detail {
template <class M>
constexpr QueryType query_type() {
  if constexpr (std::is_same_v<M, std::string>) return QueryType::Text;
  else if constexpr (std::is_same_v<M, std::uint8_t>) return QueryType::U8;
  else if constexpr (std::is_same_v<M, std::uint32_t>) return QueryType::U32;
  else if constexpr (std::is_same_v<M, std::uint64_t>) return QueryType::U64;
  else {
    static_assert(ListedModel<M>, "a query member is a text, u8, u32, u64 or a nested model");
    return QueryType::Nested;
  }
}


template <ListedModel M>
std::string_view struct_text() {
  static const std::string text = fmt::format("struct {}", Model<M>::name);
  return text;
}

// The keys of T in list order; then, for a nested model member, its own
// members as optional flat keys.
template <ListedModel T>
const std::vector<QueryKey>& query_keys() {
  static const std::vector<QueryKey> keys = [] {
    std::vector<QueryKey> out;
    for_each_member<T>([&](const auto& m) {
      using M = typename std::remove_cvref_t<decltype(m)>::Type;
      constexpr QueryType type = query_type<Plain<M>>();
      if constexpr (type == QueryType::Nested) {
        out.push_back({m.key, type, is_required<M>, struct_text<Plain<M>>()});
      } else {
        out.push_back({m.key, type, is_required<M>});
      }
    });
    for_each_member<T>([&](const auto& m) {
      using M = Plain<typename std::remove_cvref_t<decltype(m)>::Type>;
      if constexpr (query_type<M>() == QueryType::Nested) {
        for_each_member<M>([&](const auto& flat) {
          out.push_back({flat.key, query_type<typename std::remove_cvref_t<decltype(flat)>::Type>(), false});
        });
      }
    });
    return out;
  }();
  return keys;
}

template <class M>
M take(std::optional<QueryValue>& value) {
  if constexpr (std::is_same_v<M, std::string>) return std::get<std::string>(std::move(*value));
  else return static_cast<M>(std::get<std::uint64_t>(*value));
}

template <ListedModel T>
std::expected<T, std::string> parse_query(std::string_view query) {
  const auto& keys = query_keys<T>();
  auto values = read_query_keys(query, keys);
  if (!values) return std::unexpected(std::move(values).error());
  T out{};
  std::size_t index = 0;
  for_each_member<T>([&](const auto& m) {
    using M = typename std::remove_cvref_t<decltype(m)>::Type;
    auto& value = (*values)[index++];
    if constexpr (query_type<Plain<M>>() == QueryType::Nested) {
      // Only ever absent here: a value for the nested key itself is refused.
    } else if constexpr (IsOptional<M>::value) {
      if (value) out.*m.pointer = take<Plain<M>>(value);
    } else {
      out.*m.pointer = take<M>(value);
    }
  });
  // The flat keys of a nested model: it is present when all of them came;
  // some but not all sets the model's `unpaired` flag.
  for_each_member<T>([&](const auto& m) {
    using M = typename std::remove_cvref_t<decltype(m)>::Type;
    if constexpr (query_type<Plain<M>>() == QueryType::Nested) {
      static_assert(requires { Model<T>::unpaired; }, "a query model with a nested member declares `unpaired`");
      using Nested = Plain<M>;
      Nested nested{};
      std::size_t came = 0, all = 0;
      for_each_member<Nested>([&](const auto& flat) {
        using F = typename std::remove_cvref_t<decltype(flat)>::Type;
        auto& value = (*values)[index++];
        ++all;
        if (value) {
          ++came;
          nested.*flat.pointer = take<F>(value);
        }
      });
      out.*Model<T>::unpaired = came != 0 && came != all;
      if (came == all) out.*m.pointer = nested;
    }
  });
  return out;
}

template <class M>
constexpr JsonMemberType json_type() {
  if constexpr (std::is_same_v<M, std::string>) return JsonMemberType::String;
  else {
    static_assert(std::is_same_v<M, std::vector<std::string>>, "a body member is a text or a list of texts");
    return JsonMemberType::StringList;
  }
}

template <ListedModel T>
std::expected<T, JsonError> parse_json(std::string_view body) {
  static constexpr auto members = std::apply(
      [](const auto&... m) {
        return std::array{JsonMember{m.key, json_type<typename std::remove_cvref_t<decltype(m)>::Type>()}...};
      },
      Model<T>::members);
  auto values = read_json_struct(body, struct_text<T>(), members);
  if (!values) return std::unexpected(std::move(values).error());
  T out{};
  std::size_t index = 0;
  for_each_member<T>([&](const auto& m) {
    using M = typename std::remove_cvref_t<decltype(m)>::Type;
    out.*m.pointer = std::get<M>(std::move((*values)[index++]));
  });
  return out;
}
}  // namespace detail

// Every listed model reads as a query and as a JSON body; a model whose
// members do not fit the one or the other fails to compile where a route
// reads it so.
template <ListedModel T>
struct QueryModel<T> {
  static std::expected<T, std::string> parse(std::string_view query) { return detail::parse_query<T>(query); }
};

template <ListedModel T>
struct JsonModel<T> {
  static std::expected<T, JsonError> parse(std::string_view body) { return detail::parse_json<T>(body); }
};

}  // namespace zederid_or::web_api
