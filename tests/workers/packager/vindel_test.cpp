// Joining Vindel event packages into whole events.
#include "src/workers/packager/vindel.hpp"

#include <gtest/gtest.h>

namespace zederid_or::workers::packager {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A package carrying `key`; the upper nibbles of bytes 2 and 4 and the other
// bytes are noise that must not change the key.
Bytes package(std::uint32_t key, std::uint8_t tag, std::size_t size = 8) {
  // Every byte starts as the tag, so packages with the same key still differ; size must be at
  // least 6 because bytes 0 to 5 are overwritten.
  Bytes p(size, tag);
  p[0] = 0xF0;
  p[1] = 0x0F;
  // The key's 24 bits are spread over bytes 2 to 5: 0xABCDEF gives 0xAA, 0xBC, 0x5D, 0xEF, where
  // the upper nibbles 0xA and 0x5 are noise.
  p[2] = static_cast<std::uint8_t>(0xA0 | ((key >> 20) & 0x0F));
  p[3] = static_cast<std::uint8_t>((key >> 12) & 0xFF);
  p[4] = static_cast<std::uint8_t>(0x50 | ((key >> 8) & 0x0F));
  p[5] = static_cast<std::uint8_t>(key & 0xFF);
  return p;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Collector {
  std::vector<Bytes> events;
  // The sink keeps a pointer to this Collector, so the Collector must outlive every call of the
  // sink.
  EventSink sink() {
    return [this](Bytes&& e) { events.push_back(std::move(e)); };
  }
};

TEST(VindelGrouping, KeyUsesLowNibblesOfBytes2And4) {
  EXPECT_EQ(grouping_key(package(0x000000, 1)), 0x000000u);
  EXPECT_EQ(grouping_key(package(0xABCDEF, 1)), 0xABCDEFu);
  EXPECT_EQ(grouping_key(package(0xFFFFFF, 1)), 0xFFFFFFu);
  // Only the low nibbles of bytes 2 and 4 count (1 and 4), while bytes 3 and 5 count whole, giving
  // 0x123456.
  const Bytes raw = {0, 0, 0xF1, 0x23, 0xF4, 0x56};
  EXPECT_EQ(grouping_key(raw), 0x123456u);
}

struct GroupCase {
  const char* name;
  std::vector<std::uint32_t> keys;
  // Sizes of the groups closed by distant keys (the rest stays pending).
  std::vector<std::size_t> closed_groups;
  std::size_t pending_packages;
};

class GroupTable : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupTable, Groups) {
  const GroupCase& c = GetParam();
  std::vector<Bytes> packages;
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    // Using the index as the tag makes each package unique, so a wrong order or grouping shows up
    // in the joined bytes.
    packages.push_back(package(c.keys[i], static_cast<std::uint8_t>(i)));
  }
  std::vector<Bytes> expected;
  std::size_t next = 0;
  for (std::size_t group : c.closed_groups) {
    Bytes e;
    // Closed groups take packages in order, and next carries on so that the leftover packages form
    // the expected pending event.
    for (std::size_t i = 0; i < group; ++i, ++next) e = join({e, packages[next]});
    expected.push_back(e);
  }
  Bytes pending;
  for (std::size_t i = 0; i < c.pending_packages; ++i, ++next) pending = join({pending, packages[next]});

  VindelAssembler a;
  Collector out;
  assemble_vindel_events(std::move(packages), a, out.sink());
  EXPECT_EQ(out.events, expected);
  EXPECT_EQ(a.pending_event, pending);
}

// In the wrap case, 0x000002 is far below the reference 0xFFFFF0 as a plain number, and the table
// expects it to close the first two packages.
INSTANTIATE_TEST_SUITE_P(
    Keys, GroupTable,
    ::testing::Values(
        // 2400 joins 1000; 2600 is 1600 from the reference (only 200 from 2400).
        GroupCase{"distance_from_first_package", {1000, 2400, 2600}, {2}, 1},
        GroupCase{"exactly_1500_joins", {1000, 2500}, {}, 2},
        GroupCase{"1501_closes", {1000, 2501}, {1}, 1},
        GroupCase{"below_reference_counts_too", {5000, 3500, 3499}, {2}, 1},
        GroupCase{"wrap_near_24_bits_closes", {0xFFFFF0, 0xFFFFFF, 0x000002}, {2}, 1},
        GroupCase{"single_package_stays_pending", {42}, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VindelGrouping, ShortPackagesAreLeftOut) {
  VindelAssembler a;
  Collector out;
  Bytes first = package(100, 1);
  Bytes last = package(120, 3);
  // The five-byte middle package is dropped: it neither joins nor closes the group, and the
  // reference stays at 100.
  std::vector<Bytes> packages{first, Bytes{1, 2, 3, 4, 5}, last};
  assemble_vindel_events(std::move(packages), a, out.sink());
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(a.pending_event, join({first, last}));
  EXPECT_EQ(a.reference_key, 100u);
}

TEST(VindelGrouping, QuietCloseIsStrictlyMoreThan50ms) {
  // Both instants are passed in, so the test sets the elapsed time to the nanosecond.
  const Clock::time_point t0{};
  VindelAssembler a;
  Collector out;
  assemble_vindel_events({package(7, 1), package(9, 2)}, a, out.sink());

  vindel_quiet_test(a, t0, t0 + 50ms, out.sink());  // exactly 50 ms: still pending
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(a.reference_key, 7u);

  // One nanosecond past 50 ms sends the two pending packages as one event and clears the
  // reference.
  vindel_quiet_test(a, t0, t0 + 50ms + 1ns, out.sink());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], join({package(7, 1), package(9, 2)}));
  EXPECT_TRUE(a.pending_event.empty());
  EXPECT_FALSE(a.reference_key.has_value());

  // After a quiet close the next package sets a new reference, whatever its key.
  assemble_vindel_events({package(0xFFFFFF, 3)}, a, out.sink());
  // No new event: with no reference set, the distant key 0xFFFFFF opens a group instead of closing
  // one.
  EXPECT_EQ(out.events.size(), 1u);
  EXPECT_EQ(a.reference_key, 0xFFFFFFu);
}

TEST(VindelGrouping, QuietTestWithNothingPendingSendsNothing) {
  const Clock::time_point t0{};
  VindelAssembler a;
  Collector out;
  // With nothing pending, even a full second of quiet sends no event.
  vindel_quiet_test(a, t0, t0 + 1s, out.sink());
  EXPECT_TRUE(out.events.empty());
}

}  // namespace
}  // namespace zederid_or::workers::packager
