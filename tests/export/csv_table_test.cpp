/*
 * Checks the CSV table writer against exact file text. It covers how window labels from all
 * channels are merged into one row order, how data is rounded to tenths and printed as the
 * shortest decimal text with no exponent, and how inconsistent channels are blanked and reported.
 * render writes a whole file through OutputFile and write_csv_file, then returns the file text
 * together with the "Bad channel" notices that were sent to a temporary stream.
 */
#include "vumiacq/src/export/csv_table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace csv = vumiacq::csv;
using vumiacq::parsing::ParsedEvent;

namespace {

using vumi::testing::TempDir;

// Reads in binary mode so the file's bytes come back unchanged for byte-for-byte comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `events` as one file; returns the file text and the notices.
std::pair<std::string, std::string> render(const std::vector<ParsedEvent>& events,
                                           std::uint64_t samples, bool with_timing = false) {
  TempDir dir;
  const auto file = dir.path() / "out.csv";
  auto out = csv::OutputFile::create(file);
  EXPECT_TRUE(out);
  // The notices go to an anonymous temporary file. It is rewound before reading, because the
  // writes leave its position at the end.
  std::FILE* notices = std::tmpfile();
  // A successful write is expected to return false. The /dev/full test shows that true reports a
  // failed write.
  EXPECT_FALSE(csv::write_csv_file(*out, events, samples, with_timing, notices));
  EXPECT_TRUE(out->close());
  std::string text = read_file(file);
  std::string lines;
  std::rewind(notices);
  char buf[256];
  while (std::fgets(buf, sizeof buf, notices)) lines += buf;
  std::fclose(notices);
  return {text, lines};
}

// Builds one event from per-channel lists. The index in each outer vector is the channel number.
ParsedEvent make_event(std::vector<std::vector<float>> data,
                       std::vector<std::vector<std::uint16_t>> labels,
                       std::vector<std::vector<std::uint16_t>> time) {
  ParsedEvent e;
  e.data = std::move(data);
  e.window_labels = std::move(labels);
  e.time = std::move(time);
  return e;
}

// format_float writes at most kMaxFloatText bytes into the buffer and returns the length it used.
std::string fmt_float(float v) {
  char buf[csv::kMaxFloatText];
  return std::string(buf, csv::format_float(buf, v));
}

}  // namespace

// Trace: channel 1 is empty, so it has no columns. The labels {5,6} and {6} merge to windows 5 and
// 6, and with 2 samples that gives 4 rows. Channel 2 has only window 6, so its values fill rows 2
// and 3 and its cells in rows 0 and 1 stay empty. 1.25 rounds to 1.3, -0.75 to -0.8, and -0.04 to
// -0, keeping its sign.
TEST(CsvTable, WorkedExampleByteForByte) {
  const auto e = make_event({{1.25f, 2.5f, -0.75f, 4.0f}, {}, {0.04f, -0.04f}},
                            {{5, 6}, {}, {6}}, {{0, 1, 2, 3}, {}, {2, 3}});
  const auto [text, notices] = render({e}, 2);
  EXPECT_EQ(text,
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch2,data_ch2,time_ch2\n"
            "0,0,5,1.3,0,,,\n"
            "0,0,5,2.5,1,,,\n"
            "0,0,6,-0.8,2,6,0,2\n"
            "0,0,6,4,3,6,-0,3\n");
  EXPECT_EQ(notices, "");
}

// The result holds each label once. Plain lists merge in ascending order, e.g. {7},{2} gives 2,7.
// A list that wraps, such as 62,63,0, fixes the start of the order at its own first label.
TEST(CsvTable, WindowOrder) {
  using L = std::vector<std::vector<std::uint16_t>>;
  struct Case {
    L labels;
    std::vector<std::uint16_t> want;
  };
  const Case cases[] = {
      {{{62, 63, 0}, {0, 1, 2}}, {62, 63, 0, 1, 2}},
      {{{62, 63, 0}, {63, 0, 1}}, {62, 63, 0, 1}},
      {{{5, 6}, {6}}, {5, 6}},
      {{}, {}},
      {{{}, {}}, {}},
      {{{3, 3, 3}}, {3}},
      {{{7}, {}, {2}}, {2, 7}},
      // The first rising list holds the wrapping list's first label: no
      // candidate from wrapping lists, the smallest first label wins.
      {{{10, 0}, {10, 11}}, {10, 0, 11}},
  };
  for (const auto& c : cases) EXPECT_EQ(csv::window_order(c.labels), c.want);
}

// Rounding is half away from zero on the tenths digit: 1.25 gives 1.3 and 0.05 gives 0.1. The text
// is then the shortest digits, padded with zeros for large numbers and never in exponent form.
// 16777217 is not a float and reads as 16777216. 123456792 prints as 123456790, its shortest
// digits followed by one padding zero. NaN gives an empty cell.
TEST(CsvTable, RoundingAndNumberText) {
  struct Case {
    float in;
    const char* rounded_text;
  };
  const Case rounding[] = {{1.25f, "1.3"}, {2.5f, "2.5"}, {-0.75f, "-0.8"}, {2.34f, "2.3"},
                           {-0.04f, "-0"}, {0.05f, "0.1"}, {-0.05f, "-0.1"}, {17.0f, "17"},
                           {291.0f, "291"}, {-1234.56f, "-1234.6"}};
  for (const auto& c : rounding) EXPECT_EQ(fmt_float(csv::round_tenths(c.in)), c.rounded_text) << c.in;

  struct Text {
    float in;
    const char* text;
  };
  const Text texts[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {17.0f, "17"},
      {1e10f, "10000000000"},
      {16777217.0f, "16777216"},
      {123456792.0f, "123456790"},
      {4294967296.0f, "4294967300"},
      {0.0001f, "0.0001"},
      {1e-7f, "0.0000001"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), ""},
      {3.4e38f, "340000000000000000000000000000000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& t : texts) EXPECT_EQ(fmt_float(t.in), t.text) << t.in;
}

// Steps through the 32-bit patterns 9973 at a time, so every exponent range is sampled. The bits
// are compared exactly so that -0 and +0 are told apart. NaNs are checked only as NaN, because
// their payloads may differ.
TEST(CsvTable, RoundTenthsMatchesRoundingHalfAwayFromZero) {
  // A spread of bit patterns over the whole float range, signs, zeros,
  // infinities and NaNs included.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 9973) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    const float want = std::round(v * 10.0f) / 10.0f;
    const float got = csv::round_tenths(v);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << bits;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << v;
    }
  }
  for (const float v : {0.05f, -0.05f, 0.15f, 0.25f, -0.25f, 1.45f, 838860.75f, -838860.75f}) {
    EXPECT_EQ(csv::round_tenths(v), std::round(v * 10.0f) / 10.0f) << v;
  }
}

// The reference digit count is the mantissa of std::to_chars in scientific form, which is shortest
// round-trip text. The magnitudes drawn run from 1e-8 to 1e12.
TEST(CsvTable, NumberTextReadsBackAndIsShortest) {
  // Shortest: no text with fewer significant digits reads back to the same
  // float. Checked on a spread of magnitudes through the data path (rounded
  // tenths) and the plain path.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> mag(-8, 12);
  for (int i = 0; i < 20000; ++i) {
    const float v = static_cast<float>((rng() % 2 ? -1 : 1) * std::pow(10.0, mag(rng)));
    for (const float x : {v, csv::round_tenths(v)}) {
      const std::string text = fmt_float(x);
      ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      float back = 0;
      std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(back, x) << text;
      char sci[32];
      auto r = std::to_chars(sci, sci + 32, x, std::chars_format::scientific);
      std::string mantissa(sci, std::find(sci, r.ptr, 'e'));
      std::size_t sig = 0;
      for (char c : mantissa) sig += (c >= '0' && c <= '9');
      // Significant digits of the text: no sign, point, leading zeros, or
      // trailing zeros (padding of whole numbers, never written after a point).
      std::string d;
      for (char c : text) {
        if (c >= '0' && c <= '9') d += c;
      }
      // Leading zeros, as in 0.0001, and trailing zeros, as in the padding of 4294967300, are not
      // significant. Both are removed before counting.
      d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
      while (!d.empty() && d.back() == '0') d.pop_back();
      const std::size_t digits = d.size();
      ASSERT_LE(digits, sig) << text;
    }
  }
}

// A channel is bad when its data does not fit the rows for its windows. Examples are data longer
// than labels times samples, a time or label list that is too short, or a row count that is zero
// or too large. A bad channel keeps its columns, but its cells stay empty and one notice is
// written for it. A row count that overflows or reaches 2^32 leaves only the header.
TEST(CsvTable, BadChannelsAndEmptyRows) {
  struct Case {
    const char* name;
    std::vector<ParsedEvent> events;
    std::uint64_t samples;
    std::string file;
    std::string notices;
  };
  const std::string header0 = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n";
  const Case cases[] = {
      {"samples 0", {make_event({{1, 2}}, {{0}}, {{0, 1}})}, 0, header0,
       "Bad channel 0 at Event 0\n"},
      {"no window label in the event", {make_event({{1, 2}}, {{}}, {{0, 1}})}, 2, header0,
       "Bad channel 0 at Event 0\n"},
      {"data runs past the last row",
       {make_event({{1, 2, 3}, {4, 5}}, {{1}, {0}}, {{0, 1, 2}, {0, 1}})},
       2,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
       "0,0,,,,0,4,0\n"
       "0,0,,,,0,5,1\n"
       "0,0,,,,,,\n"
       "0,0,,,,,,\n",
       "Bad channel 0 at Event 0\n"},
      {"time list shorter than data", {make_event({{1, 2}}, {{0}}, {{0}})}, 2,
       header0 + "0,0,,,\n0,0,,,\n", "Bad channel 0 at Event 0\n"},
      {"too few labels for the data",
       {make_event({{1, 2, 3, 4}, {9, 9, 9, 9}}, {{0}, {0, 1}}, {{0, 1, 2, 3}, {0, 1, 2, 3}})},
       2,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
       "0,0,,,,0,9,0\n0,0,,,,0,9,1\n0,0,,,,1,9,2\n0,0,,,,1,9,3\n",
       "Bad channel 0 at Event 0\n"},
      {"event without data keeps its rows; numbering counts events",
       {make_event({{7, 8}}, {{3}}, {{0, 1}}), make_event({{}}, {{3}}, {{}})},
       2,
       header0 + "0,0,3,7,0\n0,0,3,8,1\n0,1,,,\n0,1,,,\n",
       ""},
      {"channel missing from a later event",
       {make_event({{}, {1}}, {{}, {0}}, {{}, {0}}), make_event({{2}}, {{0}}, {{0}})},
       1,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
       "0,0,,,,0,1,0\n0,1,0,2,0,,,\n",
       ""},
      {"no events", {}, 2, "acq_num,evt_num\n", ""},
      {"rows overflow", {make_event({{1}}, {{0, 1}}, {{0}})}, std::uint64_t{1} << 63, header0,
       "Bad channel 0 at Event 0\n"},
      {"more rows than any real event", {make_event({{1}}, {{0}}, {{0}})},
       std::uint64_t{1} << 32, header0, "Bad channel 0 at Event 0\n"},
  };
  for (const auto& c : cases) {
    const auto [text, notices] = render(c.events, c.samples);
    EXPECT_EQ(text, c.file) << c.name;
    EXPECT_EQ(notices, c.notices) << c.name;
  }
}

// Each window's timing value repeats on every sample row of that window. 16777217 prints as
// 16777216, the way a float would.
TEST(CsvTable, TimingColumnsRepeatPerWindow) {
  ParsedEvent e = make_event({{1, 2, 3, 4}}, {{0, 1}}, {{0, 1, 2, 3}});
  e.timing = std::vector<std::vector<std::uint32_t>>{{16777217u, 5u}};
  const auto [text, notices] = render({e}, 2, true);
  EXPECT_EQ(text,
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0\n"
            "0,0,0,1,0,16777216\n"
            "0,0,0,2,1,16777216\n"
            "0,0,1,3,2,5\n"
            "0,0,1,4,3,5\n");

  // A timing list too short for the data is a bad channel.
  e.timing = std::vector<std::vector<std::uint32_t>>{{1u}};
  const auto [text2, notices2] = render({e}, 2, true);
  EXPECT_EQ(notices2, "Bad channel 0 at Event 0\n");
}
