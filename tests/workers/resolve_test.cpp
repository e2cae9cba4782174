// Board address resolution.
#include "src/network/resolve.hpp"
#include "tests/workers/run_helpers.hpp"

#include <gtest/gtest.h>

namespace zederid_or::network {
namespace {

using workers::testing::run_on;

// ".local" names are looked up over multicast, which the tests do only in a
// network namespace of their own (tests/python/test_mdns.py).
TEST(ResolveBoardAddressTest, LiteralsInvalidTextAndSystemNames) {
  Runtime rt(1);
  struct Case {
    const char* text;
    std::expected<std::string, NetworkError> expected;  // "ip port"
  };
  // The four `.local` cases carry a port that is absent, empty, above 65535 or not digits, so they
  // fail as InvalidAddress; an IPv6 literal without brackets and an empty host both end as
  // ResolveFailed.
  const Case cases[] = {
      {"192.168.1.20:700", "192.168.1.20 700"},
      {"[fe80::1]:700", "fe80::1 700"},
      {"localhost:+700", "127.0.0.1 700"},
      {"localhost.:700", "127.0.0.1 700"},
      {"board-3.local", std::unexpected(NetworkError::InvalidAddress)},
      {"board-3.local:", std::unexpected(NetworkError::InvalidAddress)},
      {"board-3.local:65536", std::unexpected(NetworkError::InvalidAddress)},
      {"board-3.local:7x", std::unexpected(NetworkError::InvalidAddress)},
      {"fe80::1:700", std::unexpected(NetworkError::ResolveFailed)},
      {":700", std::unexpected(NetworkError::ResolveFailed)},
  };
  for (const auto& c : cases) {
    auto r = run_on(rt, resolve_board_address(c.text));
    // Success and failure are judged by the case's own expectation: a resolved endpoint is printed
    // as "ip port" and compared as text, a refusal by its error value.
    if (c.expected) {
      // ASSERT ends the test at the first case that fails, with the error shown through
      // display_text.
      ASSERT_TRUE(r) << c.text << ": " << display_text(r.error());
      EXPECT_EQ(r->address().to_string() + " " + std::to_string(r->port()), *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.expected.error()) << c.text;
    }
  }
}

// The user-facing texts of both errors are pinned word for word.
TEST(ResolveBoardAddressTest, ErrorTexts) {
  EXPECT_EQ(display_text(NetworkError::InvalidAddress), "invalid board address");
  EXPECT_EQ(display_text(NetworkError::ResolveFailed), "failed to resolve host name");
}

}  // namespace
}  // namespace zederid_or::network
