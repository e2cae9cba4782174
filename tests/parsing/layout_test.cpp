// Board layouts in detail: the worked sizes of each model and the field
// rules (masks, shifts, labels, time axes) on small hand-made events.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "tests/parsing/encoders.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {
namespace {

using testing::Bytes;
using testing::make_params;
using testing::Window;

// Samples are seeded from channel * 31 + label, so windows of different channel or label usually
// carry different data; the timestamp stays 0.
Window win(std::uint16_t channel, std::uint16_t label, std::size_t n, std::uint32_t limit = 1000) {
  return Window{channel, label, testing::sample_run(n, channel * 31 + label, limit), 0};
}

// Local overload writing a list of words big-endian, for events built by hand.
void put_be(Bytes& out, std::initializer_list<std::uint16_t> words) {
  for (auto w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
}

// A failed parse records a non-fatal failure and returns an empty event, so the rest of the test
// still runs.
ParsedEvent parse_ok(const ParserParams& params, const Bytes& bytes) {
  auto r = parse_event(params, bytes);
  if (!r) ADD_FAILURE() << "parse failed: " << error_text(r.error());
  return r ? std::move(*r) : ParsedEvent{};
}

// On an unexpected success it returns Unknown, a kind none of these tests expect, so the caller's
// comparison fails too.
ParseErrorKind parse_err(const ParserParams& params, const Bytes& bytes) {
  auto r = parse_event(params, bytes);
  if (r) {
    ADD_FAILURE() << "parse unexpectedly succeeded";
    return ParseErrorKind::Unknown;
  }
  return r.error();
}

// Half-open range: iota16(60, 64) is 60, 61, 62, 63; from must not exceed to.
std::vector<std::uint16_t> iota16(std::uint16_t from, std::uint16_t to) {
  std::vector<std::uint16_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Counts delivered values over all channels, for checks where the split between channels doesn't
// matter.
std::size_t total_samples(const ParsedEvent& ev) {
  std::size_t n = 0;
  for (const auto& d : ev.data) n += d.size();
  return n;
}

// --- worked sizes -----------------------------------------------------------

TEST(WorkedSizes, EachModelsDefaultLayoutHasItsDocumentedLength) {
  struct Row {
    std::string what;
    ParserParams params;
    std::function<Bytes()> encode;
    std::size_t size;
    std::size_t samples;  // values the parser must deliver
  };
  // Chip c holds 16 blocks, one per channel c * 16 to c * 16 + 15, each with 64 samples and first
  // label 0.
  auto lorim_chips = [](std::size_t n) {
    std::vector<testing::LorimChip> chips;
    for (std::uint8_t c = 0; c < n; ++c) {
      testing::LorimChip chip{c, {}};
      for (std::uint16_t k = 0; k < 16; ++k) chip.blocks.push_back(win(c * 16 + k, 0, 64));
      chips.push_back(chip);
    }
    return chips;
  };
  // A lorim96 chip is 1 chip byte + 16 blocks of (2 + 128 + 2) bytes + 3 closing bytes = 2116; six
  // chips plus the 2 default footer bytes give 6 * 2116 + 2 = 12698.
  std::vector<Row> rows = {
      {"lorim96 chip (no event footer)",
       make_params("lorim96", 96, 64, 1, {{"n_event_footers", 0}}),
       [&] { return testing::encode_lorim96(lorim_chips(1), 16, 0); }, 2116, 16 * 64},
      {"lorim96 event of six chips", make_params("lorim96", 96, 64, 1),
       [&] { return testing::encode_lorim96(lorim_chips(6), 16); }, 12698, 96 * 64},
      {"sorrikv1 packet of 16-sample blocks", make_params("sorrik", 4, 8, 16),
       [] {
         // 162 = 2 board bytes + 12 header bytes + 4 blocks of (2 + 2 + 32) + 4 bytes for the two
         // closing words.
         return testing::encode_sorrikv1(
             {{0, {win(0, 1, 16), win(1, 1, 16), win(2, 1, 16), win(3, 1, 16)}}});
       },
       162, 4 * 16},
      {"tolvanev3 one window of 4 channels", make_params("tolvanev3", 4, 64, 64),
       [] {
         // 530 = 6 header bytes + 4 entries of (2 + 128) + 2 for the window's trailing word + 2
         // for the end word.
         return testing::encode_tolvanev3(
             {win(0, 1, 64), win(1, 1, 64), win(2, 1, 64), win(3, 1, 64)});
       },
       530, 4 * 64},
      {"pexa16 16 channels of 64 windows", make_params("pexa16", 16, 64, 1),
       [] {
         // 2115 = 1 lead byte + 16 blocks of 132 bytes + 2 closing bytes.
         std::vector<Window> blocks;
         for (std::uint16_t ch = 0; ch < 16; ++ch) blocks.push_back(win(ch, 0, 64));
         return testing::encode_pexa16(blocks);
       },
       2115, 16 * 64},
      {"quelixv3 8 windows over 4 channels", make_params("quelixv3", 4, 8, 32),
       [] {
         // Eight windows alternate over channels 0 to 3: 536 = 6 + 8 * (2 + 64) + 2.
         std::vector<Window> ws;
         for (std::uint16_t w = 0; w < 8; ++w) ws.push_back(win(w % 4, w, 32));
         return testing::encode_quelixv3(ws);
       },
       536, 8 * 32},
      {"quelixv3s 3 windows of 8 blocks", make_params("quelixv3s", 8, 16, 64),
       [] {
         // Three windows of eight entries, channels 0 to 3 twice per window: 3128 = 6 + 24 * 130 +
         // 2.
         std::vector<Window> ws;
         for (std::uint16_t w = 0; w < 3; ++w)
           for (std::uint16_t k = 0; k < 8; ++k) ws.push_back(win(k % 4, w, 64));
         return testing::encode_quelixv3s(ws);
       },
       3128, 24 * 64},
      {"vindelv1 10 packets", make_params("vindelv2_eval", 8, 8, 32),
       [] {
         // Ten packets of 37 words each: 10 * 74 = 740 bytes.
         std::vector<Window> ws;
         for (std::uint16_t i = 0; i < 10; ++i) ws.push_back(win(i % 8, i, 32));
         return testing::encode_vindelv1(ws);
       },
       740, 10 * 32},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes bytes = row.encode();
    // The length pins the encoder to the layout; the sample count shows the parser read every
    // window of it.
    EXPECT_EQ(bytes.size(), row.size);
    EXPECT_EQ(total_samples(parse_ok(row.params, bytes)), row.samples);
  }
}

// --- time axis --------------------------------------------------------------

TEST(TimeAxis, WrappedLabelsContinueAfterTheWindowBeforeTheWrap) {
  // brisel, 64 windows of 32 samples, channel 0 reads windows 60, 61, 0, 1.
  auto params = make_params("brisel_brisa", 8, 64, 32);
  // The windows start at 60, so times are ((label - 60) mod 64) * 32 + sample: windows 60 and 61
  // cover 0 to 63, window 0 counts as step 4 (128 to 159) and window 1 as step 5 (160 to 191),
  // leaving a gap where 62 and 63 would be.
  auto bytes = testing::encode_brisel(
      {{0, {win(0, 60, 32), win(0, 61, 32), win(0, 0, 32), win(0, 1, 32)}}}, 4);
  auto ev = parse_ok(params, bytes);
  auto want = iota16(0, 64);
  auto tail = iota16(128, 192);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(ev.time[0], want);
  EXPECT_EQ(ev.window_labels[0], (std::vector<std::uint16_t>{60, 61, 0, 1}));
}

TEST(TimeAxis, MoreChannelsThanEntriesIsMissingData) {
  // lorim96 always has 96 entries; `channels` 97 runs past them.
  auto params = make_params("lorim96", 97, 64, 1);
  EXPECT_EQ(parse_err(params, Bytes{0, 0}), ParseErrorKind::MissingData);
}

TEST(TimeAxis, VindelChannelsAreOffsetByTheirFirstTimestamp) {
  Window a = win(0, 1, 32), b = win(1, 1, 32);
  a.timestamp = 100;
  b.timestamp = 102;
  auto ev = parse_ok(make_params("vindelv2_evalr2", 2, 8, 32), testing::encode_vindelv1({a, b}));
  EXPECT_EQ(ev.time[0], iota16(0, 32));
  // Channel 1 starts 102 - 100 = 2 timestamp steps later, and each step moves the axis by one
  // 32-sample window: 2 * 32 = 64.
  EXPECT_EQ(ev.time[1], iota16(64, 96));
  // timing keeps the raw timestamps, one per window.
  EXPECT_EQ(*ev.timing, (std::vector<std::vector<std::uint32_t>>{{100}, {102}}));
}

// --- brisel -----------------------------------------------------------------

TEST(Brisel, HeaderFieldsAndMasks) {
  // Chip 1 of 8 channels each; header 0x0207 names channel 2 + 8 = 10, window 7.
  Bytes bytes;
  // 0xF123 reads as 291 = 0x123, so the top four bits are masked off by default.
  put_be(bytes, {0x1000, 0, 0, 0x0207, 0xF123, 0xFFFF});
  auto ev = parse_ok(make_params("brisel_quelix", 16, 8, 1), bytes);
  EXPECT_EQ(ev.window_labels[10], (std::vector<std::uint16_t>{7}));
  EXPECT_EQ(ev.data[10], (std::vector<float>{291.0f}));
}

TEST(Brisel, SegmentRules) {
  struct Case {
    std::string what;
    std::vector<std::uint16_t> words;
    std::map<std::string, std::uint64_t> settings;
    std::optional<ParseErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"last word is never read",
       {0x0000, 0, 0, 0x0001, 0x0123},
       {},
       ParseErrorKind::UnexpectedLength},
      {"two stop words in a row",
       {0x0000, 0, 0, 0x0001, 0x0123, 0xFFFF, 0xFFFF, 0xFFFF},
       {},
       ParseErrorKind::UnexpectedLength},
      {"stop word first", {0xFFFF, 0x0000, 0, 0, 0xFFFF}, {}, ParseErrorKind::UnexpectedLength},
      {"segment of headers only", {0x0000, 0, 0, 0xFFFF}, {}, std::nullopt},
      {"empty segment without chip headers",
       {0xFFFF, 0xFFFF},
       {{"n_chip_headers", 0}},
       std::nullopt},
      {"channel beyond channels",
       {0x0000, 0, 0, 0x0301, 0x0001, 0xFFFF},
       {},
       ParseErrorKind::InvalidChannel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes;
    for (auto w : c.words) put_be(bytes, {w});
    // Every case has three channels, so header 0x0301 in chip 0 names channel 3, one past the
    // last; the cases that parse hold no window header and must deliver nothing.
    auto r = parse_event(make_params("brisel_brisa", 3, 8, 1, c.settings), bytes);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << error_text(r.error());
      EXPECT_EQ(total_samples(*r), 0u);
    }
  }
}

TEST(Settings, MasksKeepTheLow16BitsAndShiftsWrap) {
  Bytes bytes;
  // Chip 0, header 0x0201: channel 2, label 1, one sample 0xF123.
  put_be(bytes, {0x0000, 0, 0, 0x0201, 0xFFFF & 0xF123, 0xFFFF});
  struct Case {
    std::map<std::string, std::uint64_t> settings;
    std::uint16_t channel;
    float value;
  };
  // 65536 is 0x10000, whose low 16 bits are 0; 70000 is 0x11170, leaving 0x1170 = 4464. chan_shift
  // 9 takes 0x0201 >> 9 = 1, while 24 lands on the high byte as 8 does.
  const std::vector<Case> cases = {
      {{}, 2, 291.0f},
      {{{"databitmask", 65536}}, 2, 0.0f},                  // low 16 bits: 0
      {{{"databitmask", 70000}}, 2, float(0xF123 & 4464)},  // 70000 reads as 4464
      {{{"chan_shift", 24}}, 2, 291.0f},                    // shifts by 8
      {{{"chan_shift", 9}}, 1, 291.0f},
  };
  for (const auto& c : cases) {
    auto ev = parse_ok(make_params("brisel_brisa", 4, 8, 1, c.settings), bytes);
    ASSERT_EQ(ev.data[c.channel].size(), 1u);
    EXPECT_EQ(ev.data[c.channel][0], c.value);
  }
}

// --- lorim96 ----------------------------------------------------------------

TEST(Lorim96, InvertedSamplesWrappedLabelsAndChipOffsets) {
  // channels 32 on 6 chips: 5 per chip, so chip 3 starts at channel 15.
  auto params = make_params("lorim96", 32, 64, 1);
  // The first sample 1023 and the rest 0 check the inversion both ways; with label 60 over 64
  // windows the block's labels wrap to 60 to 63, then 0 to 59.
  Window block{16, 60, std::vector<std::uint16_t>(64, 0)};
  block.samples[0] = 1023;  // stored as ~1023
  block.samples[1] = 0;
  std::vector<testing::LorimChip> chips;
  testing::LorimChip chip{3, {}};
  for (std::uint16_t k = 0; k < 5; ++k) {
    Window b = block;
    b.channel = 15 + k;
    chip.blocks.push_back(b);
  }
  // Chip 3 with 5 channels per chip holds channels 15 to 19, so channel 14, on chip 2, stays
  // empty.
  auto bytes = testing::encode_lorim96({chip}, 5);
  auto ev = parse_ok(params, bytes);
  // All 96 entries are reported, in data and in the ecc counts, even though channels is 32.
  ASSERT_EQ(ev.data.size(), 96u);
  EXPECT_TRUE(ev.data[14].empty());
  ASSERT_EQ(ev.data[16].size(), 64u);
  EXPECT_EQ(ev.data[16][0], 1023.0f);
  EXPECT_EQ(ev.data[16][1], 0.0f);
  auto labels = iota16(60, 64);
  auto rest = iota16(0, 60);
  labels.insert(labels.end(), rest.begin(), rest.end());
  EXPECT_EQ(ev.window_labels[16], labels);
  // Time runs 0 to 63 in block order while the labels wrap, so the axis doesn't follow the labels.
  EXPECT_EQ(ev.time[16], iota16(0, 64));
  EXPECT_EQ(ev.ecc_errors->size(), 96u);
}

TEST(Lorim96, FooterOnlyEventGivesEmptyChannels) {
  // The two 0xEE bytes match the encoder's default of two event footer bytes, so the event holds
  // no chip.
  auto ev = parse_ok(make_params("lorim96", 96, 64, 1), Bytes{0xEE, 0xEE});
  ASSERT_EQ(ev.data.size(), 96u);
  EXPECT_EQ(total_samples(ev), 0u);
  ASSERT_TRUE(ev.ecc_errors.has_value());
  EXPECT_EQ(ev.ecc_errors->size(), 96u);
}

// --- sorrikv1 ---------------------------------------------------------------

TEST(Sorrikv1, PacketCutting) {
  const auto params = make_params("mora-c10-8", 16, 8, 16);
  // Board 3 holds channels 12 to 15; a sample of 0xFFFF must come through whole as 65535.
  testing::SorrikPacket p{3, {win(12, 1, 16), win(13, 1, 16), win(14, 1, 16), win(15, 1, 16)}};
  p.blocks[0].samples[0] = 0xFFFF;
  const Bytes one = testing::encode_sorrikv1({p});
  ASSERT_EQ(one.size(), 162u);
  auto ev = parse_ok(params, one);
  EXPECT_EQ(ev.data[12][0], 65535.0f);
  EXPECT_EQ(ev.data[14], testing::expected_of(p.blocks, 16).data[14]);  // board 3, word 2
  // Four extra tail bytes (166) or a second packet (324) still parse; one or two bytes short of
  // 162 fails.
  EXPECT_EQ(total_samples(parse_ok(params, testing::encode_sorrikv1({p}, 4))), 64u);   // 166
  EXPECT_EQ(total_samples(parse_ok(params, testing::encode_sorrikv1({p, p}))), 128u);  // 324
  Bytes short_event = one;
  short_event.resize(161);
  EXPECT_EQ(parse_err(params, short_event), ParseErrorKind::UnexpectedLength);
  short_event.resize(160);
  EXPECT_EQ(parse_err(params, short_event), ParseErrorKind::UnexpectedLength);
}

// --- tolvanev3 / quelixv3s ----------------------------------------------------

TEST(Tolvanev3, AmbiguousLengthIsReadWithTheMostChannels) {
  // 1 sample: b = 2; 26 bytes fit (4 channels, 1 window) and (1 channel, 3 windows).
  auto params = make_params("tolvanev3", 4, 64, 1);
  // 26 bytes fit both readings: 6 + 4 * (2 + 2) + 2 + 2 for four channels in one window, and 6 + 3
  // * (2 + 2 + 2) + 2 for one channel in three windows; one label on each of four channels shows
  // the first was chosen.
  auto bytes = testing::encode_tolvanev3({win(0, 5, 1), win(1, 5, 1), win(2, 5, 1), win(3, 5, 1)});
  ASSERT_EQ(bytes.size(), 26u);
  auto ev = parse_ok(params, bytes);
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(ev.window_labels[ch].size(), 1u) << ch;
}

TEST(Tolvanev3, FieldsAndChannelChecks) {
  Bytes bytes;
  // 0x0C06 >> 10 is channel 3 and 0x06 >> 1 is label 3; 0x1FFF >> 1 gives 4095. With channels 3,
  // channel 3 is invalid, and with windows 1 the same bytes fail on length.
  put_be(bytes, {0, 0, 0, 0x0C06, 0x1FFF, 0x7777, 0x7EEE});  // 1 channel, 1 window, 1 sample
  auto ev = parse_ok(make_params("tolvanev3", 4, 64, 1), bytes);
  EXPECT_EQ(ev.window_labels[3], (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(ev.data[3], (std::vector<float>{4095.0f}));
  EXPECT_EQ(parse_err(make_params("tolvanev3", 3, 64, 1), bytes), ParseErrorKind::InvalidChannel);
  EXPECT_EQ(parse_err(make_params("tolvanev3", 4, 1, 1), bytes), ParseErrorKind::UnexpectedLength);
  // A later window naming a channel beyond `channels`.
  Bytes two;
  // chanmask 0x3C00 widens the channel field, so the second header, 0x1402, reads as channel 5,
  // past the four channels.
  put_be(two, {0, 0, 0, 0x0402, 0x0010, 0x7777, 0x1402, 0x0010, 0x7777, 0x7EEE});
  EXPECT_EQ(parse_err(make_params("tolvanev3", 4, 64, 1, {{"chanmask", 0x3C00}}), two),
            ParseErrorKind::InvalidChannel);
}

TEST(Quelixv3s, FewerChannelsThanTheAcquisitionKeepsAllEntries) {
  std::vector<Window> ws;
  // Channels 0, 1, 2, 3, 0: channel 0 gets two entries of 64 samples, and channel 5 stays empty
  // though channels is 8.
  for (std::uint16_t k = 0; k < 5; ++k) ws.push_back(win(k % 4, 7, 64));
  auto bytes = testing::encode_quelixv3s(ws);
  ASSERT_EQ(bytes.size(), 658u);
  auto ev = parse_ok(make_params("quelixv3s", 8, 16, 64), bytes);
  EXPECT_EQ(ev.data.size(), 8u);
  EXPECT_EQ(ev.data[0].size(), 128u);
  EXPECT_TRUE(ev.data[5].empty());
  Bytes one;
  // 0x0207 names channel 2 and label 7; 0xE123 loses the three top bits the encoder sets and reads
  // as 291.
  put_be(one, {0, 0, 0, 0x0207, 0xE123, 0});
  auto single = parse_ok(make_params("quelixv3s", 4, 16, 1), one);
  EXPECT_EQ(single.data[2], (std::vector<float>{291.0f}));
  EXPECT_EQ(single.window_labels[2], (std::vector<std::uint16_t>{7}));
  EXPECT_EQ(parse_err(make_params("quelixv3s", 4, 1, 1), one), ParseErrorKind::UnexpectedLength);
  EXPECT_EQ(parse_err(make_params("quelixv3s", 0, 16, 1), one), ParseErrorKind::UnexpectedLength);
}

// --- pexa16 -----------------------------------------------------------------

TEST(Pexa16, ExactLengthLabelsAndRepeatedChannels) {
  auto params = make_params("pexa16", 2, 64, 1);
  // Every sample is 1023 but the second; both blocks name channel 1, so it collects 128 values and
  // channel 0 none.
  Window a{1, 5, std::vector<std::uint16_t>(64, 1023)};
  a.samples[1] = 0;
  auto bytes = testing::encode_pexa16({a, a});  // both blocks name channel 1
  auto ev = parse_ok(params, bytes);
  EXPECT_TRUE(ev.data[0].empty());
  ASSERT_EQ(ev.data[1].size(), 128u);
  EXPECT_EQ(ev.data[1][0], 1023.0f);
  EXPECT_EQ(ev.data[1][1], 0.0f);
  // The first block's labels start at 5 and wrap at 64: 5 to 63, then 0 to 4.
  auto labels = iota16(5, 64);
  auto rest = iota16(0, 5);
  labels.insert(labels.end(), rest.begin(), rest.end());
  EXPECT_EQ(
      std::vector<std::uint16_t>(ev.window_labels[1].begin(), ev.window_labels[1].begin() + 64),
      labels);
  // The event is 1 + 2 * 132 + 2 = 267 bytes; one byte more or less must fail.
  for (int delta : {-1, 1}) {
    Bytes other = bytes;
    other.resize(bytes.size() + delta);
    EXPECT_EQ(parse_err(params, other), ParseErrorKind::UnexpectedLength);
  }
}

// --- quelixv3 ---------------------------------------------------------------

TEST(Quelixv3, WindowsAreDealtToTheActiveChannels) {
  // The first 8 headers (channels = 8) name channels 2 and 5 only (chanmask
  // widened to reach 5); all windows go round-robin to them, the last two
  // whatever their own headers say.
  auto params = make_params("brisav2", 8, 16, 2, {{"chanmask", 0x0E00}});
  std::vector<Window> ws;
  // Even windows name channel 2 and odd ones 5; under chanmask 0x0E00, 5 << 9 = 0x0A00 reads back
  // as 5.
  for (std::uint16_t i = 0; i < 8; ++i) ws.push_back(win(i % 2 ? 5 : 2, i, 2));
  ws.push_back(win(0, 8, 2));
  ws.push_back(win(0, 9, 2));
  auto ev = parse_ok(params, testing::encode_quelixv3(ws));
  EXPECT_EQ(ev.window_labels[2], (std::vector<std::uint16_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(ev.window_labels[5], (std::vector<std::uint16_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(ev.data[2].size(), 10u);
  EXPECT_TRUE(ev.data[0].empty());
  // Window i of 2 samples starts at time 2 * i, and channel 2 gets windows 0, 2, 4, 6 and 8, hence
  // the pairs 0-1, 4-5, 8-9, 12-13, 16-17.
  EXPECT_EQ(ev.time[2], (std::vector<std::uint16_t>{0, 1, 4, 5, 8, 9, 12, 13, 16, 17}));

  Bytes one;
  // 0x0604 is channel 3 (0x0600 >> 9) and label 2 (0x04 >> 1); 0x1FFF >> 1 is 4095.
  put_be(one, {0, 0, 0, 0x0604, 0x1FFF, 0});
  auto single = parse_ok(make_params("quelixv3", 4, 8, 1), one);
  EXPECT_EQ(single.window_labels[3], (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(single.data[3], (std::vector<float>{4095.0f}));
}

// --- vindelv1 ---------------------------------------------------------------

TEST(Vindelv1, StopWordSetting) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> integer;
    std::uint16_t effective;
  };
  // Texts read as hex, with an optional 0x or plus; empty, sign-only, negative and 17-digit texts
  // fall back to 0xFA5A, and a 16-digit value keeps its low 16 bits. Each case encodes with the
  // word that should take effect, so finding the whole packet proves it.
  const std::vector<Case> cases = {
      {"fa5a", {}, 0xFA5A},
      {"FA5A", {}, 0xFA5A},
      {"+fa5a", {}, 0xFA5A},
      {"1234", {}, 0x1234},
      {"0xFA5A", {}, 0xFA5A},
      {"", {}, 0xFA5A},
      {"+", {}, 0xFA5A},
      {"-1234", {}, 0xFA5A},
      {"12345678123456781", {}, 0xFA5A},
      {"10000000000001234", {}, 0xFA5A},
      {"ffffffffffff1234", {}, 0x1234},  // low 16 bits of a 64-bit value
      {{}, 0x1234, 0xFA5A},              // an integer is not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<integer>"));
    std::map<std::string, std::string> texts;
    std::map<std::string, std::uint64_t> ints;
    if (c.text) texts["stop_word"] = *c.text;
    if (c.integer) ints["stop_word"] = *c.integer;
    auto params = make_params("vindelv2_evalr1", 4, 8, 32, ints, texts);
    auto ev = parse_ok(params, testing::encode_vindelv1({win(1, 2, 32)}, c.effective));
    EXPECT_EQ(ev.data[1].size(), 32u);
  }
}

TEST(Vindelv1, PacketsSegmentsAndHeaders) {
  auto params = make_params("vindelv1_evalr2", 8, 8, 32);
  // Header words 0x0005, 0x0001, 0x0234, 0x0007: channel 5, timestamp 0x1234, label 7.
  Window w = win(5, 7, 32);
  // 0x1234 is 4660 and splits into the header words 0x0001 and 0x0234.
  w.timestamp = 0x1234;
  Bytes bytes = testing::encode_vindelv1({w});
  auto ev = parse_ok(params, bytes);
  EXPECT_EQ((*ev.timing)[5], (std::vector<std::uint32_t>{4660}));
  EXPECT_EQ(ev.window_labels[5], (std::vector<std::uint16_t>{7}));

  // Leading words without a whole packet and a trailing part are ignored.
  Bytes framed;
  // 0x1111, 0x2222 and a stop word make a piece too short to be a packet.
  put_be(framed, {0x1111, 0x2222, 0xFA5A});
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  put_be(framed, {0x3333, 0x4444});
  EXPECT_EQ(parse_ok(params, framed).data[5].size(), 32u);

  // A sample equal to the stop word splits the packet: nothing is left.
  Window split = w;
  split.samples[10] = 0xFA5A;
  EXPECT_EQ(parse_err(params, testing::encode_vindelv1({split})), ParseErrorKind::EmptyPackage);

  // All-zero samples add nothing; no stop word at all is an empty package.
  Window zero = w;
  std::fill(zero.samples.begin(), zero.samples.end(), 0);
  EXPECT_EQ(total_samples(parse_ok(params, testing::encode_vindelv1({zero}))), 0u);
  // 74 bytes is one packet's length, but without a stop word none is found.
  Bytes none(74, 0x11);
  EXPECT_EQ(parse_err(params, none), ParseErrorKind::EmptyPackage);
  EXPECT_EQ(parse_err(params, Bytes{}), ParseErrorKind::EmptyPackage);

  // packet_size is in bytes: 72 gives 37 words, 70 gives 36.
  EXPECT_EQ(
      parse_ok(make_params("vindelv2_eval", 8, 8, 32, {{"packet_size", 72}}), bytes).data[5].size(),
      32u);
  // The encoded packet is 74 bytes with its stop word, so only packet_size 72 matches it.
  EXPECT_EQ(parse_err(make_params("vindelv2_eval", 8, 8, 32, {{"packet_size", 70}}), bytes),
            ParseErrorKind::EmptyPackage);
}

}  // namespace
}  // namespace vumiacq::parsing
