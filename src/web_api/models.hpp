// The query, body and answer models of the HTTP API, each declared once as
// its member list (model.hpp tells what the lists give).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/connection/info.hpp"
#include "src/network/mdns.hpp"
#include "src/web_api/model.hpp"

namespace zederid_or::web_api {

// ---- query models ------------------------------------------------------------

struct AcquisitionName {
  std::string name;
};

// Query model of PUT /acq/output and answer of GET /acq/output.
struct OutputAcquisition {
  // nullopt stands for no output target, the `None` of kOutputName.
  std::optional<std::string> name;
};

// The details of an acquisition that /acq/show and /acq/show-all may ask
// for: a detail is asked for when its flag is present and not 0.
struct AcquisitionDetailFlags {
  // Each flag is named like the AcquisitionDetails field it asks for; e.g. `?len=1&path=0` asks
  // for the length only.
  std::optional<std::uint64_t> path;
  std::optional<std::uint64_t> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;
};

struct AcquisitionShowParams : AcquisitionDetailFlags {
  std::string name;
};

// Has no members beyond the flags, so its member list is kDetailFlagMembers unchanged.
struct AcquisitionShowAllParams : AcquisitionDetailFlags {};

struct AcquisitionEventParams {
  std::string acquisition;
  // Position of the event inside the acquisition; zero until the query sets it.
  std::uint64_t index = 0;
};

struct AcquisitionMiscDataParams {
  std::string acquisition;
  std::string type;
};

struct AcquisitionMoveParams {
  std::string source_name;
  std::string dest_name;
};

struct DataFormatConfig {
  std::string model;
  std::string events;   // event stop word, hex
  std::string answers;  // answer stop word, hex
};

struct UdpConnectionAddress {
  // The board may be given by host name (kBoardAddress), while the receiver is documented as an IP
  // and port.
  std::string board;
  std::string receiver;
};

struct D2xxTimeouts {
  // Shared by the D2xx and D3xx configurations as their `timeouts` member; both values are
  // milliseconds.
  std::uint64_t read_timeout_ms = 0;
  std::uint64_t write_timeout_ms = 0;
};

struct SerialConfiguration {
  // Every field is optional; the member texts document a given `port` as closing and reopening the
  // connection and each other field as adjusting its own setting.
  std::optional<std::string> port;
  std::optional<std::uint32_t> baud_rate;
  // A byte rather than a bool, documented in kRtsCts as 1 for flow control on and any other value
  // for off.
  std::optional<std::uint8_t> rts_cts;
  std::optional<std::uint64_t> timeout_ms;
};

// In a query string `timeouts` is given as its two members, the flat keys
// `read_timeout_ms` and `write_timeout_ms`, both or neither; one alone marks
// `unpaired_timeout` for the handler to refuse. A literal `timeouts` key is
// refused (400) by the reader.
struct D2xxConfiguration {
  // Like SerialConfiguration, but the device is picked by serial number and the timeouts come as a
  // pair.
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<D2xxTimeouts> timeouts;
  // Not part of the member list; Model<D2xxConfiguration>::unpaired points here instead.
  bool unpaired_timeout = false;
};

struct D3xxConfiguration {
  // Has only D2xxConfiguration's serial number and timeouts, plus the same unpaired mark.
  std::optional<std::string> serial_number;
  std::optional<D2xxTimeouts> timeouts;
  bool unpaired_timeout = false;
};

struct MdnsScanParams {
  // Its member list passes "int64" as an extra argument, which no other member does.
  std::optional<std::uint64_t> timeout_ms;
};

// ---- body models -------------------------------------------------------------

struct AcquisitionMetadata {
  std::string metadata;  // YAML text
};

// Commands in (body of PUT/GET /board/raw), answers out (lowercase hex).
struct DataPackages {
  // One hex string per packet, in packet order; decode_packages and encode_packages convert them.
  std::vector<std::string> packages;
};

// ---- answer models -----------------------------------------------------------

struct AcquisitionDetails {
  // Each field matches the detail flag of the same name in AcquisitionDetailFlags.
  std::optional<std::string> path;
  std::optional<std::string> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;
};

// Acquisition name -> details; members come in no promised order.
using AllAcquisitionDetails = std::vector<std::pair<std::string, AcquisitionDetails>>;

struct AcquisitionList {
  std::vector<std::string> acquisitions;
};

struct DebugInfo {
  nlohmann::ordered_json system;  // the system report
  // Bytes, summed over all acquisitions according to its member text.
  std::uint64_t disk_usage = 0;
  std::string working_dir;
};

// The link records of the connection layer.
using connection::ConnectionInfo;
using connection::D2xxConnectionInfo;
using connection::D3xxConnectionInfo;
using connection::SerialConnectionInfo;
using connection::UdpConnectionInfo;

// "udp", "serial", "d2xx" or "d3xx".
const char* connection_type(const ConnectionInfo& info) noexcept;

// The answer of the connection info route; built through from() so the three fields agree.
struct ConnectionInfoResponse {
  // True exactly when connection_info holds a link, as from() sets them together.
  bool connected = false;
  // One of the names connection_type() gives, matching the alternative held in connection_info.
  std::optional<std::string> connection_type;
  std::optional<ConnectionInfo> connection_info;

  // connected, its type and its info; or all empty when `info` is none.
  static ConnectionInfoResponse from(std::optional<ConnectionInfo> info);
};

// The device records of the connection layer.
using connection::D2xxListEntry;
using connection::D3xxListEntry;
using connection::DeviceListEntry;
using connection::SerialListEntry;

struct DeviceList {
  // Each entry is written tagged, e.g. {"D2xx": {...}}, by Model<DeviceListEntry>::to_json.
  std::vector<DeviceListEntry> devices;
};

using network::MdnsBoard;

struct MdnsBoardList {
  std::vector<MdnsBoard> boards;
};

// ---- the lists ---------------------------------------------------------------

namespace texts {
// Member description texts, named here when more than one member list uses them or when they are
// long.
inline constexpr std::string_view kIncludePath = "Whether to include the acquisition path";
inline constexpr std::string_view kIncludeMetadata = "Whether to include the acquisition metadata";
inline constexpr std::string_view kIncludeLen = "Whether to include the acquisition length";
inline constexpr std::string_view kIncludeChunkCount = "Whether to include the acquisition chunk count";
inline constexpr std::string_view kIncludeTotalSize = "Whether to include the acquisition total size";
inline constexpr std::string_view kAcquisition = "Name of the acquisition.";
inline constexpr std::string_view kOutputName = "Name of the acquisition. If `None`, then there is no target.";
inline constexpr std::string_view kRtsCts =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
    "RTS/CTS flow control.\n"
    "\n"
    "This is an unsigned 8-bit integer because query parameter descriptions cannot\n"
    "express booleans: 1 switches flow control on, any other value switches it off.";
inline constexpr std::string_view kSerialNumber =
    "The serial number. If specified, this will close and reopen the connection.";
inline constexpr std::string_view kBaudRate = "The baud rate. If provided, this will adjust the baud rate.";
inline constexpr std::string_view kTimeouts = "Timeout for I/O operations. If provided, this will adjust the timeout.";
inline constexpr std::string_view kRtsCtsSet = "Whether flow control is set to RTS/CTS.";
// The host name the examples use, as an mDNS scan would report it.
#define ZEDERID_EXAMPLE_HOST "vumiboard-01.local"
// Adjacent string literals join at compile time, so the example host is spliced into the text; the
// macro is undefined right after its two uses.
inline constexpr std::string_view kBoardAddress =
    "Socket address which the board receives data on.\n"
    "\n"
    "Must be formatted as `\"{HOST}:{PORT}\"`. The host may be an IP address\n"
    "or a host name, e.g. `" ZEDERID_EXAMPLE_HOST "` as found by an mDNS scan.";
inline constexpr std::string_view kBoardHost = "Host name of the board, e.g. `" ZEDERID_EXAMPLE_HOST "`.";
#undef ZEDERID_EXAMPLE_HOST
}  // namespace texts

// Specializes Model<T> with `name` as the stringized type, e.g. "AcquisitionName", and `members`
// as any constexpr expression, such as a prepared tuple or a tuple_cat.
#define ZEDERID_MODEL_LIST(T, ...)                  \
  template <>                                       \
  struct Model<T> {                                 \
    static constexpr std::string_view name = #T;    \
    static constexpr auto members = __VA_ARGS__;    \
  }
// Wraps the member(...) arguments in std::tuple{...}, whose element types class template argument
// deduction supplies.
#define ZEDERID_MODEL(T, ...) ZEDERID_MODEL_LIST(T, std::tuple{__VA_ARGS__})

// The flags' members, last in both lists that hold them.
inline constexpr auto kDetailFlagMembers =
    std::tuple{member("path", &AcquisitionDetailFlags::path, texts::kIncludePath),
               member("metadata", &AcquisitionDetailFlags::metadata, texts::kIncludeMetadata),
               member("len", &AcquisitionDetailFlags::len, texts::kIncludeLen),
               member("chunk_count", &AcquisitionDetailFlags::chunk_count, texts::kIncludeChunkCount),
               member("total_size", &AcquisitionDetailFlags::total_size, texts::kIncludeTotalSize)};

ZEDERID_MODEL(AcquisitionName, member("name", &AcquisitionName::name, "Name of an acquisition"));
ZEDERID_MODEL(OutputAcquisition, member("name", &OutputAcquisition::name, texts::kOutputName));
// tuple_cat joins the one-member tuple and the shared flag tuple into a single flat list of six
// members.
ZEDERID_MODEL_LIST(AcquisitionShowParams,
                   std::tuple_cat(std::tuple{member("name", &AcquisitionShowParams::name, "Name of an acquisition")},
                                  kDetailFlagMembers));
// Reuses the flag tuple as it is; its pointers to AcquisitionDetailFlags members also address this
// derived type and AcquisitionShowParams.
ZEDERID_MODEL_LIST(AcquisitionShowAllParams, kDetailFlagMembers);
ZEDERID_MODEL(AcquisitionEventParams, member("acquisition", &AcquisitionEventParams::acquisition, texts::kAcquisition),
              member("index", &AcquisitionEventParams::index, "Index of the event within the acquisition."));
ZEDERID_MODEL(AcquisitionMiscDataParams,
              member("acquisition", &AcquisitionMiscDataParams::acquisition, texts::kAcquisition),
              member("type", &AcquisitionMiscDataParams::type, "Name of the misc data type"));
ZEDERID_MODEL(AcquisitionMoveParams,
              member("source_name", &AcquisitionMoveParams::source_name, "Name of the source acquisition"),
              member("dest_name", &AcquisitionMoveParams::dest_name, "Name of the destination acquisition"));
ZEDERID_MODEL(DataFormatConfig, member("model", &DataFormatConfig::model, "Board model"),
              member("events", &DataFormatConfig::events, "Hex-encoded stop word for events."),
              member("answers", &DataFormatConfig::answers, "Hex-encoded stop word for answers."));
ZEDERID_MODEL(UdpConnectionAddress, member("board", &UdpConnectionAddress::board, texts::kBoardAddress),
              member("receiver", &UdpConnectionAddress::receiver,
                     "Socket address which the board sends data to.\n\nMust be formatted as `\"{IP}:{PORT}\"`."));
// The member list of the nested timeouts object, under the one name "D2xxTimeouts" for both the
// D2xx and D3xx configurations.
ZEDERID_MODEL(D2xxTimeouts,
              member("read_timeout_ms", &D2xxTimeouts::read_timeout_ms, "The read timeout in milliseconds."),
              member("write_timeout_ms", &D2xxTimeouts::write_timeout_ms, "The write timeout in milliseconds."));
ZEDERID_MODEL(SerialConfiguration,
              member("port", &SerialConfiguration::port,
                     "The serial port. If specified, this will close and reopen the connection."),
              member("baud_rate", &SerialConfiguration::baud_rate, texts::kBaudRate),
              member("rts_cts", &SerialConfiguration::rts_cts, texts::kRtsCts),
              member("timeout_ms", &SerialConfiguration::timeout_ms,
                     "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout."));
// `timeouts` with one of its two flat keys alone marks `unpaired_timeout`.
template <>
struct Model<D2xxConfiguration> {
  // Spelled out by hand because ZEDERID_MODEL has no room for `unpaired`; the name must match what
  // #T would give.
  static constexpr std::string_view name = "D2xxConfiguration";
  static constexpr auto members =
      std::tuple{member("serial_number", &D2xxConfiguration::serial_number, texts::kSerialNumber),
                 member("baud_rate", &D2xxConfiguration::baud_rate, texts::kBaudRate),
                 member("rts_cts", &D2xxConfiguration::rts_cts, texts::kRtsCts),
                 member("timeouts", &D2xxConfiguration::timeouts, texts::kTimeouts)};
  // Pointer to the bool that a lone read_timeout_ms or write_timeout_ms marks; kept outside
  // `members`, so it is not a listed member.
  static constexpr auto unpaired = &D2xxConfiguration::unpaired_timeout;
};
template <>
struct Model<D3xxConfiguration> {
  // Same shape as Model<D2xxConfiguration>, with only the serial number and timeouts listed.
  static constexpr std::string_view name = "D3xxConfiguration";
  static constexpr auto members =
      std::tuple{member("serial_number", &D3xxConfiguration::serial_number, texts::kSerialNumber),
                 member("timeouts", &D3xxConfiguration::timeouts, texts::kTimeouts)};
  static constexpr auto unpaired = &D3xxConfiguration::unpaired_timeout;
};
ZEDERID_MODEL(MdnsScanParams,
              member("timeout_ms", &MdnsScanParams::timeout_ms,
                     "Duration to scan for in milliseconds. Defaults to 3000 ms,\nand is capped at 30000 ms.", "int64"));
ZEDERID_MODEL(AcquisitionMetadata, member("metadata", &AcquisitionMetadata::metadata,
                                          "Metadata for an acquisition, expected to be YAML-encoded."));
ZEDERID_MODEL(DataPackages, member("packages", &DataPackages::packages, "Hex-encoded data packages"));
// Listed in the same order as the detail flags, without description texts.
ZEDERID_MODEL(AcquisitionDetails, member("path", &AcquisitionDetails::path),
              member("metadata", &AcquisitionDetails::metadata), member("len", &AcquisitionDetails::len),
              member("chunk_count", &AcquisitionDetails::chunk_count),
              member("total_size", &AcquisitionDetails::total_size));
ZEDERID_MODEL(AcquisitionList, member("acquisitions", &AcquisitionList::acquisitions,
                                      "Names of available acquisitions in the root directory of the server."));
// `system` has no text; it holds the ordered_json report as given.
ZEDERID_MODEL(DebugInfo, member("system", &DebugInfo::system),
              member("disk_usage", &DebugInfo::disk_usage,
                     "The total disk usage in bytes.\n\nThis is the sum of the size of all acquisitions"),
              member("working_dir", &DebugInfo::working_dir, "The working directory of the server."));
// The UDP link record, split into IP and port for both ends, unlike the combined "{HOST}:{PORT}"
// strings of UdpConnectionAddress.
ZEDERID_MODEL(UdpConnectionInfo, member("board_ip", &UdpConnectionInfo::board_ip, "The IP address of the board."),
              member("board_port", &UdpConnectionInfo::board_port, "The port used for communication."),
              member("receiver_ip", &UdpConnectionInfo::receiver_ip, "The IP address which the board sends data to."),
              member("receiver_port", &UdpConnectionInfo::receiver_port, "The port which the board sends data to."));
ZEDERID_MODEL(SerialConnectionInfo, member("port", &SerialConnectionInfo::port, "The serial port."),
              member("baud_rate", &SerialConnectionInfo::baud_rate, "Baud rate of the connection."),
              member("rts_cts", &SerialConnectionInfo::rts_cts, texts::kRtsCtsSet));
ZEDERID_MODEL(D2xxConnectionInfo,
              member("serial_number", &D2xxConnectionInfo::serial_number, "Serial number of the device."),
              member("com_port", &D2xxConnectionInfo::com_port, "Corresponding COM port if available."),
              member("baud_rate", &D2xxConnectionInfo::baud_rate, "Baud rate of the connection"),
              member("rts_cts", &D2xxConnectionInfo::rts_cts, texts::kRtsCtsSet));
ZEDERID_MODEL(D3xxConnectionInfo, member("serial_number", &D3xxConnectionInfo::serial_number),
              member("description", &D3xxConnectionInfo::description));
// connection_info's object is written untagged through Model<ConnectionInfo>, so a client tells
// the link kind from connection_type.
ZEDERID_MODEL(ConnectionInfoResponse,
              member("connected", &ConnectionInfoResponse::connected,
                     "Indicates whether or not there is an open connection."),
              member("connection_type", &ConnectionInfoResponse::connection_type,
                     "The type of the connection, if one exists: \"udp\", \"serial\", \"d2xx\" or \"d3xx\"."),
              member("connection_info", &ConnectionInfoResponse::connection_info));
ZEDERID_MODEL(DeviceList, member("devices", &DeviceList::devices, "Vector of available devices."));
ZEDERID_MODEL(MdnsBoard, member("name", &MdnsBoard::name, "Service instance name of the board."),
              member("host", &MdnsBoard::host, texts::kBoardHost),
              member("addresses", &MdnsBoard::addresses, "IPv4 addresses of the board."),
              member("port", &MdnsBoard::port, "The command port of the board."),
              member("board", &MdnsBoard::board, "The board model. Empty if the board did not report it."),
              member("fw", &MdnsBoard::fw, "The firmware version. Empty if the board did not report it."),
              member("mac", &MdnsBoard::mac, "The MAC address. Empty if the board did not report it."));
ZEDERID_MODEL(MdnsBoardList, member("boards", &MdnsBoardList::boards, "Vector of discovered boards."));
#undef ZEDERID_MODEL
#undef ZEDERID_MODEL_LIST

// The list entries of DeviceListEntry carry their `tag` instead of a
// component of their own.
#define ZEDERID_LIST_ENTRY(T, TAG, ...)                      \
  template <>                                                \
  struct Model<T> {                                          \
    static constexpr std::string_view name = #T;             \
    static constexpr std::string_view tag = TAG;             \
    static constexpr auto members = std::tuple{__VA_ARGS__}; \
  }
// `tag` is the JSON key Model<DeviceListEntry>::to_json wraps the entry's members in; a serial
// entry gives {"Serial": {"port": ...}}.
ZEDERID_LIST_ENTRY(SerialListEntry, "Serial", member("port", &SerialListEntry::port));
ZEDERID_LIST_ENTRY(D2xxListEntry, "D2xx", member("serial_number", &D2xxListEntry::serial_number),
                   member("com_port", &D2xxListEntry::com_port), member("index", &D2xxListEntry::index),
                   member("description", &D2xxListEntry::description));
ZEDERID_LIST_ENTRY(D3xxListEntry, "D3xx", member("serial_number", &D3xxListEntry::serial_number),
                   member("description", &D3xxListEntry::description));
#undef ZEDERID_LIST_ENTRY

// The two variants are components of their own, without a member list:
// ConnectionInfo is written untagged (the inner object alone),
// DeviceListEntry as {"Serial":{...}}, {"D2xx":{...}} or {"D3xx":{...}}.
template <>
struct Model<ConnectionInfo> {
  // Without `members`, this model is written only through its own to_json in models.cpp.
  static constexpr std::string_view name = "ConnectionInfo";
  // Visits the variant and writes the alternative's object with no wrapper.
  static nlohmann::ordered_json to_json(const ConnectionInfo& value);
};
template <>
struct Model<DeviceListEntry> {
  static constexpr std::string_view name = "DeviceListEntry";
  // Visits the variant and wraps the alternative's object under its Model's tag.
  static nlohmann::ordered_json to_json(const DeviceListEntry& value);
};

// ---- answers -----------------------------------------------------------------

nlohmann::ordered_json to_json(const AllAcquisitionDetails& value);

// ---- hex packages ------------------------------------------------------------

// The board's bytes travel as hex texts (text/hex.hpp): the workers hand raw
// byte packets, and these are the one place they become the wire form and
// back.

// One byte packet per string, in order; nullopt when any string is not
// valid hex (odd length or a character outside 0-9, a-f, A-F).
std::optional<std::vector<std::vector<std::uint8_t>>> decode_packages(const DataPackages& packages);
// Each packet as lowercase hex, two digits per byte, no separators.
DataPackages encode_packages(const std::vector<std::vector<std::uint8_t>>& packets);

}  // namespace zederid_or::web_api
