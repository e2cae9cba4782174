// What a scan keeps of what it hears: real boards against junk records sent
// to fill its tables, and the bounds on what it keeps.
#include "src/network/mdns_scan_state.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zederid_or::network {
namespace {

using mdns::Message;

// The key is built with name_key and dereferenced unchecked, so every text passed here must be a
// valid name.
mdns::Name name(const std::string& text) { return {text, *mdns::name_key(text)}; }
std::string full(const std::string& instance) { return instance + "." + std::string(kBoardServiceType); }

// A PTR owned by the service type and naming the instance. TTL 0 withdraws it, as the last test
// uses.
mdns::PtrRecord ptr(const std::string& instance, std::uint32_t ttl = 4500) {
  return {name(std::string(kBoardServiceType)), name(full(instance)), ttl};
}
mdns::SrvRecord srv(const std::string& instance, const std::string& host, std::uint32_t ttl = 120) {
  return {name(full(instance)), name(host), 700, ttl};
}
// cache_flush is false in every record built here.
mdns::ARecord a(const std::string& host, const char* address, std::uint32_t ttl = 120) {
  return {name(host), boost::asio::ip::make_address_v4(address).to_bytes(), ttl, false};
}
// The records of a board "real" on "real-host.local.".
Message real_board() {
  Message m{true};
  m.ptr.push_back(ptr("real"));
  m.srv.push_back(srv("real", "real-host.local."));
  m.txt.push_back({name(full("real")), {"board=real"}, 4500});
  m.a.push_back(a("real-host.local.", "10.5.0.1"));
  return m;
}
std::string junk(int i) { return "junk-" + std::to_string(i); }
std::string junk_host(int i) { return junk(i) + ".local."; }

std::vector<std::string> names(const std::vector<MdnsBoard>& boards) {
  std::vector<std::string> out;
  for (const auto& b : boards) out.push_back(b.name);
  return out;
}

// Each case floods one message with 1200 junk records of one kind, then adds a real board. The
// board must be listed, and the tables must stay bounded, even after 2400 more junk records.
TEST(MdnsScanStateTest, JunkCannotHideABoardNorGrowTheTables) {
  constexpr int kJunk = 1200;  // more than a scan keeps
  struct Case {
    const char* what;
    std::function<void(Message&, int)> junk_record;
    // The expected counts after the real board: junk A records and unnamed SRVs are not kept; junk
    // PTRs fill the services; PTR+SRV pairs also fill the hosts.
    std::size_t services, hosts;  // kept at the end
  };
  const Case cases[] = {
      {"A records of unnamed hosts", [](Message& m, int i) { m.a.push_back(a(junk_host(i), "10.8.0.1")); }, 1, 1},
      {"SRVs of services no PTR names", [](Message& m, int i) { m.srv.push_back(srv(junk(i), junk_host(i))); }, 1,
       1},
      {"PTRs of services never resolved", [](Message& m, int i) { m.ptr.push_back(ptr(junk(i))); }, kMaxServices, 1},
      {"PTRs and SRVs of hosts without address",
       [](Message& m, int i) {
         m.ptr.push_back(ptr(junk(i)));
         m.srv.push_back(srv(junk(i), junk_host(i)));
       },
       kMaxServices, kMaxServices},
  };
  for (const auto& c : cases) {
    ScanState state(*mdns::name_key(std::string(kBoardServiceType)));
    Message m{true};
    for (int i = 0; i < kJunk; ++i) c.junk_record(m, i);
    state.apply(m, ScanState::Clock::now());
    EXPECT_LE(state.services(), kMaxServices) << c.what;
    // The board arrives only after the tables are already full of junk.
    state.apply(real_board(), ScanState::Clock::now());
    auto boards = state.boards();
    ASSERT_EQ(names(boards), std::vector<std::string>{"real"}) << c.what;
    EXPECT_EQ(boards[0], (MdnsBoard{"real", "real-host.local", {"10.5.0.1"}, 700, "real", "", ""})) << c.what;
    EXPECT_EQ(state.services(), c.services) << c.what;
    EXPECT_EQ(state.hosts(), c.hosts) << c.what;
    // Junk that keeps coming evicts other junk, not the board.
    Message more{true};
    for (int i = kJunk; i < 3 * kJunk; ++i) c.junk_record(more, i);
    state.apply(more, ScanState::Clock::now());
    EXPECT_EQ(names(state.boards()), std::vector<std::string>{"real"}) << c.what;
    EXPECT_LE(state.services(), kMaxServices) << c.what;
    // Hosts never outnumber services, since a host is kept only while a kept SRV names it.
    EXPECT_LE(state.hosts(), state.services()) << c.what;
  }
}

// kMaxServices fully resolved services are listed. A newcomer is refused instead of evicting one
// of them, so "real" never appears.
TEST(MdnsScanStateTest, FullOfResolvedServicesRefusesANewOne) {
  ScanState state(*mdns::name_key(std::string(kBoardServiceType)));
  Message m{true};
  for (int i = 0; i < int(kMaxServices); ++i) {
    m.ptr.push_back(ptr(junk(i)));
    m.srv.push_back(srv(junk(i), junk_host(i)));
    m.a.push_back(a(junk_host(i), "10.8.0.1"));
  }
  state.apply(m, ScanState::Clock::now());
  state.apply(real_board(), ScanState::Clock::now());
  auto listed = names(state.boards());
  EXPECT_EQ(listed.size(), kMaxServices);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "real"), 0);
  EXPECT_EQ(state.hosts(), kMaxServices);
}

// When the table is full, a new service evicts the oldest unresolved one.
TEST(MdnsScanStateTest, OldestUnresolvedServiceGoesFirst) {
  ScanState state(*mdns::name_key(std::string(kBoardServiceType)));
  Message m{true};
  for (int i = 0; i < int(kMaxServices); ++i) m.ptr.push_back(ptr(junk(i)));
  state.apply(m, ScanState::Clock::now());
  // "real" is named alone first, and takes junk-0's place; the next newcomer
  // takes junk-1's, not real's, though real is not resolved yet either.
  Message named{true};
  named.ptr.push_back(ptr("real"));
  named.ptr.push_back(ptr("late"));
  state.apply(named, ScanState::Clock::now());
  EXPECT_EQ(state.services(), kMaxServices);
  // "real" survived "late"'s arrival, so its records now resolve it into a listed board.
  state.apply(real_board(), ScanState::Clock::now());
  EXPECT_EQ(names(state.boards()), std::vector<std::string>{"real"});
}

// Hosts are kept only while an SRV names them, and they go when that SRV moves or its service is
// withdrawn.
TEST(MdnsScanStateTest, HostsLiveWhileAKeptSrvNamesThem) {
  ScanState state(*mdns::name_key(std::string(kBoardServiceType)));
  // An address before any SRV names its host is not kept; the host is then
  // asked for once an SRV names it.
  Message early{true};
  early.a.push_back(a("real-host.local.", "10.5.0.1"));
  state.apply(early, ScanState::Clock::now());
  EXPECT_EQ(state.hosts(), 0u);
  Message named{true};
  named.ptr.push_back(ptr("real"));
  named.srv.push_back(srv("real", "real-host.local."));
  state.apply(named, ScanState::Clock::now());
  EXPECT_TRUE(state.boards().empty());
  // The SRV names a host with no address yet, so the scan is incomplete and lists nothing.
  EXPECT_TRUE(state.incomplete());
  // At kAskAgain after now, follow_ups includes an A question for the named host.
  auto asked = state.follow_ups(ScanState::Clock::now() + kAskAgain);
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const mdns::Question& q) {
    return q.name == "real-host.local." && q.type == mdns::kTypeA;
  }));

  state.apply(real_board(), ScanState::Clock::now());
  EXPECT_EQ(names(state.boards()), std::vector<std::string>{"real"});
  // The service moves to another host: the first goes.
  Message moved{true};
  moved.srv.push_back(srv("real", "other.local."));
  moved.a.push_back(a("other.local.", "10.5.0.2"));
  // The new SRV names other.local. The old host loses its only SRV and is dropped, leaving one
  // host.
  state.apply(moved, ScanState::Clock::now());
  EXPECT_EQ(state.hosts(), 1u);
  ASSERT_EQ(state.boards().size(), 1u);
  EXPECT_EQ(state.boards()[0].addresses, std::vector<std::string>{"10.5.0.2"});
  // Withdrawn: the service and its host go.
  Message gone{true};
  // A PTR with TTL 0 withdraws the service, and its host goes with it.
  gone.ptr.push_back(ptr("real", 0));
  state.apply(gone, ScanState::Clock::now());
  EXPECT_EQ(state.services(), 0u);
  EXPECT_EQ(state.hosts(), 0u);
  EXPECT_TRUE(state.boards().empty());
}

}  // namespace
}  // namespace zederid_or::network
