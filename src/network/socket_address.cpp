/*
 * Formats and parses socket addresses as text; both socket-address parsers share parse_literal,
 * which splits off the port, hands the host to parse_ip_literal and the port to parse_port.
 */
#include "src/network/socket_address.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zederid_or::network {

namespace asio = boost::asio;
using asio::ip::udp;

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value never exceeds 65535 before this step, so it cannot overflow: "65536" fails at its
    // last digit, and "000700" gives 700.
    value = value * 10 + unsigned(c - '0');
    // Leading zeros may make the text as long as it likes; the value may not.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view host) {
  // The address functions read C strings: a NUL would cut the text short.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  // Exactly three dots and only digits: shorthand such as "10.1" and names such as "a.b.c.d" are
  // refused before make_address_v4 sees them.
  if (std::count(host.begin(), host.end(), '.') != 3) return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
    return std::nullopt;
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v4);
}

namespace {

std::optional<udp::endpoint> parse_literal(std::string_view text, bool allow_scope) {
  std::size_t split = std::string_view::npos;
  if (!text.empty() && text.front() == '[') {
    // In the bracket form the port follows "]:", so the colons inside the IPv6 address are not
    // taken: "[::1]:700" splits into "[::1]" and "700", while "[::1]" alone has no port and fails.
    auto close = text.find("]:");
    if (close != std::string_view::npos) split = close + 1;
  } else {
    // Otherwise the last colon splits host and port.
    split = text.rfind(':');
  }
  if (split == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, split);
  if (!allow_scope && host.find('%') != std::string_view::npos) return std::nullopt;
  auto address = parse_ip_literal(host);
  if (!address) return std::nullopt;
  auto port = parse_port(text.substr(split + 1));
  if (!port) return std::nullopt;
  return udp::endpoint(*address, *port);
}

}  // namespace

std::optional<udp::endpoint> parse_socket_address(std::string_view text) { return parse_literal(text, true); }

std::optional<udp::endpoint> parse_unscoped_socket_address(std::string_view text) {
  return parse_literal(text, false);
}

}  // namespace zederid_or::network
