// The OpenAPI description of one route: its operation record.
//
// A route file describes its operations ahead of its handlers and registers
// each record together with its route (Router::add, router.hpp).
// The record is the one place of the operation's name: the handler's frame
// takes it from there (HandlerFrame, router.hpp), so the operationId and the
// name of the handler's log span cannot drift apart.
//
//   const openapi::Operation kConnectionInfo{
//       .tag = "connection",
//       .operation_id = "connection_info",
//       .description = "Get information about the current connection.",
//       .responses = {{200, "Successfully fetched connection details", "ConnectionInfoResponse"},
//                     {500, "Server failed to fetch connection details"}},
//   };
//
//   asio::awaitable<Response> connection_info(const Request&, ServerState state) {
//     HandlerFrame frame(kConnectionTarget, kConnectionInfo, {{"state", debug_text(state)}});
//     ...
//   }
//
//   router.add(Method::Get, "/connection/info", connection_info, kConnectionInfo);
//
// The summary is the description's first line unless the record gives one
// of its own. A route with a query model lists its parameters with
// `.parameters = query_parameters<TheModel>()` (docs/api_schemas.hpp), so the
// parameter texts live with the model, once. A JSON body or answer names its
// component schema (docs/api_schemas.cpp holds them all); `json_body` and
// `raw_body` build the two kinds of request body the API has.
//
// The document is assembled from the records by docs/openapi.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::string operation_id;  // also the name of the handler's log span
  std::string summary;       // empty: the description's first line
  std::string description;
  std::vector<Parameter> parameters = {};
  std::optional<RequestBody> request_body = std::nullopt;
  std::vector<Response> responses = {};  // may be empty: "responses" is then {}

  // `summary`, or the description's first line when it is empty.
  std::string_view summary_text() const noexcept;
};

// {"$ref": "#/components/schemas/<component>"}.
Json component_ref(std::string_view component);

// A required "application/json" body whose schema is the component.
RequestBody json_body(std::string_view component);
// A required "application/octet-stream" body of raw bytes.
RequestBody raw_body(std::string description);

}  // namespace zederid_or::web_api::openapi
