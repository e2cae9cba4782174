/*
 * Turns each described route's operation record into its OpenAPI JSON and gathers the results,
 * with the component schemas, into one document. build_document groups operations in nested
 * std::maps, keyed first by path and then by method rank. Iterating those maps yields paths in
 * byte order and, within a path, get, post, put and delete in that order. operation_json renders a
 * single record, and component schemas are sorted by name before they are written.
 */
#include "src/web_api/docs/openapi.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "src/web_api/docs/api_schemas.hpp"
#include "src/web_api/router.hpp"

namespace zederid_or::web_api::openapi {
namespace {

// The document's order of methods within a path item.
int method_rank(Method method) {
  switch (method) {
    case Method::Get: return 0;
    case Method::Post: return 1;
    case Method::Put: return 2;
    case Method::Delete: return 3;
    default: return 4;
  }
}

std::string method_key(Method method) {
  std::string out(to_string(method));
  // Shifts each character by the 'A'-to-'a' offset, which turns an uppercase method name such as
  // "POST" into the key "post".
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(c - 'A' + 'a'); });
  return out;
}

}  // namespace

Json operation_json(const Operation& operation) {
  Json out{{"tags", Json::array({operation.tag})},
           {"summary", operation.summary_text()},
           {"description", operation.description},
           {"operationId", operation.operation_id}};
  // The "parameters" key is left out entirely when the operation has none; each parameter is
  // written as a query parameter.
  if (!operation.parameters.empty()) {
    Json parameters = Json::array();
    for (const auto& p : operation.parameters) {
      parameters.push_back(Json{{"name", p.name},
                                {"in", "query"},
                                {"description", p.description},
                                {"required", p.required},
                                {"schema", p.schema}});
    }
    out["parameters"] = std::move(parameters);
  }
  if (operation.request_body) {
    const auto& body = *operation.request_body;
    Json json = Json::object();
    // An empty description is omitted, while "content" and "required" are always written.
    if (!body.description.empty()) json["description"] = body.description;
    json["content"] = Json{{body.content_type, Json{{"schema", body.schema}}}};
    json["required"] = body.required;
    out["requestBody"] = std::move(json);
  }
  // The operation record is sorted as a copy, so the answers are listed by ascending status, e.g.
  // 200, 400, 503. Answers with an equal status keep their record order.
  std::vector<Response> responses = operation.responses;
  std::stable_sort(responses.begin(), responses.end(),
                   [](const Response& a, const Response& b) { return a.status < b.status; });
  Json answers = Json::object();
  for (const auto& r : responses) {
    Json json{{"description", r.description}};
    // An answer without a JSON component gets only a description and no "content".
    if (!r.json_component.empty()) json["content"] = Json{{"application/json", Json{{"schema", component_ref(r.json_component)}}}};
    answers[std::to_string(r.status)] = std::move(json);
  }
  out["responses"] = std::move(answers);
  return out;
}

Json build_document(const Router& router) {
  // path -> (method rank -> (key, operation)); std::map gives byte order.
  std::map<std::string, std::map<int, std::pair<std::string, Json>>> paths;
  for (const auto& d : router.described()) {
    auto& item = paths[d.path];
    // emplace fails when a path already holds an operation of the same rank. The resulting throw
    // stops route registration, and so the server's start.
    if (!item.emplace(method_rank(d.method), std::pair{method_key(d.method), operation_json(d.operation)}).second) {
      throw std::logic_error(fmt::format("two operations for {} {}", to_string(d.method), d.path));
    }
  }
  Json path_items = Json::object();
  for (auto& [path, operations] : paths) {
    Json item = Json::object();
    for (auto& [rank, operation] : operations) item[operation.first] = std::move(operation.second);
    path_items[path] = std::move(item);
  }

  // Sorted by name so that the schemas appear in alphabetical order, whatever order
  // component_schemas() registers them in.
  auto components = component_schemas();
  std::sort(components.begin(), components.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json schemas = Json::object();
  for (auto& [name, schema] : components) schemas[name] = std::move(schema);

  return Json{
      {"openapi", "3.0.3"},
      {"info",
       Json{{"title", "zederid_or"},
            {"description", "C++ HTTP server and hardware backend for VumiDAQ"},
            {"contact", Json{{"name", "Vumitek"}, {"email", "support@vumitek.example"}}},
            {"license", Json{{"name", ""}}},
            {"version", "0.3.0"}}},
      {"paths", std::move(path_items)},
      {"components", Json{{"schemas", std::move(schemas)}}},
  };
}

}  // namespace zederid_or::web_api::openapi
