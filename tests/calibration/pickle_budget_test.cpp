// The bounds both calibration decoders hold a pickle to: the opcode walk
// that guards Python's unpickler, and our own decoder.
#include "vumiacq/src/calibration/pickle.hpp"
#include "vumiacq/src/calibration/pickle_budget.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vumiacq::calibration::pickle {
namespace {

// The span views the string's own storage, so it is valid only while that string lives. Pickles
// holding zero bytes are built below with explicit lengths so they are not cut at the first NUL.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// within is what check_budget must report. load must agree with it, and when it refuses, its error
// must mention "pickle".
struct Case {
  const char* name;
  std::string pickle;
  bool within;  // passes the budget
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The cases also show the budget charges by what an opcode builds, not by how many bytes it takes:
// 1 << 20 empty lists are refused, while as many Nones pass.
TEST(PickleBudget, BothDecodersRefuseWhatPassesABound) {
  const std::string proto4 = "\x80\x04";
  const Case cases[] = {
      {"small list", proto4 + "]\x94(K\x01K\x02" "e.", true},
      {"nested marks at the cap", proto4 + repeat('(', Budget::kMaxMarks) + "N" + repeat('1', 0) + ".", true},
      {"marks past the cap", proto4 + repeat('(', Budget::kMaxMarks + 1) + ".", false},
      {"memo index in order", std::string("\x80\x02]q\x00]q\x01.", 9), true},
      {"memo index out of order", std::string("\x80\x02]r\x00\x00\x00\x10.", 9), false},
      {"memo put over an existing entry", std::string("\x80\x02]q\x00q\x00.", 8), true},
      {"memoize per byte", proto4 + "]" + repeat('\x94', 1000) + ".", false},
      {"empty list per byte", proto4 + repeat(']', 1 << 20) + ".", false},
      {"none per byte", proto4 + repeat('N', 1 << 20) + ".", true},
      {"a repeated big string", proto4 + "C\xff" + repeat('x', 255) + "\x94" + repeat('2', 1 << 20) + ".", true},
      {"nones past the stack cap", proto4 + repeat('N', Budget::kMaxStack + 1) + ".", false},
      {"nones in a list past the stack cap",
       proto4 + "](" + repeat('N', Budget::kMaxStack) + "e" + "(" + repeat('N', 1) + "e.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A walk consumes its source, so the walk and the load each get a fresh MemorySource over the
    // same bytes.
    MemorySource walk_source(bytes_of(c.pickle));
    EXPECT_EQ(check_budget(walk_source).has_value(), c.within);
    MemorySource load_source(bytes_of(c.pickle));
    auto loaded = load(load_source);
    if (c.within) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error();
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_NE(loaded.error().find("pickle"), std::string::npos) << loaded.error();
    }
  }
}

// The bytes a budget grows with are the inflated ones: past kMaxCost in all,
// values are refused however many bytes came with them.
TEST(PickleBudget, AbsoluteCostHoldsWhateverTheSize) {
  // Each call charges 1 MiB of values against a gigabyte of input. The loop stops at the last
  // charge that keeps the total within kMaxCost, so the next call crosses the cap and is refused
  // with a message in MiB.
  Budget budget;
  const std::uint64_t gigabyte = std::uint64_t{1} << 30;
  std::uint64_t cost = 0;
  for (; cost + (1 << 20) <= Budget::kMaxCost; cost += 1 << 20) {
    ASSERT_TRUE(budget.value(gigabyte, 1 << 20)) << cost;
  }
  const auto refused = budget.value(gigabyte, 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("MiB of values"), std::string::npos) << refused.error();
  // The stack bound is inclusive: kMaxStack itself passes, and one more is refused.
  EXPECT_TRUE(Budget().stack(Budget::kMaxStack));
  EXPECT_FALSE(Budget().stack(Budget::kMaxStack + 1));
}

// check_budget only enforces bounds. Streams it cannot read to the end, such as the first, which
// ends with no STOP, still pass it and are left for load to refuse.
TEST(PickleBudget, UnreadableStreamsAreLeftToTheDecoder) {
  for (const std::string& p : {std::string("\x80\x04]("), std::string("\xff"), std::string("\x80\x04\x8e\xff")}) {
    MemorySource source(bytes_of(p));
    EXPECT_TRUE(check_budget(source).has_value());
  }
}

}  // namespace
}  // namespace vumiacq::calibration::pickle
