// Descriptions of a live board link, one record per kind of link.
#pragma once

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

}  // namespace zederid_or::connection
