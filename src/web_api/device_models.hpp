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

#include "src/connection/info.hpp"
#include "src/network/mdns.hpp"

namespace zederid_or::web_api {

// The link records of the connection layer; written untagged: the inner
// object alone.
using connection::ConnectionInfo;
using connection::D2xxConnectionInfo;
using connection::D3xxConnectionInfo;
using connection::SerialConnectionInfo;
using connection::UdpConnectionInfo;

// "udp", "serial", "d2xx" or "d3xx".
const char* connection_type(const ConnectionInfo& info) noexcept;

struct ConnectionInfoResponse {
  bool connected = false;
  std::optional<std::string> connection_type;
  std::optional<ConnectionInfo> connection_info;

  // connected, its type and its info; or all empty when `info` is none.
  static ConnectionInfoResponse from(std::optional<ConnectionInfo> info);
};

// The device records of the connection layer; written as {"Serial":{...}},
// {"D2xx":{...}} or {"D3xx":{...}}.
using connection::D2xxListEntry;
using connection::D3xxListEntry;
using connection::DeviceListEntry;
using connection::SerialListEntry;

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
