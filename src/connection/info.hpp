// Descriptions of a live board link, one record per kind of link, and of
// the devices attached to this machine, one record per kind of device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zederid_or::connection {

struct UdpConnectionInfo {
  std::string board_ip;  // peer address of the socket, without port
  std::uint16_t board_port = 0;
  std::string receiver_ip;  // local address of the socket, without port
  std::uint16_t receiver_port = 0;
};

struct SerialConnectionInfo {
  std::string port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
};

struct D2xxConnectionInfo {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;  // absent when the device has none
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
};

struct D3xxConnectionInfo {
  std::string serial_number;
  std::string description;
};

using ConnectionInfo =
    std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo>;

struct SerialListEntry {
  std::string port;  // the device node, e.g. "/dev/ttyUSB0"
};
struct D2xxListEntry {
  std::string serial_number;
  std::string description;
  std::optional<std::uint32_t> com_port;  // absent when unknown
  std::size_t index = 0;                  // position in the D2XX device-information list
};
struct D3xxListEntry {
  std::string serial_number;
  std::string description;
};
using DeviceListEntry = std::variant<SerialListEntry, D2xxListEntry, D3xxListEntry>;

}  // namespace zederid_or::connection
