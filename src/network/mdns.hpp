// Finding boards with multicast DNS: a scan for the board service type and
// the lookup of one ".local" host name.
//
// Our own querier: one IPv4 UDP socket bound to port 5353 (shared with any
// responder on the machine), joined to 224.0.0.251 on every interface that is
// up and multicast-capable and has an IPv4 address; queries go out on each of
// those interfaces and nowhere else (with none, nothing goes out or comes
// in). Each call opens its own socket and closes it before it returns;
// nothing is kept between calls. Messages are decoded by mdns_message.hpp,
// which drops malformed and oversized datagrams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/network/error.hpp"

namespace zederid_or::network {

inline constexpr std::string_view kBoardServiceType = "_vumi._udp.local.";
// Bounds on what one scan keeps of untrusted announcements: services, and
// addresses of one host (hosts are only those kept services name).
inline constexpr std::size_t kMaxServices = 1024;
inline constexpr std::size_t kMaxAddressesPerHost = 32;
// How often a blocking scan asks its caller whether to stop.
inline constexpr std::chrono::milliseconds kScanStopSlice{50};

// One service as a scan resolved it.
struct ResolvedService {
  std::string full_name;     // "lab-7._vumi._udp.local."
  std::string service_type;  // "_vumi._udp.local."
  std::string host;          // "lab-7.local."
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address_v4> addresses;
  std::vector<std::pair<std::string, std::string>> txt;  // key, value as sent
};

// One board found by a scan. Every text is valid UTF-8.
struct MdnsBoard {
  std::string name;                    // instance name: full name less the service type and trailing dots
  std::string host;                    // host name without trailing dots
  std::vector<std::string> addresses;  // IPv4, dotted decimal, ascending by value, each once
  std::uint16_t port = 0;
  std::string board;  // TXT "board", "fw", "mac" (keys in any letter case); empty when
  std::string fw;     // missing or not UTF-8
  std::string mac;

  // Cannot fail; names that are not UTF-8 are the scan's to refuse.
  static MdnsBoard from_service(const ResolvedService& service);

  // Calls visit(key, member) for the seven members in their published order:
  // the one place the board's outward shape (JSON, Python dict) is named.
  template <class Visit>
  void for_each_member(Visit&& visit) const {
    visit("name", name);
    visit("host", host);
    visit("addresses", addresses);
    visit("port", port);
    visit("board", board);
    visit("fw", fw);
    visit("mac", mac);
  }

  friend bool operator==(const MdnsBoard&, const MdnsBoard&) = default;
};

// Boards sorted as a scan returns them: by full service name (byte order),
// then stably by host (byte order).
void sort_boards(std::vector<std::pair<std::string, MdnsBoard>>& by_full_name);

// Listens for boards of kBoardServiceType for `duration` (a scan always lasts
// it whole; zero ends at the first wait, normally with nothing) and returns
// those resolved (service, port, host with at least one IPv4 address) and not
// withdrawn by then, in the order of sort_boards; a re-announced service
// replaces its earlier record. Services whose instance or host name is not
// UTF-8 are left out. Only services named by a PTR of the type are kept, at
// most kMaxServices: when full, a new one replaces the oldest that is not
// yet resolved, and is dropped only when all are. A host without a usable
// interface, or whose queries cannot be sent, scans all the same and hears
// nothing. Errors: DaemonFailed when the socket on port 5353 cannot be
// opened. Runs on the caller's executor, which needs an I/O-capable
// execution context (the HTTP scan route calls it from its handler with its
// capped duration).
boost::asio::awaitable<std::expected<std::vector<MdnsBoard>, NetworkError>> mdns_scan_loop(
    std::chrono::nanoseconds duration);

// mdns_scan_loop on a private execution context on the calling thread,
// blocking it for the scan. Every kScanStopSlice the thread calls `stop`;
// when it returns true the scan is dropped at once (socket closed) and the
// result is nullopt. Throws std::system_error when that context cannot be
// made.
std::optional<std::expected<std::vector<MdnsBoard>, NetworkError>> mdns_scan(
    std::chrono::nanoseconds duration, const std::function<bool()>& stop);

// The first IPv4 address announced for `host` ("board-3.local.", letter case
// kept in the query, matched in any case) within `limit`.
// Errors: DaemonFailed as above; ResolveFailed when the name is no valid DNS
// name, no interface can carry the query, or no address comes in time.
boost::asio::awaitable<std::expected<boost::asio::ip::address_v4, NetworkError>> mdns_resolve_host(
    std::string host, std::chrono::milliseconds limit);

}  // namespace zederid_or::network
