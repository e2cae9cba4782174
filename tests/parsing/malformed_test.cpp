// Malformed events and unusable settings: every parse ends in a result or a
// clean error kind, never a crash, a hang or a read outside the event (the
// AddressSanitizer build runs these too).
#include <gtest/gtest.h>

#include <limits>

#include "tests/parsing/model_cases.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {
namespace {

using testing::Bytes;
using testing::make_params;

// This is the largest 64-bit value. Adding even 1 to it wraps to 0, which is why it appears in the
// overflow cases.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Parses a copy of exactly `bytes` in its own allocation, so that a read past
// the end is caught by the sanitizer, and checks the record's shape.
void parse_checked(const EventParser& parser, const Bytes& bytes) {
  // An empty event still gets a one-byte allocation so the pointer is real. The span below has
  // length zero, so that byte is never part of the event.
  const std::unique_ptr<std::uint8_t[]> exact(
      new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  // The span covers exactly the event's bytes, so a read even one byte past the end lands outside
  // the allocation.
  auto r = parser.parse(std::span<const std::uint8_t>(exact.get(), bytes.size()));
  // Failing is acceptable here; only the shape of a successful result is checked.
  if (!r) return;
  // The per-channel vectors must stay in step: one data vector, one label list and one time vector
  // for each channel entry.
  EXPECT_EQ(r->data.size(), r->window_labels.size());
  EXPECT_EQ(r->data.size(), r->time.size());
  // Timing is optional, but when it is present it has one entry per channel.
  if (r->timing) {
    EXPECT_EQ(r->timing->size(), r->data.size());
  }
}

TEST(Malformed, EveryTruncationOfAValidEvent) {
  for (const auto& c : testing::model_cases()) {
    SCOPED_TRACE(c.model);
    EventParser parser(c.params);
    // Because `n` includes both 0 and the full length, the empty input and the intact event are
    // both parsed. A 10-byte event gives 11 parses.
    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
      parse_checked(parser, Bytes(c.bytes.begin(), c.bytes.begin() + n));
    }
  }
}

TEST(Malformed, CorruptedAndExtendedEvents) {
  // A fixed seed makes the xorshift sequence, and therefore every corrupted event, the same on
  // every run.
  std::uint32_t x = 0x9E3779B9u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (const auto& c : testing::model_cases()) {
    SCOPED_TRACE(c.model);
    EventParser parser(c.params);
    for (int round = 0; round < 300; ++round) {
      Bytes bytes = c.bytes;
      // `next() % 8` is 0 to 7, so each round changes 1 to 8 bytes.
      const int flips = 1 + next() % 8;
      // Each change writes a random byte at a random position inside the event's current length.
      for (int f = 0; f < flips; ++f)
        bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next());
      // Rounds cycle in threes: round 0 keeps the length, round 1 truncates to between 0 and the
      // full size, and round 2 appends 0 to 63 copies of one byte.
      if (round % 3 == 1) bytes.resize(next() % (bytes.size() + 1));
      if (round % 3 == 2) bytes.insert(bytes.end(), next() % 64, static_cast<std::uint8_t>(next()));
      parse_checked(parser, bytes);
    }
    // Every byte 0x00 and every byte 0xFF: headers naming impossible channels,
    // stop words everywhere.
    parse_checked(parser, Bytes(c.bytes.size(), 0x00));
    // The all-0x00 and all-0xFF events have the valid event's length, so only their content
    // differs from it.
    parse_checked(parser, Bytes(c.bytes.size(), 0xFF));
  }
}

// Each case must end in its exact error kind when run through `parse_event`; any result counts as
// a failure.
TEST(Malformed, UnusableSettingsGiveACleanErrorKind) {
  struct Case {
    std::string what;
    ParserParams params;
    Bytes bytes;
    ParseErrorKind error;
  };
  // This 64-byte body is shared by many cases, so their error comes from the settings and not from
  // an empty input.
  const Bytes small(64, 0x01);
  Bytes vindel_short_packets = {0x00, 0x01, 0xFA, 0x5A};
  // For the windows × samples case, 2^32 · 2^32 = 2^64, which wraps to 0 in 64 bits.
  const std::vector<Case> cases = {
      // brisel
      {"brisel: no chips", make_params("brisel_brisa", 4, 8, 4, {{"num_chips", 0}}), small,
       ParseErrorKind::InvalidParameters},
      {"brisel: zero-word blocks", make_params("brisel_brisa", 4, 8, 0, {{"n_window_headers", 0}}),
       small, ParseErrorKind::InvalidParameters},
      {"brisel: block size overflows", make_params("brisel_brisa", 4, 8, kMax), small,
       ParseErrorKind::InvalidParameters},
      {"brisel: absurd channel count", make_params("brisel_brisa", 1ull << 40, 8, 4), small,
       ParseErrorKind::InvalidParameters},
      {"brisel: empty event",
       make_params("brisel_brisa", 4, 8, 4),
       {},
       ParseErrorKind::MissingData},
      {"brisel: odd length", make_params("brisel_brisa", 4, 8, 4), Bytes(7, 0),
       ParseErrorKind::UnexpectedLength},
      // lorim96
      {"lorim96: windows x samples overflows", make_params("lorim96", 96, 1ull << 32, 1ull << 32),
       small, ParseErrorKind::InvalidParameters},
      {"lorim96: chip length overflows", make_params("lorim96", 96, 1ull << 30, 1ull << 30), small,
       ParseErrorKind::InvalidParameters},
      {"lorim96: no chips", make_params("lorim96", 96, 64, 1, {{"num_chips", 0}}), small,
       ParseErrorKind::InvalidParameters},
      {"lorim96: zero-byte chips",
       make_params("lorim96", 0, 0, 0,
                   {{"n_chip_headers", 0},
                    {"n_chip_footers", 0},
                    {"n_window_headers", 0},
                    {"n_window_footers", 0}}),
       small, ParseErrorKind::InvalidParameters},
      {"lorim96: footers longer than the event",
       make_params("lorim96", 96, 64, 1, {{"n_event_footers", 1000}}), small,
       ParseErrorKind::UnexpectedLength},
      {"lorim96: footers near 2^64", make_params("lorim96", 96, 64, 1, {{"n_event_footers", kMax}}),
       small, ParseErrorKind::UnexpectedLength},
      {"lorim96: labels without samples",
       make_params("lorim96", 96, 65535, 0, {{"num_chips", 1}, {"n_event_footers", 0}}),
       Bytes(4 * 388, 0x00), ParseErrorKind::InvalidParameters},  // 4 chips of 96 blocks
      // sorrikv1
      {"sorrikv1: blocks of one word", make_params("sorrik", 4, 8, 0, {{"n_window_headers", 1}}),
       small, ParseErrorKind::InvalidParameters},
      {"sorrikv1: blocks without room for headers",
       make_params("sorrik", 4, 8, 1, {{"n_window_headers", 1}}), Bytes(200, 0),
       ParseErrorKind::UnexpectedLength},
      {"sorrikv1: packet size overflows",
       make_params("sorrik", 4, 8, 16, {{"n_event_headers", kMax - 1}}), small,
       ParseErrorKind::InvalidParameters},
      {"sorrikv1: shorter than a packet", make_params("sorrik", 4, 8, 16), small,
       ParseErrorKind::UnexpectedLength},
      // tolvanev3
      {"tolvanev3: footer count 0", make_params("tolvanev3", 4, 64, 1, {{"n_footer_words", 0}}),
       Bytes(26, 0), ParseErrorKind::InvalidParameters},
      {"tolvanev3: zero-word blocks",
       make_params("tolvanev3", 4, 64, 0, {{"n_channel_headers", 0}}), Bytes(26, 0),
       ParseErrorKind::InvalidParameters},
      {"tolvanev3: headers beyond the event",
       make_params("tolvanev3", 4, 64, 1, {{"n_event_headers", 1ull << 62}}), Bytes(26, 0),
       ParseErrorKind::UnexpectedLength},
      {"tolvanev3: window size overflows",
       make_params("tolvanev3", 4, 64, 1, {{"n_window_headers", kMax}}), Bytes(26, 0),
       ParseErrorKind::UnexpectedLength},
      {"tolvanev3: body shorter than the first window",
       make_params("tolvanev3", 4, 64, 64, {{"n_event_headers", 200}}), Bytes(530, 0),
       ParseErrorKind::UnexpectedLength},
      // pexa16
      {"pexa16: zero-word blocks",
       make_params("pexa16", 4, 0, 0, {{"n_window_headers", 0}, {"n_window_footers", 0}}), small,
       ParseErrorKind::InvalidParameters},
      {"pexa16: expected length overflows", make_params("pexa16", 1ull << 62, 64, 1), small,
       ParseErrorKind::InvalidParameters},
      {"pexa16: labels without samples", make_params("pexa16", 65536, 65535, 0),
       Bytes(3 + 4 * 65536, 0), ParseErrorKind::InvalidParameters},
      // quelixv3
      {"quelixv3: footer count 0", make_params("quelixv3", 4, 8, 1, {{"n_footers", 0}}),
       Bytes(12, 0), ParseErrorKind::InvalidParameters},
      {"quelixv3: zero-word windows", make_params("quelixv3", 4, 8, 0, {{"n_window_headers", 0}}),
       Bytes(12, 0), ParseErrorKind::InvalidParameters},
      {"quelixv3: samples + 1 overflows", make_params("quelixv3", 4, 8, kMax), Bytes(12, 0),
       ParseErrorKind::InvalidParameters},
      {"quelixv3: headers beyond the event",
       make_params("quelixv3", 4, 8, 1, {{"n_event_headers", kMax}}), Bytes(12, 0),
       ParseErrorKind::UnexpectedLength},
      {"quelixv3: footers beyond the event",
       make_params("quelixv3", 4, 8, 1, {{"n_footers", 1000}}), Bytes(12, 0),
       ParseErrorKind::UnexpectedLength},
      {"quelixv3: two bytes", make_params("quelixv3", 4, 8, 1, {{"n_event_headers", 0}}),
       Bytes(2, 0), ParseErrorKind::UnexpectedLength},
      // quelixv3s
      {"quelixv3s: zero-word blocks", make_params("quelixv3s", 4, 8, 0, {{"n_channel_headers", 0}}),
       Bytes(12, 0), ParseErrorKind::InvalidParameters},
      {"quelixv3s: frame overflows",
       make_params("quelixv3s", 4, 8, 1, {{"n_event_headers", kMax}, {"n_footer_words", 2}}),
       Bytes(12, 0), ParseErrorKind::InvalidParameters},
      {"quelixv3s: footers longer than the event",
       make_params("quelixv3s", 4, 8, 1, {{"n_footer_words", 100}}), Bytes(12, 0),
       ParseErrorKind::UnexpectedLength},
      // vindelv1
      {"vindelv1: packets shorter than their headers",
       make_params("vindelv2_eval", 4, 8, 32, {{"packet_size", 2}}), vindel_short_packets,
       ParseErrorKind::InvalidParameters},
      {"vindelv1: samples beyond the packet",
       make_params("vindelv2_eval", 4, 8, 32, {{"headers", 100}}),
       testing::encode_vindelv1({testing::Window{1, 1, std::vector<std::uint16_t>(32, 7)}}),
       ParseErrorKind::InvalidParameters},
      {"vindelv1: packet size near 2^64",
       make_params("vindelv2_eval", 4, 8, 32, {{"packet_size", kMax}}), vindel_short_packets,
       ParseErrorKind::EmptyPackage},
      {"vindelv1: odd length", make_params("vindelv2_eval", 4, 8, 32), Bytes(3, 0),
       ParseErrorKind::UnexpectedLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `parse_event` is called on the `Bytes` directly, not through `parse_checked`, since these
    // cases test the error kind rather than memory bounds.
    auto r = parse_event(c.params, c.bytes);
    ASSERT_FALSE(r.has_value());
    // On a mismatch, the message shows the text of the kind actually returned.
    EXPECT_EQ(r.error(), c.error) << error_text(r.error());
  }
}

TEST(Malformed, ExtremeSettingsOnValidEventsNeverCrash) {
  // Each setting a parser reads, and each count, pushed to values around the
  // edges of the arithmetic, on the model's valid event and a few cuts of it.
  const std::vector<std::string> keys = {
      "num_chips",        "n_chip_headers",    "n_chip_footers",  "n_window_headers",
      "n_window_footers", "n_event_footers",   "n_event_headers", "n_footer_words",
      "n_footers",        "n_channel_headers", "n_last_bits",     "chanmask",
      "chan_shift",       "windmask",          "databitmask",     "datamask",
      "data_mask",        "chip_stop_word",    "packet_size",     "headers",
      "abs_wind_mask",    "timing_mask",       "timing_shift"};
  // The values 65535 and 65536 straddle 16 bits. The values 2^32 and 2^63 are where one more
  // product or doubling leaves 64 bits.
  const std::vector<std::uint64_t> values = {0,     1,          2,          3,   65535,
                                             65536, 1ull << 32, 1ull << 63, kMax};
  for (const auto& c : testing::model_cases()) {
    SCOPED_TRACE(c.model);
    // Each model is run on three inputs: the whole valid event, its first half, and the event
    // without its last two bytes.
    std::vector<Bytes> events = {c.bytes,
                                 Bytes(c.bytes.begin(), c.bytes.begin() + c.bytes.size() / 2),
                                 Bytes(c.bytes.begin(), c.bytes.end() - 2)};
    for (const auto& key : keys) {
      for (auto v : values) {
        // Only one key is overridden at a time. The model's own channel, window and sample counts
        // stay in place, and all other settings are as `make_params` gives them.
        auto params =
            make_params(c.model, c.params.channels, c.params.windows, c.params.samples, {{key, v}});
        EventParser parser(params);
        for (const auto& e : events) parse_checked(parser, e);
      }
    }
    // Next, the three counts themselves are swept with no setting overridden. That makes 4 × 4 × 4
    // = 64 parsers per model, each run on the three inputs.
    for (auto ch : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{97}, kMax}) {
      for (auto w : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65536}, kMax}) {
        for (auto s : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65535}, kMax}) {
          EventParser parser(make_params(c.model, ch, w, s));
          for (const auto& e : events) parse_checked(parser, e);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vumiacq::parsing
