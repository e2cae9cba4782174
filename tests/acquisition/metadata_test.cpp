// metadata.yml: reading rules, writing rules, and the round trip between them.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vumiacq/src/acquisition/metadata.hpp"

namespace {

using namespace vumiacq::acquisition;

// A complete document in block style, with all four named params and one register; it is the row
// the table expects to be accepted as it stands.
const char* kBase =
    "params:\n  model: lorim96\n  channels: 4\n  windows: 8\n  samples: 32\n"
    "registers:\n  a: 1\n";

// One table row: the input text, whether parse_metadata must accept it, and, for a refusal, a
// piece that must appear in the error text.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  // Left empty, it matches any reason, because find of an empty string gives 0; the not_yaml row
  // relies on this and checks only that the text is refused.
  const char* error_part = "";  // a piece of the reason, when refused
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  auto parsed = parse_metadata(c.text);
  if (c.ok) {
    // On an unexpected refusal the parser's reason is printed, so a failing row shows why.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

// Params with all four named fields on one flow-style line; rows add a registers line after it, or
// repeat it to build a duplicate `params`.
const std::string kParams = "params: {model: m, channels: 1, windows: 2, samples: 3}\n";

// The lambda names each row's test after ParseCase::name, so the names must stay letters, digits
// and underscores. Counts written as 0x10 or with the !!int tag are accepted, while quoted,
// negative, fractional or 2^64 counts are refused. Register keys 0x10 and 16 clash because both
// read as 16. With only `windows` given, the error names `model`, so model is checked first.
INSTANTIATE_TEST_SUITE_P(
    Metadata, ParseTable,
    ::testing::Values(
        ParseCase{"plain", kBase, true},
        ParseCase{"flow_style", "{params: {model: m, channels: 1, windows: 2, samples: 3}, registers: {}}", true},
        ParseCase{"registers_empty_value", kParams + "registers:\n", true},
        ParseCase{"unknown_top_level_key", kParams + "registers: {}\nnotes: hello\n", true},
        ParseCase{"hex_count", "params: {model: m, channels: 0x10, windows: 2, samples: 3}\nregisters: {}\n", true},
        ParseCase{"core_int_tag_count", "params: {model: m, channels: !!int 7, windows: 2, samples: 3}\nregisters: {}\n", true},
        ParseCase{"empty_text", "", false, "no YAML document"},
        ParseCase{"comment_only", "# nothing\n", false, "no YAML document"},
        ParseCase{"empty_document", "---\n", false, "missing field `params`"},
        ParseCase{"two_documents", kParams + "registers: {}\n---\n" + kParams + "registers: {}\n", false, "more than one"},
        ParseCase{"top_level_sequence", "- 1\n- 2\n", false, "mapping"},
        ParseCase{"missing_registers", kParams, false, "missing field `registers`"},
        ParseCase{"missing_params", "registers: {}\n", false, "missing field `params`"},
        ParseCase{"params_twice", kParams + kParams + "registers: {}\n", false, "duplicate field `params`"},
        ParseCase{"registers_twice", kParams + "registers: {}\nregisters: {}\n", false, "duplicate field `registers`"},
        ParseCase{"registers_not_mapping", kParams + "registers: [1, 2]\n", false, "`registers` must be a mapping"},
        ParseCase{"params_not_mapping", "params: 5\nregisters: {}\n", false, "`params` must be a mapping"},
        ParseCase{"negative_count", "params: {model: m, channels: -1, windows: 2, samples: 3}\nregisters: {}\n", false, "`channels`"},
        ParseCase{"fractional_count", "params: {model: m, channels: 1.5, windows: 2, samples: 3}\nregisters: {}\n", false, "`channels`"},
        ParseCase{"quoted_count", "params: {model: m, channels: \"4\", windows: 2, samples: 3}\nregisters: {}\n", false, "`channels`"},
        ParseCase{"single_quoted_count", "params: {model: m, channels: 1, windows: '2', samples: 3}\nregisters: {}\n", false, "`windows`"},
        ParseCase{"count_too_large", "params: {model: m, channels: 18446744073709551616, windows: 2, samples: 3}\nregisters: {}\n", false, "out of range"},
        ParseCase{"missing_model_reported_first", "params: {windows: 2}\nregisters: {}\n", false, "missing field `model`"},
        ParseCase{"missing_samples", "params: {model: m, channels: 1, windows: 2}\nregisters: {}\n", false, "missing field `samples`"},
        ParseCase{"model_twice", "params: {model: m, model: n, channels: 1, windows: 2, samples: 3}\nregisters: {}\n", false, "duplicate field `model`"},
        ParseCase{"model_not_scalar", "params: {model: [m], channels: 1, windows: 2, samples: 3}\nregisters: {}\n", false, "`model`"},
        ParseCase{"duplicate_extra_key", "params: {model: m, channels: 1, windows: 2, samples: 3, k: 1, k: 2}\nregisters: {}\n", false, "duplicate"},
        ParseCase{"duplicate_register_key", kParams + "registers: {0x10: 1, 16: 2}\n", false, "duplicate"},
        ParseCase{"anchor", kParams + "registers: {a: &x 1}\n", false, "anchors"},
        ParseCase{"alias", kParams + "registers: {a: &x [1], b: *x}\n", false, "anchors"},
        ParseCase{"not_yaml", "params: [unclosed\n", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Named params are taken out of the mapping whatever their place in it, and the other keys stay in
// extra in text order.
TEST(Metadata, FieldsAndExtraKeepTextOrder) {
  auto m = parse_metadata(
      "# a comment\n"
      "params:\n"
      "  num_chips: 2\n"
      "  samples: 32\n"
      "  windows: 8\n"
      "  channels: 4\n"
      "  model: lorim96\n"
      "  zeta: z\n"
      "  alpha: [1, 2]\n"
      "registers:\n"
      "  0x20: 0xFF\n"
      "  name: value\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->params.model, "lorim96");
  EXPECT_EQ(m->params.channels, 4u);
  EXPECT_EQ(m->params.windows, 8u);
  EXPECT_EQ(m->params.samples, 32u);
  // Seven keys under params, minus the four named ones, leave three: num_chips, zeta and alpha.
  ASSERT_EQ(m->params.extra.size(), 3u);
  EXPECT_EQ(*m->params.extra[0].first.as_string(), "num_chips");
  EXPECT_EQ(*m->params.extra[1].first.as_string(), "zeta");
  EXPECT_EQ(*m->params.extra[2].first.as_string(), "alpha");
  ASSERT_EQ(m->registers.size(), 2u);
  // Hex keys and values are read as numbers: 0x20 becomes 32 and 0xFF becomes 255.
  EXPECT_EQ(m->registers[0].first, YamlValue(std::uint64_t{32}));
  EXPECT_EQ(m->registers[0].second, YamlValue(std::uint64_t{255}));
}

// Named params are written first in a fixed order, then extras in their own order. 0x2 and 0x20
// come out in decimal, and comments are not kept.
TEST(Metadata, RenderPutsNamedParamsFirstInDecimalWithoutComments) {
  auto m = parse_metadata(
      "# comment\nparams:\n  num_chips: 0x2  # two\n  samples: 32\n  windows: 8\n  channels: 4\n"
      "  model: lorim96\nregisters:\n  0x20: 0xFF\n");
  ASSERT_TRUE(m) << m.error();
  auto text = render_metadata(*m);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "params:\n"
            "  model: lorim96\n"
            "  channels: 4\n"
            "  windows: 8\n"
            "  samples: 32\n"
            "  num_chips: 2\n"
            "registers:\n"
            "  32: 255\n");
}

// Model text that looks like a number stays text: 123 is read as the string "123".
TEST(Metadata, ModelIsReadAsText) {
  auto m = parse_metadata("params: {model: 123, channels: 1, windows: 2, samples: 3}\nregisters: {}\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->params.model, "123");
  // Written back quoted, so it stays text for every reader.
  auto text = render_metadata(*m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("model: \"123\""), std::string::npos) << *text;

  // Null words are text too, also where the reader reports a plain null.
  struct Case {
    std::string text;
    std::string model;
  };
  // Each row pairs a text with the model string it must give. The null spellings ~, null and NULL
  // give those very words, and a key with no value gives an empty string, whether in block or flow
  // style. A row with non-ASCII text and a row with a leading byte order mark must still parse.
  const Case cases[] = {
      {"params: {model: ~, channels: 1, windows: 2, samples: 3}\nregisters: {}\n", "~"},
      {"params: {model: null, channels: 1, windows: 2, samples: 3}\nregisters: {}\n", "null"},
      {"params:\n  model: NULL  # none\n  channels: 1\n  windows: 2\n  samples: 3\nregisters: {}\n", "NULL"},
      {"params:\n  model:\n  channels: 1\n  windows: 2\n  samples: 3\nregisters: {}\n", ""},
      {"params:\n  channels: 1\n  windows: 2\n  samples: 3\n  model:\nregisters: {}\n", ""},
      {"params: {channels: 1, windows: 2, samples: 3, model: }\nregisters: {}\n", ""},
      {"params: {model: nullish, channels: 1, windows: 2, samples: 3}\nregisters: {}\n", "nullish"},
      {"# caf\xC3\xA9 \xE2\x82\xAC\nparams: {\"\xC3\xA9\": \xF0\x9F\x98\x80, model: ~, channels: 1, windows: 2, samples: 3}\n"
       "registers: {}\n",
       "~"},
      {"\xEF\xBB\xBFparams: {model: Null, channels: 1, windows: 2, samples: 3}\nregisters: {}\n", "Null"},
  };
  // Each case is parsed, rendered and parsed again, and must keep the same model both times.
  for (const auto& c : cases) {
    auto parsed = parse_metadata(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->params.model, c.model) << c.text;
    auto written = render_metadata(*parsed);
    ASSERT_TRUE(written) << c.text;
    auto again = parse_metadata(*written);
    ASSERT_TRUE(again) << *written;
    EXPECT_EQ(again->params.model, c.model) << c.text;
  }
}

// Every value type survives parse -> render -> parse.
TEST(Metadata, RoundTripKeepsEveryValue) {
  // One document with nulls, booleans, both ends of the integer ranges, special floats, escaped
  // and padded strings, tags, nested collections, a complex key and an integer key.
  const std::string text =
      "params:\n"
      "  model: m\n  channels: 1\n  windows: 2\n  samples: 3\n"
      "  null_value: ~\n"
      "  flag: true\n"
      "  negative: -5\n"
      "  min: -9223372036854775808\n"
      "  max: 18446744073709551615\n"
      "  float: 2.5\n"
      "  big_float: 1e300\n"
      "  tiny: 1.0e-7\n"
      "  whole_float: 3.0\n"
      "  neg_zero: -0.0\n"
      "  inf: -.inf\n"
      "  nan: .nan\n"
      "  octal_looking: 007\n"
      "  yes_word: yes\n"
      "  quoted_number: \"42\"\n"
      "  colon: \"a: b\"\n"
      "  hash: \"#x\"\n"
      "  multiline: \"line1\\nline2\\ttab\"\n"
      "  unicode: \"h\\u00e9llo \\u2028 sep\"\n"
      "  control: \"\\x01\\x7f\\x85\"\n"
      "  empty: \"\"\n"
      "  spaces: \" padded \"\n"
      "  tagged: !unit 5\n"
      "  tagged_seq: !list [1, 2]\n"
      "  nested:\n"
      "    - a: 1\n"
      "      b: [x, {y: z}]\n"
      "    - - deep\n"
      "      - []\n"
      "    - {}\n"
      "  ? [complex, key]\n"
      "  : value\n"
      "  7: int key\n"
      "registers:\n"
      "  0x10: 1\n"
      "  list: [1, -2, 3.5, null, false]\n";
  auto first = parse_metadata(text);
  ASSERT_TRUE(first) << first.error();
  auto rendered = render_metadata(*first);
  ASSERT_TRUE(rendered) << rendered.error();
  auto second = parse_metadata(*rendered);
  ASSERT_TRUE(second) << second.error() << "\n" << *rendered;
  // The two parses must be equal as whole Metadata values, and rendering the second must give the
  // first render's text again, so a second round trip changes nothing.
  EXPECT_EQ(*first, *second) << *rendered;
  auto again = render_metadata(*second);
  ASSERT_TRUE(again);
  EXPECT_EQ(*rendered, *again);

  const Params& p = first->params;
  EXPECT_TRUE(p.get("null_value")->is_null());
  EXPECT_EQ(p.get("negative")->as_i64(), -5);
  // -9223372036854775808 is the smallest int64 and 18446744073709551615 the largest uint64, so
  // both ends of the two ranges must survive.
  EXPECT_EQ(p.get("min")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(p.get("max")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p.get("float")->as_f64(), 2.5);
  EXPECT_TRUE(std::isnan(*p.get("nan")->as_f64()));
  // 007 and yes stay text, not the number 7 or a boolean, and survive rendering as text.
  EXPECT_EQ(*p.get("octal_looking")->as_string(), "007");
  EXPECT_EQ(*p.get("yes_word")->as_string(), "yes");
  EXPECT_EQ(*p.get("quoted_number")->as_string(), "42");
  // The YAML escape \x85 stands for the code point U+0085, which UTF-8 writes as the two bytes C2
  // 85.
  EXPECT_EQ(*p.get("control")->as_string(), "\x01\x7f\xc2\x85");
  // A tag is kept with its value, and as_tagged gives its tag text, here !unit.
  ASSERT_NE(p.get("tagged")->as_tagged(), nullptr);
  EXPECT_EQ(p.get("tagged")->as_tagged()->tag, "!unit");
}

// Each case holds one value render_metadata must refuse rather than write text that would read
// back differently.
TEST(Metadata, RenderRefusesValuesItCannotWriteFaithfully) {
  // The base differs from each case only in the one value that case adds.
  Metadata base;
  base.params.model = "m";
  struct Case {
    const char* name;
    Metadata m;
  };
  std::vector<Case> cases;
  {
    Metadata m = base;
    // An extra key named channels would be written as a second channels field beside the named
    // one.
    m.params.extra.emplace_back("channels", std::uint64_t{1});
    cases.push_back({"extra_hides_named", m});
  }
  {
    Metadata m = base;
    m.registers.emplace_back("a", 1);
    m.registers.emplace_back("a", 2);
    cases.push_back({"duplicate_key", m});
  }
  {
    Metadata m = base;
    // The bytes FF and FE cannot appear in valid UTF-8.
    m.registers.emplace_back("bad", std::string("\xff\xfe"));
    cases.push_back({"invalid_utf8", m});
  }
  {
    Metadata m = base;
    // C3 opens a two-byte UTF-8 sequence, and here nothing follows it.
    m.params.model = "\xc3";
    cases.push_back({"invalid_utf8_model", m});
  }
  {
    Metadata m = base;
    // A tag with no text cannot be written in front of its value.
    m.registers.emplace_back("t", YamlTagged("", YamlValue(1)));
    cases.push_back({"empty_tag", m});
  }
  for (const auto& c : cases) EXPECT_FALSE(render_metadata(c.m).has_value()) << c.name;
}

// The typed getters accept only whole numbers of zero or more, the same rule the parser applies to
// counts. A tag is looked through, so !x 70000 gives 70000. Text, booleans, nulls, collections and
// fractions give nothing.
TEST(Metadata, ParamsSettingsFollowTheParserRule) {
  auto m = parse_metadata(
      "params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n"
      "  good: 12\n  negative: -1\n  fraction: 2.5\n  text: \"8\"\n  flag: true\n  nothing: null\n"
      "  list: [1]\n  map: {a: 1}\n  tagged: !x 70000\n  huge: 18446744073709551615\n"
      "registers: {}\n");
  ASSERT_TRUE(m) << m.error();
  const Params& p = m->params;
  struct Case {
    const char* key;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  // The largest uint64 fits get_u64 but not get_int, which gives nothing for it; -1 gives nothing
  // from either.
  const Case cases[] = {
      {"good", 12, 12},
      {"negative", std::nullopt, std::nullopt},
      {"fraction", std::nullopt, std::nullopt},
      {"text", std::nullopt, std::nullopt},
      {"flag", std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt},
      {"list", std::nullopt, std::nullopt},
      {"map", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
      {"tagged", 70000, 70000},
      {"huge", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.get_u64(c.key), c.u64) << c.key;
    EXPECT_EQ(p.get_int(c.key), c.i64) << c.key;
  }
  // The default is used whenever get_u64 gives nothing, which includes a key that is present but
  // negative, not only a missing key.
  EXPECT_EQ(p.get_u64_or("negative", 9), 9u);
  // get gives a null pointer for a missing key, not an error.
  EXPECT_EQ(p.get("absent"), nullptr);
}

}  // namespace
