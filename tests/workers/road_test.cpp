// End to end: the simulated board streams events over loopback UDP through
// the packager and the storage worker into an acquisition.
#include "tests/support/road.hpp"

#include <gtest/gtest.h>

namespace {

using zederid_or::workers::testing::eventually;
using vumi::testing::Road;

TEST(DataRoad, StreamedEventsReadBackByteEqual) {
  vumi::testing::SimBoardOptions options;
  options.event_stop_word = {0xFA, 0xFB};
  options.answer_stop_word = {0xAA, 0x55};
  options.event_size = 1000;
  options.event_count = 3000;
  options.event_rate = 30000;  // gentle enough for any loopback buffer
  Road road(options);
  road.start_stream();
  ASSERT_TRUE(eventually([&] { return road.board().streams_completed() >= 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(road.board().events_sent(), options.event_count);
  auto acq = road.acquisition();
  ASSERT_TRUE(eventually([&] { return acq.len().value_or(0) == options.event_count; }, std::chrono::seconds(10)))
      << "stored " << acq.len().value_or(0) << " of " << options.event_count;
  for (std::uint64_t i = 0; i < options.event_count; ++i) {
    auto e = acq.read_event(i);
    ASSERT_TRUE(e.has_value()) << i;
    ASSERT_EQ(*e, road.expected_event(i)) << i;
  }
}

}  // namespace
