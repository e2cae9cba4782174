/*
 * Parses every model's valid event and compares the result with the expected record built from the
 * same windows. `expect_matches` checks the per-channel sizes first, then the data and labels, and
 * then that timing and ECC lists are present exactly when the case expects them. The other two
 * tests reuse one `ParsedEvent` through `parse_into`: once across all models in turn, and once
 * after a failed parse of a truncated event. In both, a later parse must fully replace whatever
 * the earlier one left behind.
 */
#include <gtest/gtest.h>

#include "tests/parsing/model_cases.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {
namespace {

using testing::ModelCase;

void expect_matches(const ModelCase& c, const ParsedEvent& ev) {
  // These checks use ASSERT, so the indexing by `ch` below never goes past either vector.
  ASSERT_EQ(ev.data.size(), c.entries);
  ASSERT_EQ(ev.window_labels.size(), c.entries);
  ASSERT_EQ(ev.time.size(), c.entries);
  for (std::size_t ch = 0; ch < c.entries; ++ch) {
    EXPECT_EQ(ev.data[ch], c.expected.data[ch]) << "channel " << ch;
    EXPECT_EQ(ev.window_labels[ch], c.expected.labels[ch]) << "channel " << ch;
    EXPECT_EQ(ev.time[ch].size(), ev.data[ch].size()) << "channel " << ch;
  }
  // Timing must be absent for models that do not deliver it, not merely empty.
  EXPECT_EQ(ev.timing.has_value(), c.with_timing);
  if (c.with_timing && ev.timing) {
    EXPECT_EQ(*ev.timing, c.expected.timing);
  }
  EXPECT_EQ(ev.ecc_errors.has_value(), c.with_ecc);
  if (c.with_ecc && ev.ecc_errors) {
    // Lorim96 is the only case with ECC; its record holds one list for each of the 96 channels.
    ASSERT_EQ(ev.ecc_errors->size(), 96u);
    for (const auto& list : *ev.ecc_errors) EXPECT_TRUE(list.empty());
  }
}

TEST(RoundTrip, EveryModelNameParsesWhatItsEncoderWrote) {
  for (const auto& c : testing::model_cases()) {
    SCOPED_TRACE(c.model);
    auto ev = parse_event(c.params, c.bytes);
    ASSERT_TRUE(ev.has_value()) << error_text(ev.error());
    expect_matches(c, *ev);
  }
}

TEST(RoundTrip, ReusedEventGivesTheSameResultAcrossModels) {
  // One record filled by every model in turn, twice: nothing may leak from
  // the previous event (extra channels, stale timing or ecc lists).
  ParsedEvent reused;
  // The second round begins with the record left by the last model of the first round, so
  // leftovers are checked between every pair of models.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : testing::model_cases()) {
      SCOPED_TRACE(c.model);
      ASSERT_TRUE(EventParser(c.params).parse_into(c.bytes, reused).has_value());
      expect_matches(c, reused);
    }
  }
}

TEST(RoundTrip, AFailedParseLeavesTheReusedRecordUsableForTheNext) {
  const auto cases = testing::model_cases();
  ParsedEvent reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EventParser parser(c.params);
    auto truncated = c.bytes;
    // Keeping half the bytes plus one leaves at least one byte. The result of this parse is
    // ignored; only the following full parse has to succeed.
    truncated.resize(truncated.size() / 2 + 1);
    (void)parser.parse_into(truncated, reused);
    ASSERT_TRUE(parser.parse_into(c.bytes, reused).has_value());
    expect_matches(c, reused);
  }
}

}  // namespace
}  // namespace vumiacq::parsing
