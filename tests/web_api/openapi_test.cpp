// The assembly of the OpenAPI document from the operation records that
// routes register: where each operation lands and in which order.
#include <gtest/gtest.h>

#include "src/web_api/docs/api_schemas.hpp"
#include "src/web_api/docs/openapi.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {
namespace {

using openapi::Json;

// Only the registration records feed the document, so this handler is never called and answers
// nothing.
boost::asio::awaitable<Response> nothing(const Request&, ServerState) { co_return empty_response(); }

// Builds a minimal Operation with one 200 response by default; the tag, summary and description
// are fixed placeholders.
openapi::Operation op(std::string id, std::vector<openapi::Response> responses = {{200, "ok"}}) {
  return openapi::Operation{.tag = "t", .operation_id = std::move(id), .summary = "s", .description = "d",
                            .responses = std::move(responses)};
}

// Lists an object's keys in iteration order, which lets the tests check the order in which members
// are written.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Routes are registered out of order here. Paths come out in byte order, so "/A" (0x41) precedes
// "/a" and "/a" precedes "/a-b", and each path's methods follow get, post, put, delete. A route
// added without an Operation is left out of paths.
TEST(OpenApiDocument, PathsByteOrderMethodsGetPostPutDeleteWhateverTheRegistrationOrder) {
  Router router;
  router.add(Method::Put, "/b", nothing, op("b_put"));
  router.add(Method::Delete, "/a", nothing, op("a_delete"));
  router.add(Method::Get, "/b", nothing, op("b_get"));
  router.add(Method::Post, "/a", nothing, op("a_post"));
  router.add(Method::Get, "/a-b", nothing, op("ab_get"));
  router.add(Method::Get, "/A", nothing, op("upper"));
  router.add(Method::Get, "/undocumented", nothing);  // pages and the documentation itself

  Json document = openapi::build_document(router);
  EXPECT_EQ(keys(document), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(keys(document["paths"]), (std::vector<std::string>{"/A", "/a", "/a-b", "/b"}));
  EXPECT_EQ(keys(document["paths"]["/a"]), (std::vector<std::string>{"post", "delete"}));
  EXPECT_EQ(keys(document["paths"]["/b"]), (std::vector<std::string>{"get", "put"}));
  EXPECT_EQ(document["paths"]["/b"]["put"]["operationId"], "b_put");
}

// With no routes, components still hold one schema per entry of component_schemas, and the names
// are sorted.
TEST(OpenApiDocument, ComponentsByNameAndOneForEachSchema) {
  Json schemas = openapi::build_document(Router{})["components"]["schemas"];
  auto names = keys(schemas);
  EXPECT_EQ(names.size(), component_schemas().size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// The operation's members follow a fixed order. Responses are keyed by status in ascending order
// whatever their listed order, and only a response naming a schema gets a content entry referring
// to that component.
TEST(OpenApiOperation, MembersResponsesAndBodies) {
  auto operation = op("read", {{500, "failed"}, {200, "answers", "DataPackages"}, {408, "late"}});
  operation.request_body = openapi::json_body("DataPackages");
  Json json = openapi::operation_json(operation);
  EXPECT_EQ(keys(json),
            (std::vector<std::string>{"tags", "summary", "description", "operationId", "requestBody", "responses"}));
  EXPECT_EQ(keys(json["responses"]), (std::vector<std::string>{"200", "408", "500"}));
  EXPECT_EQ(json["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/DataPackages");
  EXPECT_FALSE(json["responses"]["408"].contains("content"));
  EXPECT_EQ(json["requestBody"], Json::parse(R"({"content":{"application/json":{"schema":)"
                                             R"({"$ref":"#/components/schemas/DataPackages"}}},"required":true})"));

  // raw_body describes an octet-stream body holding a binary string; query_parameters gives one
  // parameter per field of the params type, the second being the required string "type".
  auto raw = op("set_misc_data");
  raw.parameters = query_parameters<AcquisitionMiscDataParams>();
  raw.request_body = openapi::raw_body("Raw misc data");
  Json json_raw = openapi::operation_json(raw);
  EXPECT_EQ(json_raw["requestBody"]["description"], "Raw misc data");
  EXPECT_EQ(json_raw["requestBody"]["content"]["application/octet-stream"]["schema"],
            Json::parse(R"({"type":"string","format":"binary"})"));
  ASSERT_EQ(json_raw["parameters"].size(), 2u);
  EXPECT_EQ(json_raw["parameters"][1], Json::parse(R"({"name":"type","in":"query",)"
                                                   R"("description":"Name of the misc data type","required":true,)"
                                                   R"("schema":{"type":"string"}})"));
}

// Without a summary, the first line of the description is used; a given summary wins, and the
// description is written unchanged either way.
TEST(OpenApiOperation, SummaryIsTheDescriptionsFirstLineUnlessGiven) {
  struct Case {
    std::string summary, description, expected;
  };
  const Case cases[] = {
      {"", "Get the output.\n\nGets the name.", "Get the output."},
      {"", "One line only", "One line only"},
      {"", "", ""},
      {"Short.", "Long first line.\nMore.", "Short."},
  };
  for (const auto& c : cases) {
    openapi::Operation operation{.tag = "t", .operation_id = "id", .summary = c.summary, .description = c.description};
    EXPECT_EQ(openapi::operation_json(operation)["summary"], c.expected) << c.description;
    EXPECT_EQ(openapi::operation_json(operation)["description"], c.description);
  }
}

// Optional fields become parameters that are not required, with nullable schemas. Unsigned fields
// get minimum 0, baud_rate gets the int32 format, and a nested optional struct is wrapped in allOf
// next to nullable.
TEST(OpenApiParameters, OptionalNumbersAndComponents) {
  auto serial = query_parameters<SerialConfiguration>();
  ASSERT_EQ(serial.size(), 4u);
  EXPECT_FALSE(serial[1].required);
  EXPECT_EQ(serial[1].schema.dump(), R"({"type":"integer","format":"int32","minimum":0.0,"nullable":true})");
  auto d3xx = query_parameters<D3xxConfiguration>();
  EXPECT_EQ(d3xx[1].schema.dump(), R"({"allOf":[{"$ref":"#/components/schemas/D2xxTimeouts"}],"nullable":true})");
  auto event = query_parameters<AcquisitionEventParams>();
  EXPECT_EQ(event[1].schema.dump(), R"({"type":"integer","minimum":0.0})");
}

}  // namespace
}  // namespace zederid_or::web_api
