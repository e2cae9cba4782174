// How the OpenAPI document describes the API's models: the query parameters
// of every query model and the component schemas of the query, body and
// answer models, all from the models' member lists (models.hpp).
//
// Schema conventions: a text is {"type":"string"}; an unsigned integer is
// {"type":"integer","minimum":0.0} with "format" "int32" for 8- to 32-bit
// members and "int64" where the member asks for it; an optional member
// carries "nullable": true (an optional component is
// {"allOf":[ref],"nullable":true}, written without a description of its
// own); object properties are written in byte order of their names,
// "required" in list order. The schemas describe the JSON; they are not used
// to check it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/web_api/models.hpp"
#include "src/web_api/operation.hpp"

namespace zederid_or::web_api {

namespace detail {
openapi::Json text_schema();
openapi::Json boolean_schema();
openapi::Json uint_schema(std::string_view format);
openapi::Json array_schema(openapi::Json items);
openapi::Json nullable_schema(openapi::Json schema);
openapi::Json optional_component_schema(std::string_view name);
// The system report inside DebugInfo, the one JSON-valued member.
openapi::Json system_info_schema();

// The schema of a member of type M; `format` as in Member.
template <class M>
openapi::Json schema_of(std::string_view format = {}) {
  if constexpr (IsOptional<M>::value) {
    using Inner = typename IsOptional<M>::Inner;
    if constexpr (requires { Model<Inner>::name; }) {
      return optional_component_schema(Model<Inner>::name);
    } else {
      return nullable_schema(schema_of<Inner>(format));
    }
  } else if constexpr (is_vector<M>) {
    return array_schema(schema_of<typename M::value_type>());
  } else if constexpr (requires { Model<M>::name; }) {
    return openapi::component_ref(Model<M>::name);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return text_schema();
  } else if constexpr (std::is_same_v<M, bool>) {
    return boolean_schema();
  } else if constexpr (std::is_same_v<M, openapi::Json>) {
    return system_info_schema();
  } else {
    static_assert(std::is_unsigned_v<M>);
    return uint_schema(!format.empty() ? format : sizeof(M) <= 4 ? std::string_view("int32") : std::string_view());
  }
}
}  // namespace detail

// One parameter per member of the query model T, in list order.
template <ListedModel T>
std::vector<openapi::Parameter> query_parameters() {
  std::vector<openapi::Parameter> out;
  for_each_member<T>([&](const auto& m) {
    using M = typename std::remove_cvref_t<decltype(m)>::Type;
    out.push_back({std::string(m.key), is_required<M>, std::string(m.description), detail::schema_of<M>(m.format)});
  });
  return out;
}

// The 20 component schemas as (name, schema), in registration order.
std::vector<std::pair<std::string, openapi::Json>> component_schemas();

}  // namespace zederid_or::web_api
