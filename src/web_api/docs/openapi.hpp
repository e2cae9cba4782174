// The OpenAPI 3.0.3 description of the HTTP API, assembled from one
// operation record per route.
//
// A route file describes each of its operations next to its handler and
// registers the record together with the route (Router::add, router.hpp):
//
//   const openapi::Operation kConnectionInfoOperation{
//       .tag = "connection",
//       .operation_id = "connection_info",          // the handler's name
//       .summary = "Get information about the current connection.",
//       .description = "Get information about the current connection.",
//       .responses = {{200, "Successfully fetched connection details", "ConnectionInfoResponse"},
//                     {500, "Server failed to fetch connection details"}},
//   };
//   router.add(Method::Get, "/connection/info", connection_info, kConnectionInfoOperation);
//
// A route with a query model lists its parameters with
// `.parameters = query_parameters<TheModel>()` (api_schemas.hpp), so the
// parameter texts live with the model, once. A JSON body or answer names its
// component schema (api_schemas.cpp holds them all); `json_body` and
// `raw_body` build the two kinds of request body the API has.
//
// `build_document` places every described operation under its path and
// method; the emitted JSON orders paths by byte order, methods as get, post,
// put, delete, and components by name. Routes registered without a record
// (the pages, the documentation itself) are not in the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zederid_or::web_api {
class Router;
}

namespace zederid_or::web_api::openapi {

using Json = nlohmann::ordered_json;

// One query parameter ("in": "query").
struct Parameter {
  std::string name;
  bool required = true;
  std::string description;
  Json schema;
};

// One documented answer. `json_component` names the component schema of an
// "application/json" content; empty declares no content.
struct Response {
  unsigned status = 200;
  std::string description;
  std::string json_component = {};
};

struct RequestBody {
  std::string description;  // empty: none written
  std::string content_type;
  Json schema;
  bool required = true;
};

struct Operation {
  std::string tag;           // one of "acquisition", "board", "config", "connection"
  std::string operation_id;  // the handler's name
  std::string summary;
  std::string description;
  std::vector<Parameter> parameters = {};
  std::optional<RequestBody> request_body = std::nullopt;
  std::vector<Response> responses = {};  // may be empty: "responses" is then {}
};

// {"$ref": "#/components/schemas/<component>"}.
Json component_ref(std::string_view component);

// A required "application/json" body whose schema is the component.
RequestBody json_body(std::string_view component);
// A required "application/octet-stream" body of raw bytes.
RequestBody raw_body(std::string description);

// The JSON of one operation as it stands in the document.
Json operation_json(const Operation& operation);

// The whole document from the operations the router holds, with the
// component schemas of api_schemas.hpp.
Json build_document(const Router& router);

}  // namespace zederid_or::web_api::openapi
