// Turning the board address a client gives ("host:port") into a socket
// address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <string_view>

namespace zederid_or::network {

enum class NetworkError {
  DaemonFailed,    // "failed to start the mDNS daemon"
  BrowseFailed,    // "failed to browse for boards"
  InvalidAddress,  // "invalid board address"
  ResolveFailed,   // "failed to resolve host name"
};

std::string_view to_string(NetworkError error) noexcept;
std::string_view debug_name(NetworkError error) noexcept;

// Limit of one host-name resolution.
inline constexpr std::chrono::milliseconds RESOLVE_LIMIT{2000};

// A literal socket address ("192.168.1.20:700", "[fe80::1]:700") is
// returned as given. Otherwise the text is split at its last ':' into host
// and a decimal port (0..65535, an optional leading '+'), trailing dots are
// removed from the host and the system resolver is asked, within 2 s, for
// its first IPv4 address. Hosts in the ".local" domain (any letter case)
// are not resolved here and give ResolveFailed. Text without a valid
// ":port" gives InvalidAddress.
boost::asio::awaitable<std::expected<boost::asio::ip::udp::endpoint, NetworkError>>
resolve_board_address(std::string_view text);

}  // namespace zederid_or::network
