// Boards built from resolved services, and their order.
#include "src/network/mdns.hpp"

#include <gtest/gtest.h>

namespace zederid_or::network {
namespace {

using boost::asio::ip::make_address_v4;

TEST(MdnsBoardTest, FromService) {
  ResolvedService lab7{"lab-7._vumi._udp.local.", std::string(kBoardServiceType), "lab-7.local.", 700,
                       {make_address_v4("10.0.0.10"), make_address_v4("10.0.0.9"), make_address_v4("10.0.0.10")},
                       {{"BOARD", "X"}, {"fw", "1.2"}, {"board", "second is ignored"}}};
  EXPECT_EQ(MdnsBoard::from_service(lab7),
            (MdnsBoard{"lab-7", "lab-7.local", {"10.0.0.9", "10.0.0.10"}, 700, "X", "1.2", ""}));

  // Empty addresses and an empty fw value give empty fields. "other.." still yields "other".
  ResolvedService odd{"other..", std::string(kBoardServiceType), "h", 1, {}, {{"mac", "\xff"}, {"fw", ""}}};
  EXPECT_EQ(MdnsBoard::from_service(odd), (MdnsBoard{"other", "h", {}, 1, "", "", ""}));
}

TEST(MdnsBoardTest, SortedByFullNameThenStablyByHost) {
  auto entry = [](std::string full, std::string host) {
    return std::pair{full, MdnsBoard{full, std::move(host)}};
  };
  std::vector<std::pair<std::string, MdnsBoard>> boards = {
      entry("zz", "a.local"), entry("aa", "b.local"), entry("m1", "a.local"),
      entry("M0", "a.local"), entry("b", "a.local.x"), entry("c", "a.loca")};
  // The result is ordered by host first, byte-wise ("a.loca" before "a.local" before "a.local.x"),
  // then by full name, so "M0" precedes "m1".
  sort_boards(boards);
  std::vector<std::string> names;
  for (const auto& b : boards) names.push_back(b.first);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "M0", "m1", "zz", "b", "aa"}));
}

}  // namespace
}  // namespace zederid_or::network
