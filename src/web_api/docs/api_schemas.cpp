/*
 * Builds the OpenAPI component schemas for the server's models. Small helpers make the basic
 * schema pieces, and object assembles an object schema from named properties. object_of derives
 * such a schema from a model's member list through for_each_member and detail::schema_of.
 * component_schemas then lists each component by name. It writes by hand the schemas for the
 * tagged and untagged unions, the map of acquisition details, and the system report.
 */
#include "src/web_api/docs/api_schemas.hpp"

#include <algorithm>
#include <string_view>

namespace zederid_or::web_api {
namespace {

using openapi::Json;
using openapi::component_ref;

// Short local names for the detail builders, so the schemas below read compactly.
Json text() { return detail::text_schema(); }
Json uint(std::string_view format = {}) { return detail::uint_schema(format); }
Json float32() { return Json{{"type", "number"}, {"format", "float"}}; }
Json array(Json items) { return detail::array_schema(std::move(items)); }
Json nullable(Json schema) { return detail::nullable_schema(std::move(schema)); }

// One entry of an object schema; a true required puts its name in the "required" list.
struct Property {
  std::string name;
  Json schema;
  bool required = false;
};
// Only req marks a property required; a Property built any other way stays optional.
Property req(std::string name, Json schema) { return {std::move(name), std::move(schema), true}; }

// An object schema: "required" in the given order, properties by name.
Json object(std::string_view description, std::vector<Property> properties) {
  Json out{{"type", "object"}};
  // An empty description leaves the key out, rather than writing an empty string.
  if (!description.empty()) out["description"] = description;
  Json required = Json::array();
  for (const auto& p : properties) {
    if (p.required) required.push_back(p.name);
  }
  // With no required property the "required" key is left out, since an empty list is never
  // written.
  if (!required.empty()) out["required"] = std::move(required);
  // Sorting comes after required is filled: properties given as b then a give required [b, a] but
  // are inserted as a then b.
  std::sort(properties.begin(), properties.end(), [](const Property& a, const Property& b) { return a.name < b.name; });
  Json props = Json::object();
  for (auto& p : properties) props[p.name] = std::move(p.schema);
  out["properties"] = std::move(props);
  return out;
}

// The object schema of model T: one property per member, described by the
// member's text unless it refers to another component.
template <ListedModel T>
Json object_of(std::string_view description) {
  std::vector<Property> properties;
  // Visits each member of T, which carries its key, format, description and C++ type.
  for_each_member<T>([&](const auto& m) {
    using M = typename std::remove_cvref_t<decltype(m)>::Type;
    // The member's schema comes from its C++ type, refined by the member's format text.
    Json schema = detail::schema_of<M>(m.format);
    // True only for an optional whose inner type is a named model, that is, one written as a
    // reference to another component.
    constexpr bool refers = [] {
      if constexpr (IsOptional<M>::value) return requires { Model<typename IsOptional<M>::Inner>::name; };
      else return false;
    }();
    if (!m.description.empty() && !refers) schema["description"] = m.description;
    // Whether a property is required follows from the member's type alone, through is_required.
    properties.push_back({std::string(m.key), std::move(schema), is_required<M>});
  });
  return object(description, std::move(properties));
}

std::string example_description(std::string_view first_line, std::string_view code) {
  // For example, ("A", "x") gives "A", a blank line, "# Examples", then x inside a fence tagged
  // ignore.
  return std::string(first_line) + "\n\n# Examples\n```ignore\n" + std::string(code) + "\n```";
}

}  // namespace

namespace detail {

Json text_schema() { return Json{{"type", "string"}}; }
Json boolean_schema() { return Json{{"type", "boolean"}}; }
// minimum is written as 0.0: the document states it as a number bound.
Json uint_schema(std::string_view format) {
  Json out{{"type", "integer"}};
  // An empty format leaves the key out, so uint() gives only the type and the minimum.
  if (!format.empty()) out["format"] = format;
  out["minimum"] = 0.0;
  return out;
}
Json array_schema(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
Json nullable_schema(Json schema) {
  // Takes the schema by value, marks that copy nullable and returns it.
  schema["nullable"] = true;
  return schema;
}
Json optional_component_schema(std::string_view name) {
  // Wrapped in allOf so that nullable sits beside the reference instead of next to a bare $ref.
  return Json{{"allOf", Json::array({component_ref(name)})}, {"nullable", true}};
}

// Every member is always written, absent texts as null.
Json system_info_schema() {
  // The inner objects carry no description, and all of their members are required.
  Json disk = object("", {req("name", text()), req("total_space", uint("int64")),
                          req("available_space", uint("int64"))});
  Json cpu = object("", {req("name", text()), req("brand", text()), req("vendor_id", text()),
                         req("usage", float32()), req("frequency", uint("int64"))});
  Json network = object("", {req("total_received", uint("int64")), req("total_transmitted", uint("int64"))});
  Json process = object("", {req("name", text()), req("memory", uint("int64")), req("cpu_usage", float32()),
                             req("disk_bytes_written", uint("int64")), req("disk_bytes_read", uint("int64")),
                             req("run_time", uint("int64"))});
  // Host texts may be null but must always be present; networks maps any key to an object of
  // network counters.
  return object("A snapshot of the machine and of the server's own process.",
                {req("name", nullable(text())), req("kernel_version", nullable(text())),
                 req("os_version", nullable(text())), req("host_name", nullable(text())),
                 req("disks", array(disk)), req("cpus", array(cpu)), req("total_memory", uint("int64")),
                 req("used_memory", uint("int64")), req("total_swap", uint("int64")),
                 req("used_swap", uint("int64")),
                 req("networks", Json{{"type", "object"}, {"additionalProperties", network}}),
                 req("process", process), req("up_time", uint("int64"))});
}

}  // namespace detail

// ---- components ----

std::vector<std::pair<std::string, Json>> component_schemas() {
  std::vector<std::pair<std::string, Json>> out;
  auto add = [&](std::string name, Json schema) { out.emplace_back(std::move(name), std::move(schema)); };

  add("AcquisitionMetadata", object_of<AcquisitionMetadata>("Schema for acquisition metadata."));
  add("OutputAcquisition", object_of<OutputAcquisition>("Schema/parameter model representing a target acquisition."));
  add("AcquisitionDetails", object_of<AcquisitionDetails>("Schema for information regarding an acquisition."));
  // An object with any keys, each value an AcquisitionDetails; the second part only repeats that
  // the value is an object.
  add("AllAcquisitionDetails",
      Json{{"allOf", Json::array({Json{{"type", "object"}, {"additionalProperties", component_ref("AcquisitionDetails")}},
                                  Json{{"type", "object"}}})},
           {"description", "Schema for information about all acquisitions."}});
  add("AcquisitionList", object_of<AcquisitionList>("Schema for listing acquisition names."));
  add("DataPackages", object_of<DataPackages>(
                          "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events."));
  add("DeviceList", object_of<DeviceList>("Schema for listing available devices."));
  add("ConnectionInfoResponse",
      object_of<ConnectionInfoResponse>("Schema representing information about the current connection."));
  add("MdnsBoardList", object_of<MdnsBoardList>("Schema for listing boards discovered on the network."));
  add("MdnsBoard", object_of<MdnsBoard>("A board discovered on the local network through mDNS."));
  // Wraps an entry's schema in an object with one required member named by the entry's tag,
  // mirroring the one-key objects to_json writes for device entries.
  auto tagged = [](auto entry, std::string_view description) {
    using Entry = decltype(entry);
    return object("", {req(std::string(Model<Entry>::tag), object_of<Entry>(description))});
  };
  // oneOf over the three tagged objects: a device entry must match exactly one of them.
  add("DeviceListEntry", Json{{"oneOf", Json::array({tagged(SerialListEntry{}, "Represents a serial device."),
                                                     tagged(D2xxListEntry{}, "Represents a D2XX device."),
                                                     tagged(D3xxListEntry{}, "Represents a D3XX device.")})}});
  // Untagged like to_json: the alternatives are told apart by their members alone, each a
  // reference to a component defined below.
  add("ConnectionInfo",
      Json{{"oneOf", Json::array({component_ref("UdpConnectionInfo"), component_ref("SerialConnectionInfo"), component_ref("D2xxConnectionInfo"),
                                  component_ref("D3xxConnectionInfo")})},
           {"description", "Wrapper enum containing information about a connection."}});
  // The description carries a code example under a heading, built by example_description.
  add("UdpConnectionInfo",
      object_of<UdpConnectionInfo>(example_description("Holds information about a UDP connection.",
                                 "auto info = connection::udp_connection_info(*socket);\n"
                                 "if (info) fmt::print(\"{}:{}\\n\", info->board_ip, info->board_port);")));
  add("SerialConnectionInfo",
      object_of<SerialConnectionInfo>(example_description("Holds information about a serial connection.",
                                 "auto serial = co_await connection::SerialConnection::create(\"/dev/ttyUSB0\", 115200);\n"
                                 "if (serial) fmt::print(\"{}\\n\", serial->info().baud_rate);")));
  add("D2xxConnectionInfo",
      object_of<D2xxConnectionInfo>(example_description("Holds information about a D2XX connection.",
                                 "auto d2xx = co_await connection::D2xxConnection::create(\"FT1234\", 115200);\n"
                                 "if (d2xx) {\n"
                                 "  auto info = co_await d2xx->info();\n"
                                 "  if (info) fmt::print(\"{}\\n\", info->serial_number);\n"
                                 "}")));
  // With an empty description, object leaves the description key out.
  add("D3xxConnectionInfo", object_of<D3xxConnectionInfo>(""));
  add("D2xxConfiguration", object_of<D2xxConfiguration>("Parameter model for configuring D2XX connections."));
  add("D3xxConfiguration", object_of<D3xxConfiguration>("Parameter model for configuring D3XX connections."));
  add("D2xxTimeouts", object_of<D2xxTimeouts>("Schema/parameter model for timeouts for a D2XX connection."));
  // The result keeps the order in which add was called.
  add("DebugInfo", object_of<DebugInfo>("Struct holding debug information about the server."));
  return out;
}

}  // namespace zederid_or::web_api
