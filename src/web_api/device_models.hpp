// Answer models of the reading routes under /connection: the current
// connection, the attached devices and the boards found on the network.
// Written as compact JSON with members in declared order; absent optionals
// are written as null with the member kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/network/mdns.hpp"

namespace zederid_or::web_api {

struct UdpConnectionInfo {
  std::string board_ip;
  std::uint16_t board_port = 0;
  std::string receiver_ip;
  std::uint16_t receiver_port = 0;
};

struct SerialConnectionInfo {
  std::string port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
};

struct D2xxConnectionInfo {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
};

struct D3xxConnectionInfo {
  std::string serial_number;
  std::string description;
};

// Written untagged: the inner object alone.
using ConnectionInfo =
    std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo>;

// "udp", "serial", "d2xx" or "d3xx".
const char* connection_type(const ConnectionInfo& info) noexcept;

struct ConnectionInfoResponse {
  bool connected = false;
  std::optional<std::string> connection_type;
  std::optional<ConnectionInfo> connection_info;

  // connected, its type and its info; or all empty when `info` is none.
  static ConnectionInfoResponse from(std::optional<ConnectionInfo> info);
};

struct SerialDeviceEntry {
  std::string port;
};
struct D2xxDeviceEntry {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;
  std::uint64_t index = 0;
  std::string description;
};
struct D3xxDeviceEntry {
  std::string serial_number;
  std::string description;
};

// Written as {"Serial":{...}}, {"D2xx":{...}} or {"D3xx":{...}}.
using DeviceListEntry = std::variant<SerialDeviceEntry, D2xxDeviceEntry, D3xxDeviceEntry>;

struct DeviceList {
  std::vector<DeviceListEntry> devices;
};

using network::MdnsBoard;

struct MdnsBoardList {
  std::vector<MdnsBoard> boards;
};

nlohmann::ordered_json to_json(const ConnectionInfo& value);
nlohmann::ordered_json to_json(const ConnectionInfoResponse& value);
nlohmann::ordered_json to_json(const DeviceListEntry& value);
nlohmann::ordered_json to_json(const DeviceList& value);
nlohmann::ordered_json to_json(const MdnsBoard& value);
nlohmann::ordered_json to_json(const MdnsBoardList& value);

}  // namespace zederid_or::web_api
