/*
 * Checks the text forms of socket endpoints in both directions: endpoint_text writes an address
 * and port, and parse_port, parse_ip_literal and the two socket address parsers read them back.
 * The cases fix the grammar: a port is bare decimal digits with any number of leading zeros and a
 * value of at most 65535; IPv4 is four plain decimal parts; IPv6 sits in brackets; host names are
 * never taken. Only parse_socket_address keeps an IPv6 scope. Each table is checked row by row,
 * printing the input on failure.
 */
#include "src/network/socket_address.hpp"

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace zederid_or::network {
namespace {

using namespace std::literals;
namespace ip = boost::asio::ip;

TEST(EndpointTextTest, BracketsOnlyIpv6) {
  EXPECT_EQ(endpoint_text(ip::udp::endpoint(ip::make_address("192.168.1.20"), 700)), "192.168.1.20:700");
  EXPECT_EQ(endpoint_text(ip::tcp::endpoint(ip::make_address("::1"), 0)), "[::1]:0");
  // An IPv4-mapped address is still IPv6, so it gets brackets even though its tail is dotted.
  EXPECT_EQ(endpoint_text(ip::make_address("::ffff:10.0.0.1"), 65535), "[::ffff:10.0.0.1]:65535");
}

TEST(SocketAddressTest, PortIsPlainDecimal) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // 4294967376 would read as 80 if the value were cut to 32 bits, and the 23-digit case overflows
  // 64 bits, so both show that overflow is refused, not wrapped. A sign, a leading space, an empty
  // text or a trailing NUL (kept in the view by sv) all fail, even "-0" whose value is zero.
  for (const Case& c : {Case{"0", 0}, Case{"65535", 65535}, Case{"00080", 80}, Case{"65536", std::nullopt},
                        // Leading zeros, however many: the value counts, not the length.
                        Case{"000080", 80}, Case{"0000000", 0}, Case{"00000000000000000000065535", 65535},
                        Case{"0000065536", std::nullopt}, Case{"99999999999999999999999", std::nullopt},
                        Case{"4294967376", std::nullopt},  // 2^32 + 80
                        Case{"", std::nullopt}, Case{"+80", std::nullopt}, Case{" 80", std::nullopt},
                        Case{"8a", std::nullopt}, Case{"-1", std::nullopt}, Case{"-0", std::nullopt},
                        Case{"80\0"sv, std::nullopt}}) {
    EXPECT_EQ(parse_port(c.text), c.port) << testing::PrintToString(c.text);
  }
}

TEST(SocketAddressTest, IpLiterals) {
  struct Case {
    std::string_view host;
    std::optional<std::string> address;  // to_string of the result
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"[::1]", "::1"},
      {"[::ffff:1.2.3.4]", "::ffff:1.2.3.4"},
      {"::1", std::nullopt},  // IPv6 needs its brackets
      {"[10.0.0.1]", std::nullopt},
      {"10.1", std::nullopt},  // no shorthand IPv4 forms
      {"10.0.0.01", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"10.0.0.1\0junk"sv, std::nullopt},
      {"[::1\0junk]"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = parse_ip_literal(c.host);
    EXPECT_EQ(address ? std::optional(address->to_string()) : std::nullopt, c.address)
        << testing::PrintToString(c.host);
  }
}

// Both parsers take the same literals; only the unscoped one refuses an
// IPv6 scope.
TEST(SocketAddressTest, ScopedAndUnscopedParsers) {
  struct Case {
    std::string_view text;
    std::optional<std::string> scoped, unscoped;  // endpoint_text of the result
  };
  // 065536 shows the range is checked on the value after the leading zeros; a missing port, an
  // empty host, a name, an unbracketed IPv6 address or any text between the bracket and the colon
  // is refused by both parsers.
  const Case cases[] = {
      {"192.168.1.20:700", "192.168.1.20:700", "192.168.1.20:700"},
      {"[::1]:5000", "[::1]:5000", "[::1]:5000"},
      // A scope index no interface has, so its text stays numeric.
      {"[fe80::1%4000]:700", "[fe80::1%4000]:700", std::nullopt},
      {"0.0.0.0:0", "0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:0000080", "127.0.0.1:80", "127.0.0.1:80"},
      {"[::1]:000000", "[::1]:0", "[::1]:0"},
      {"127.0.0.1:065536", std::nullopt, std::nullopt},
      {"10.0.0.1", std::nullopt, std::nullopt},
      {"10.0.0.1:", std::nullopt, std::nullopt},
      {"10.0.0.1:+80", std::nullopt, std::nullopt},
      {"10.0.0.1:65536", std::nullopt, std::nullopt},
      {"10.1:80", std::nullopt, std::nullopt},
      {"::1:80", std::nullopt, std::nullopt},
      {"[::1]80", std::nullopt, std::nullopt},
      {"[::1]]:80", std::nullopt, std::nullopt},
      {"board.lan:700", std::nullopt, std::nullopt},
      {":700", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto scoped = parse_socket_address(c.text);
    auto unscoped = parse_unscoped_socket_address(c.text);
    EXPECT_EQ(scoped ? std::optional(endpoint_text(*scoped)) : std::nullopt, c.scoped) << c.text;
    EXPECT_EQ(unscoped ? std::optional(endpoint_text(*unscoped)) : std::nullopt, c.unscoped) << c.text;
  }
}

}  // namespace
}  // namespace zederid_or::network
