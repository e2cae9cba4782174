// Turning the board address a client gives ("host:port") into a socket
// address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <string_view>

#include "src/network/error.hpp"

namespace zederid_or::network {

// Limit of one host-name resolution.
inline constexpr std::chrono::milliseconds kResolveLimit{2000};
// System-resolver lookups that may be running at once, those whose callers
// have given up included.
inline constexpr int kMaxSystemLookups = 64;

// A text holding a NUL byte is InvalidAddress. A literal socket address
// ("192.168.1.20:700", "[fe80::1]:700") is returned as given. Otherwise the
// text is split at its last ':' into host and a decimal port (digits, value
// 0..65535, leading zeros and one leading '+' allowed; else InvalidAddress)
// and trailing dots are removed from the host. A host in the ".local"
// domain (any letter case) is asked for over multicast DNS (see
// mdns_resolve_host): DaemonFailed when the mDNS socket cannot be opened,
// ResolveFailed when no IPv4 address comes within `limit`. Any other host
// goes to the system resolver on a thread of its own, whose first IPv4
// address within `limit` is taken (none: ResolveFailed). The caller never
// waits longer than `limit` for a lookup nor for another caller's: a lookup
// still running at the limit is abandoned and finishes on its thread alone,
// keeping one of kMaxSystemLookups places until then (with every place
// taken, ResolveFailed at once). Runs on the caller's executor, which needs
// an I/O-capable execution context.
boost::asio::awaitable<std::expected<boost::asio::ip::udp::endpoint, NetworkError>>
resolve_board_address(std::string_view text, std::chrono::milliseconds limit = kResolveLimit);

}  // namespace zederid_or::network
