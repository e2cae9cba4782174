// Socket addresses as text: the literal forms clients and callers give, and
// the form messages and log lines show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zederid_or::network {

// "192.168.1.20:700" or "[fe80::1]:700".
std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);
template <class Protocol>
std::string endpoint_text(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
  return endpoint_text(endpoint.address(), endpoint.port());
}

// Decimal digits whose value is 0..65535, leading zeros allowed ("000700");
// no sign, no blanks.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// An IP literal: dotted-quad IPv4 ("10.0.0.1", no shorthand forms) or IPv6
// in square brackets ("[::1]", "[fe80::1%eth0]"). Host names, bare IPv6
// and texts holding a NUL byte give nullopt.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host);

// Two parsers of "a.b.c.d:port" and "[v6]:port", nothing else (no names),
// which differ on an IPv6 scope:
//
// `parse_socket_address` takes "[fe80::1%eth0]:700": the board address,
// where the scope says which link the board is on.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// `parse_unscoped_socket_address` refuses any scope: the receiver address
// our socket binds to, where a scope would need an interface lookup.
std::optional<boost::asio::ip::udp::endpoint> parse_unscoped_socket_address(std::string_view text);

}  // namespace zederid_or::network
