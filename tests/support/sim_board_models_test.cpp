// The simulated board's model events, as the server stores them (with the
// event stop word), parse with vumiacq's parser, and no stop word hides
// inside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/parsing/encoders.hpp"
#include "tests/support/sim_board.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumi::testing {
namespace {

// Searches only the first `end` bytes, so a match that starts inside that range but runs past it
// is not counted.
bool contains(const Bytes& haystack, std::size_t end, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.begin() + static_cast<std::ptrdiff_t>(end),
                     needle.begin(), needle.end()) != haystack.begin() + static_cast<std::ptrdiff_t>(end);
}

// For each shape, checks several indices against the parser: 255 and 256 cross the label wrap of
// 256 windows, and 100000 gives large noise terms.
TEST(SimBoardModels, EventsParseWithTheParamsOfTheirShape) {
  struct Case {
    ModelEventShape shape;
    Bytes event_stop;
    Bytes answer_stop;
  };
  const Case cases[] = {
      {{"brisel_brisa", 8, 64, 4}, {0xFA, 0xFB}, {0xFC, 0xFD}},
      {{"brisel_quelix", 2, 1, 1}, {0xFA, 0xFB}, {0xFC, 0xFD}},
      {{"brisel_brisa", 4, 256, 1024}, {0xFA, 0xFB}, {}},
      // Stop words led by sample-like bytes: the samples step around them.
      {{"brisel_brisa", 8, 16, 64}, {0xE9, 0x03}, {0xF2, 0x03}},
  };
  for (const auto& c : cases) {
    SimBoardOptions o;
    o.event_model = c.shape;
    o.event_stop_word = c.event_stop;
    o.answer_stop_word = c.answer_stop;
    const auto params = vumiacq::parsing::testing::make_params(c.shape.model, c.shape.channels,
                                                               c.shape.windows, c.shape.samples);
    for (std::uint64_t index : {0ull, 1ull, 255ull, 256ull, 100000ull}) {
      SCOPED_TRACE(c.shape.model + " channels " + std::to_string(c.shape.channels) + " samples " +
                   std::to_string(c.shape.samples) + " event " + std::to_string(index));
      Bytes stored = SimBoard::make_event(index, o);
      const std::size_t body = stored.size();
      // The stored event plus its stop word must be longer than 16 bytes, the length of a datagram
      // header.
      ASSERT_GT(body + c.event_stop.size(), 16u);  // never taken for an answer
      EXPECT_FALSE(contains(stored, body, c.event_stop));
      if (!c.answer_stop.empty()) {
        // Only the first 16 bytes, or fewer for a short event, are searched for the answer stop
        // word.
        EXPECT_FALSE(contains(stored, std::min<std::size_t>(body, 16), c.answer_stop));
      }
      // Appends the event stop word as the server stores it; the parser takes the final word as
      // the end of the second chip.
      stored.insert(stored.end(), c.event_stop.begin(), c.event_stop.end());

      auto event = vumiacq::parsing::parse_event(params, stored);
      ASSERT_TRUE(event.has_value()) << vumiacq::parsing::error_text(event.error());
      ASSERT_EQ(event->data.size(), c.shape.channels);
      // Every channel must carry the single label index mod windows; for example, index 256 with
      // 64 windows gives label 0.
      const auto label = static_cast<std::uint16_t>(index % c.shape.windows);
      for (std::size_t ch = 0; ch < c.shape.channels; ++ch) {
        EXPECT_EQ(event->window_labels[ch], std::vector<std::uint16_t>{label});
        EXPECT_EQ(event->data[ch].size(), c.shape.samples);
      }
    }
  }
}

TEST(SimBoardModels, ShapesItCannotMakeAreRefused) {
  // The cases are an unknown model, an empty name, an odd and a too-large channel count, 0 and 257
  // windows, 0 samples, and stop words of 3 and 0 bytes.
  const std::pair<ModelEventShape, Bytes> refused[] = {
      {{"lorim96", 8, 64, 4}, {0xFA, 0xFB}},
      {{"", 8, 64, 4}, {0xFA, 0xFB}},
      {{"brisel_brisa", 3, 64, 4}, {0xFA, 0xFB}},
      {{"brisel_brisa", 10, 64, 4}, {0xFA, 0xFB}},
      {{"brisel_brisa", 8, 0, 4}, {0xFA, 0xFB}},
      {{"brisel_brisa", 8, 257, 4}, {0xFA, 0xFB}},
      {{"brisel_brisa", 8, 64, 0}, {0xFA, 0xFB}},
      {{"brisel_brisa", 8, 64, 4}, {0xFA, 0xFB, 0xFA}},
      {{"brisel_brisa", 8, 64, 4}, {}},
  };
  for (const auto& [shape, stop] : refused) {
    SCOPED_TRACE(shape.model + " " + std::to_string(shape.channels) + " " +
                 std::to_string(shape.windows) + " " + std::to_string(shape.samples));
    EXPECT_THROW(check_model_shape(shape, stop), std::invalid_argument);
  }
  SimBoardOptions o;
  o.event_model = {"brisel_brisa", 3, 64, 4};
  // The board's constructor refuses the same shape, so a bad shape fails when the board is built,
  // not during a stream.
  EXPECT_THROW(SimBoard{o}, std::invalid_argument);
}

}  // namespace
}  // namespace vumi::testing
