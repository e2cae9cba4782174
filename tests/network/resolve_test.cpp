// Board address resolution.
#include "src/network/resolve.hpp"
#include "tests/support/run_helpers.hpp"

#include <gtest/gtest.h>

namespace zederid_or::network {
namespace {

using namespace std::literals;
using workers::testing::run_on;

// ".local" names are looked up over multicast, which the tests do only in a
// network namespace of their own (tests/python/test_mdns.py).
TEST(ResolveBoardAddressTest, LiteralsInvalidTextAndSystemNames) {
  // Every case runs on this one runtime, one after another, through run_on.
  Runtime rt(1);
  struct Case {
    std::string_view text;
    // An engaged value is the address and port joined by a space; an unexpected one holds the
    // exact NetworkError the case must fail with.
    std::expected<std::string, NetworkError> expected;  // "ip port"
  };
  const Case cases[] = {
      {"192.168.1.20:700", "192.168.1.20 700"},
      {"[fe80::1]:700", "fe80::1 700"},
      {"localhost:+700", "127.0.0.1 700"},
      {"localhost.:700", "127.0.0.1 700"},
      {"localhost:000700", "127.0.0.1 700"},
      {"localhost:+0000700", "127.0.0.1 700"},
      {"127.0.0.1:0000080", "127.0.0.1 80"},
      {"127.0.0.1:+80", "127.0.0.1 80"},  // not a literal: the name path reads it
      {"board-3.local", std::unexpected(NetworkError::InvalidAddress)},
      {"board-3.local:", std::unexpected(NetworkError::InvalidAddress)},
      {"board-3.local:65536", std::unexpected(NetworkError::InvalidAddress)},
      {"board-3.local:7x", std::unexpected(NetworkError::InvalidAddress)},
      {"localhost:0065536", std::unexpected(NetworkError::InvalidAddress)},
      {"localhost:++1", std::unexpected(NetworkError::InvalidAddress)},
      {"localhost:-0", std::unexpected(NetworkError::InvalidAddress)},
      // A NUL would cut the name short: refused before any lookup.
      {"127.0.0.1\0.example:35665"sv, std::unexpected(NetworkError::InvalidAddress)},
      {"localhost\0.example:700"sv, std::unexpected(NetworkError::InvalidAddress)},
      {"ev\0il.local:700"sv, std::unexpected(NetworkError::InvalidAddress)},
      {"127.0.0.1:700\0"sv, std::unexpected(NetworkError::InvalidAddress)},
      {"fe80::1:700", std::unexpected(NetworkError::ResolveFailed)},
      {":700", std::unexpected(NetworkError::ResolveFailed)},
  };
  for (const auto& c : cases) {
    auto r = run_on(rt, resolve_board_address(c.text));
    // PrintToString escapes the text, so a case with a NUL is told apart from its cut-short form
    // in failure messages.
    const auto shown = ::testing::PrintToString(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << shown << ": " << display_text(r.error());
      EXPECT_EQ(r->address().to_string() + " " + std::to_string(r->port()), *c.expected) << shown;
    } else {
      ASSERT_FALSE(r) << shown;
      // A failing case must fail for its listed reason, not merely fail.
      EXPECT_EQ(r.error(), c.expected.error()) << shown;
    }
  }
}

TEST(ResolveBoardAddressTest, ErrorTexts) {
  EXPECT_EQ(display_text(NetworkError::InvalidAddress), "invalid board address");
  EXPECT_EQ(display_text(NetworkError::ResolveFailed), "failed to resolve host name");
}

}  // namespace
}  // namespace zederid_or::network
