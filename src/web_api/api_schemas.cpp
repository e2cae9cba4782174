/*
 * Builds the OpenAPI descriptions of the API's models as JSON values. One explicit specialization
 * of query_parameters per query model returns that model's parameter list, and component_schemas
 * returns the named component schemas. Both are assembled from small builder helpers in the
 * anonymous namespace, and each helper returns a fresh Json value, so every call yields an
 * independent fragment. Descriptions used both by a query parameter and by a component property
 * share one constant text. Components point at each other by name through component_ref rather
 * than by nesting.
 */
#include "src/web_api/api_schemas.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace zederid_or::web_api {
namespace {

using openapi::Json;
using openapi::Parameter;
using openapi::component_ref;

// ---- schema builders ----

Json text() { return Json{{"type", "string"}}; }
Json boolean() { return Json{{"type", "boolean"}}; }
// minimum is written as 0.0: the document states it as a number bound.
Json uint(std::string_view format = {}) {
  Json out{{"type", "integer"}};
  // format is written only when one is given: uint() yields type integer with minimum 0.0, and
  // uint("int64") also carries "format": "int64".
  if (!format.empty()) out["format"] = format;
  out["minimum"] = 0.0;
  return out;
}
// Used for the usage and cpu_usage members of the system report.
Json float32() { return Json{{"type", "number"}, {"format", "float"}}; }
Json array(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
// Marks the given inline schema itself as nullable, e.g. nullable(text()) is a string schema with
// "nullable": true.
Json nullable(Json schema) {
  schema["nullable"] = true;
  return schema;
}
// A nullable reference: the $ref is wrapped in a one-element allOf and nullable is set on that
// wrapper, so the reference object itself stays bare.
Json optional_component(std::string_view name) { return Json{{"allOf", Json::array({component_ref(name)})}, {"nullable", true}}; }
// Overwrites any earlier description on the schema and returns the changed copy.
Json described(Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// One property of an object schema; the required flag decides whether its name enters the
// "required" list.
struct Property {
  std::string name;
  Json schema;
  bool required = false;
};
// req and opt differ only in the required flag they set.
Property req(std::string name, Json schema) { return {std::move(name), std::move(schema), true}; }
Property opt(std::string name, Json schema) { return {std::move(name), std::move(schema), false}; }

// An object schema: "required" in the given order, properties by name.
Json object(std::string_view description, std::vector<Property> properties) {
  // Example: object("", {req("b", ...), opt("a", ...), req("c", ...)}) yields required ["b","c"]
  // and properties a, b, c; the description key is left out because the description is empty.
  Json out{{"type", "object"}};
  if (!description.empty()) out["description"] = description;
  Json required = Json::array();
  for (const auto& p : properties) {
    if (p.required) required.push_back(p.name);
  }
  // With no required property the key is left out entirely, as in OutputAcquisition and
  // AcquisitionDetails, rather than written as an empty array.
  if (!required.empty()) out["required"] = std::move(required);
  // Sorting runs after the required list is built, so that list keeps declared order; names
  // compare with std::string's operator<, byte by byte, so "Zeta" sorts before "alpha".
  std::sort(properties.begin(), properties.end(), [](const Property& a, const Property& b) { return a.name < b.name; });
  Json props = Json::object();
  // Schemas are moved out of the sorted vector, which is a by-value parameter and is not read
  // afterwards.
  for (auto& p : properties) props[p.name] = std::move(p.schema);
  out["properties"] = std::move(props);
  return out;
}

// ---- shared texts ----

constexpr std::string_view kExampleHost = "vumiboard-01.local";

// Shared by the rts_cts query parameters of SerialConfiguration and D2xxConfiguration and by the
// D2xxConfiguration component, so all three descriptions stay identical.
constexpr std::string_view kRtsCtsText =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
    "RTS/CTS flow control.\n"
    "\n"
    "This is an unsigned 8-bit integer because query parameter descriptions cannot\n"
    "express booleans: 1 switches flow control on, any other value switches it off.";
constexpr std::string_view kSerialNumberText =
    "The serial number. If specified, this will close and reopen the connection.";
constexpr std::string_view kBaudRateText = "The baud rate. If provided, this will adjust the baud rate.";
constexpr std::string_view kTimeoutsText = "Timeout for I/O operations. If provided, this will adjust the timeout.";
// Used both for the OutputAcquisition query parameter and for the name property of its component.
constexpr std::string_view kOutputNameText = "Name of the acquisition. If `None`, then there is no target.";

// Brace-initialises Parameter in the order name, required flag, description, schema.
Parameter param(std::string name, bool required, std::string description, Json schema) {
  return Parameter{std::move(name), required, std::move(description), std::move(schema)};
}

// Five optional flags, each a nullable unsigned integer, shared by the show and show-all queries,
// in the order path, metadata, len, chunk_count, total_size.
std::vector<Parameter> include_flags() {
  return {
      param("path", false, "Whether to include the acquisition path", nullable(uint())),
      param("metadata", false, "Whether to include the acquisition metadata", nullable(uint())),
      param("len", false, "Whether to include the acquisition length", nullable(uint())),
      param("chunk_count", false, "Whether to include the acquisition chunk count", nullable(uint())),
      param("total_size", false, "Whether to include the acquisition total size", nullable(uint())),
  };
}

// The system report inside DebugInfo: every member is always written,
// absent texts as null.
Json system_info_schema() {
  // Sub-objects get an empty description, so object leaves that key out and they carry only
  // required and properties.
  Json disk = object("", {req("name", text()), req("total_space", uint("int64")),
                          req("available_space", uint("int64"))});
  Json cpu = object("", {req("name", text()), req("brand", text()), req("vendor_id", text()),
                         req("usage", float32()), req("frequency", uint("int64"))});
  Json network = object("", {req("total_received", uint("int64")), req("total_transmitted", uint("int64"))});
  Json process = object("", {req("name", text()), req("memory", uint("int64")), req("cpu_usage", float32()),
                             req("disk_bytes_written", uint("int64")), req("disk_bytes_read", uint("int64")),
                             req("run_time", uint("int64"))});
  // networks is an open map with any key, each value a network object via additionalProperties,
  // while disks and cpus are arrays of their objects.
  return object("A snapshot of the machine and of the server's own process.",
                {req("name", nullable(text())), req("kernel_version", nullable(text())),
                 req("os_version", nullable(text())), req("host_name", nullable(text())),
                 req("disks", array(disk)), req("cpus", array(cpu)), req("total_memory", uint("int64")),
                 req("used_memory", uint("int64")), req("total_swap", uint("int64")),
                 req("used_swap", uint("int64")),
                 req("networks", Json{{"type", "object"}, {"additionalProperties", network}}),
                 req("process", process), req("up_time", uint("int64"))});
}

// Example: first_line "A" and code "x" give "A\n\n# Examples\n```ignore\nx\n```", a Markdown code
// block under an Examples heading.
std::string example_description(std::string_view first_line, std::string_view code) {
  return std::string(first_line) + "\n\n# Examples\n```ignore\n" + std::string(code) + "\n```";
}

}  // namespace

// ---- query parameters ----

template <>
std::vector<Parameter> query_parameters<AcquisitionName>() {
  // The single name parameter is required and not nullable, unlike the one in OutputAcquisition.
  return {param("name", true, "Name of an acquisition", text())};
}

template <>
std::vector<Parameter> query_parameters<OutputAcquisition>() {
  return {param("name", false, std::string(kOutputNameText), nullable(text()))};
}

template <>
std::vector<Parameter> query_parameters<AcquisitionShowParams>() {
  // Reuses the name parameter first, then appends the five include flags, giving six parameters
  // with name leading.
  auto out = query_parameters<AcquisitionName>();
  for (auto& flag : include_flags()) out.push_back(std::move(flag));
  return out;
}

template <>
std::vector<Parameter> query_parameters<AcquisitionShowAllParams>() {
  // The five include flags alone, with no name parameter.
  return include_flags();
}

template <>
std::vector<Parameter> query_parameters<AcquisitionEventParams>() {
  // index is an unsigned integer with no fixed format.
  return {param("acquisition", true, "Name of the acquisition.", text()),
          param("index", true, "Index of the event within the acquisition.", uint())};
}

template <>
std::vector<Parameter> query_parameters<AcquisitionMiscDataParams>() {
  return {param("acquisition", true, "Name of the acquisition.", text()),
          param("type", true, "Name of the misc data type", text())};
}

template <>
std::vector<Parameter> query_parameters<AcquisitionMoveParams>() {
  return {param("source_name", true, "Name of the source acquisition", text()),
          param("dest_name", true, "Name of the destination acquisition", text())};
}

template <>
std::vector<Parameter> query_parameters<DataFormatConfig>() {
  // Both stop words are described as hex text, not as numbers.
  return {param("model", true, "Board model", text()),
          param("events", true, "Hex-encoded stop word for events.", text()),
          param("answers", true, "Hex-encoded stop word for answers.", text())};
}

template <>
std::vector<Parameter> query_parameters<UdpConnectionAddress>() {
  // The board address may name a host while the receiver address must be an IP; both are plain
  // strings, so the format is only documented here, not checked.
  return {param("board", true,
                "Socket address which the board receives data on.\n"
                "\n"
                "Must be formatted as `\"{HOST}:{PORT}\"`. The host may be an IP address\n"
                "or a host name, e.g. `" +
                    std::string(kExampleHost) + "` as found by an mDNS scan.",
                text()),
          param("receiver", true,
                "Socket address which the board sends data to.\n\nMust be formatted as `\"{IP}:{PORT}\"`.",
                text())};
}

template <>
std::vector<Parameter> query_parameters<SerialConfiguration>() {
  // None of the four parameters is required, and each is nullable.
  return {param("port", false, "The serial port. If specified, this will close and reopen the connection.",
                nullable(text())),
          param("baud_rate", false, std::string(kBaudRateText), nullable(uint("int32"))),
          param("rts_cts", false, std::string(kRtsCtsText), nullable(uint("int32"))),
          param("timeout_ms", false,
                "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.",
                nullable(uint()))};
}

template <>
std::vector<Parameter> query_parameters<D2xxConfiguration>() {
  // timeouts is a nullable reference to the D2xxTimeouts component rather than inline parameters.
  return {param("serial_number", false, std::string(kSerialNumberText), nullable(text())),
          param("baud_rate", false, std::string(kBaudRateText), nullable(uint("int32"))),
          param("rts_cts", false, std::string(kRtsCtsText), nullable(uint("int32"))),
          param("timeouts", false, std::string(kTimeoutsText), optional_component("D2xxTimeouts"))};
}

template <>
std::vector<Parameter> query_parameters<D3xxConfiguration>() {
  // Also references D2xxTimeouts for its timeouts.
  return {param("serial_number", false, std::string(kSerialNumberText), nullable(text())),
          param("timeouts", false, std::string(kTimeoutsText), optional_component("D2xxTimeouts"))};
}

template <>
std::vector<Parameter> query_parameters<MdnsScanParams>() {
  // The 3000 ms default and the 30000 ms cap appear only in the description; the schema itself
  // sets no default or maximum.
  return {param("timeout_ms", false,
                "Duration to scan for in milliseconds. Defaults to 3000 ms,\nand is capped at 30000 ms.",
                nullable(uint("int64")))};
}

// ---- components ----

std::vector<std::pair<std::string, Json>> component_schemas() {
  // There are twenty entries, kept in registration order. Every component_ref target used here
  // (AcquisitionDetails, DeviceListEntry, MdnsBoard, ConnectionInfo and its four variants,
  // D2xxTimeouts) is registered within this function, some after the schema that refers to them.
  std::vector<std::pair<std::string, Json>> out;
  auto add = [&](std::string name, Json schema) { out.emplace_back(std::move(name), std::move(schema)); };

  add("AcquisitionMetadata",
      object("Schema for acquisition metadata.",
             {req("metadata", described(text(), "Metadata for an acquisition, expected to be YAML-encoded."))}));
  add("OutputAcquisition",
      object("Schema/parameter model representing a target acquisition.",
             {opt("name", described(nullable(text()), kOutputNameText))}));
  // All five properties are optional and nullable and share names with the include flags, so no
  // required list is written.
  add("AcquisitionDetails",
      object("Schema for information regarding an acquisition.",
             {opt("path", nullable(text())), opt("metadata", nullable(text())), opt("len", nullable(uint())),
              opt("chunk_count", nullable(uint())), opt("total_size", nullable(uint()))}));
  // A map from any key to AcquisitionDetails via additionalProperties, combined through allOf with
  // a bare object schema.
  add("AllAcquisitionDetails",
      Json{{"allOf", Json::array({Json{{"type", "object"}, {"additionalProperties", component_ref("AcquisitionDetails")}},
                                  Json{{"type", "object"}}})},
           {"description", "Schema for information about all acquisitions."}});
  add("AcquisitionList",
      object("Schema for listing acquisition names.",
             {req("acquisitions",
                  described(array(text()), "Names of available acquisitions in the root directory of the server."))}));
  add("DataPackages",
      object("Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
             {req("packages", described(array(text()), "Hex-encoded data packages"))}));
  add("DeviceList", object("Schema for listing available devices.",
                           {req("devices", described(array(component_ref("DeviceListEntry")), "Vector of available devices."))}));
  // Only connected is required; connection_type and connection_info are optional and nullable.
  add("ConnectionInfoResponse",
      object("Schema representing information about the current connection.",
             {req("connected", described(boolean(), "Indicates whether or not there is an open connection.")),
              opt("connection_type",
                  described(nullable(text()),
                            "The type of the connection, if one exists: \"udp\", \"serial\", \"d2xx\" or \"d3xx\".")),
              opt("connection_info", optional_component("ConnectionInfo"))}));
  add("MdnsBoardList", object("Schema for listing boards discovered on the network.",
                              {req("boards", described(array(component_ref("MdnsBoard")), "Vector of discovered boards."))}));
  add("MdnsBoard",
      object("A board discovered on the local network through mDNS.",
             {req("name", described(text(), "Service instance name of the board.")),
              req("host", described(text(), "Host name of the board, e.g. `" + std::string(kExampleHost) + "`.")),
              req("addresses", described(array(text()), "IPv4 addresses of the board.")),
              req("port", described(uint("int32"), "The command port of the board.")),
              req("board", described(text(), "The board model. Empty if the board did not report it.")),
              req("fw", described(text(), "The firmware version. Empty if the board did not report it.")),
              req("mac", described(text(), "The MAC address. Empty if the board did not report it."))}));
  // Each oneOf alternative is an object with exactly one required key naming the variant, e.g.
  // {"Serial":{"port":"..."}}; the inner objects carry descriptions, the outer wrappers none.
  add("DeviceListEntry",
      Json{{"oneOf",
            Json::array({object("", {req("Serial", object("Represents a serial device.", {req("port", text())}))}),
                         object("", {req("D2xx", object("Represents a D2XX device.",
                                                        {req("serial_number", text()),
                                                         opt("com_port", nullable(uint("int32"))),
                                                         req("index", uint()), req("description", text())}))}),
                         object("", {req("D3xx", object("Represents a D3XX device.",
                                                        {req("serial_number", text()),
                                                         req("description", text())}))})})}});
  // oneOf over the four connection info components with no discriminator, so the alternatives are
  // told apart only by their properties.
  add("ConnectionInfo",
      Json{{"oneOf", Json::array({component_ref("UdpConnectionInfo"), component_ref("SerialConnectionInfo"), component_ref("D2xxConnectionInfo"),
                                  component_ref("D3xxConnectionInfo")})},
           {"description", "Wrapper enum containing information about a connection."}});
  // The description gains a Markdown example block through example_description.
  add("UdpConnectionInfo",
      object(example_description("Holds information about a UDP connection.",
                                 "auto info = connection::udp_connection_info(*socket);\n"
                                 "if (info) fmt::print(\"{}:{}\\n\", info->board_ip, info->board_port);"),
             {req("board_ip", described(text(), "The IP address of the board.")),
              req("board_port", described(uint("int32"), "The port used for communication.")),
              req("receiver_ip", described(text(), "The IP address which the board sends data to.")),
              req("receiver_port", described(uint("int32"), "The port which the board sends data to."))}));
  add("SerialConnectionInfo",
      object(example_description("Holds information about a serial connection.",
                                 "auto serial = co_await connection::SerialConnection::create(\"/dev/ttyUSB0\", 115200);\n"
                                 "if (serial) fmt::print(\"{}\\n\", serial->info().baud_rate);"),
             {req("port", described(text(), "The serial port.")),
              req("baud_rate", described(uint("int32"), "Baud rate of the connection.")),
              req("rts_cts", described(boolean(), "Whether flow control is set to RTS/CTS."))}));
  add("D2xxConnectionInfo",
      object(example_description("Holds information about a D2XX connection.",
                                 "auto d2xx = co_await connection::D2xxConnection::create(\"FT1234\", 115200);\n"
                                 "if (d2xx) {\n"
                                 "  auto info = co_await d2xx->info();\n"
                                 "  if (info) fmt::print(\"{}\\n\", info->serial_number);\n"
                                 "}"),
             {req("serial_number", described(text(), "Serial number of the device.")),
              opt("com_port", described(nullable(uint("int32")), "Corresponding COM port if available.")),
              req("baud_rate", described(uint("int32"), "Baud rate of the connection")),
              req("rts_cts", described(boolean(), "Whether flow control is set to RTS/CTS."))}));
  // Written without a description, so its object holds only required and properties.
  add("D3xxConnectionInfo", object("", {req("serial_number", text()), req("description", text())}));
  add("D2xxConfiguration",
      object("Parameter model for configuring D2XX connections.",
             {opt("serial_number", described(nullable(text()), kSerialNumberText)),
              opt("baud_rate", described(nullable(uint("int32")), kBaudRateText)),
              opt("rts_cts", described(nullable(uint("int32")), kRtsCtsText)),
              opt("timeouts", optional_component("D2xxTimeouts"))}));
  add("D3xxConfiguration", object("Parameter model for configuring D3XX connections.",
                                  {opt("serial_number", described(nullable(text()), kSerialNumberText)),
                                   opt("timeouts", optional_component("D2xxTimeouts"))}));
  // Both timeouts are required inside the component, although the component is optional wherever
  // it is referenced.
  add("D2xxTimeouts", object("Schema/parameter model for timeouts for a D2XX connection.",
                             {req("read_timeout_ms", described(uint(), "The read timeout in milliseconds.")),
                              req("write_timeout_ms", described(uint(), "The write timeout in milliseconds."))}));
  // Nests the full system report schema inline rather than as a named component.
  add("DebugInfo",
      object("Struct holding debug information about the server.",
             {req("system", system_info_schema()),
              req("disk_usage", described(uint(), "The total disk usage in bytes.\n\n"
                                                  "This is the sum of the size of all acquisitions")),
              req("working_dir", described(text(), "The working directory of the server."))}));
  return out;
}

}  // namespace zederid_or::web_api
