/*
 * Checks how model names select a parser, and that every error kind has a fixed text. Each of the
 * fourteen names must yield the same kind from `parser_for_model` and from a constructed
 * `EventParser`. Names that differ only in case, spacing, suffix or an embedded NUL must give no
 * kind. Parsing with such a name must end in `UnsupportedModel`, whether bytes are given or not.
 */
#include <gtest/gtest.h>

#include "tests/parsing/encoders.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {
namespace {

TEST(ModelTable, FourteenNamesChooseTheirParser) {
  const std::vector<std::pair<std::string, ParserKind>> table = {
      {"sorrik", ParserKind::Sorrikv1},
      {"mora-c10-8", ParserKind::Sorrikv1},
      {"pexa16", ParserKind::Pexa16},
      {"brisav2", ParserKind::Brisav2},
      {"quelixv3", ParserKind::Quelixv3},
      {"quelixv3s", ParserKind::Quelixv3s},
      {"lorim96", ParserKind::Lorim96},
      {"tolvanev3", ParserKind::Tolvanev3},
      {"brisel_brisa", ParserKind::Brisel},
      {"brisel_quelix", ParserKind::Brisel},
      {"vindelv2_eval", ParserKind::Vindelv1},
      {"vindelv1_evalr2", ParserKind::Vindelv1},
      {"vindelv2_evalr1", ParserKind::Vindelv1},
      {"vindelv2_evalr2", ParserKind::Vindelv1},
  };
  for (const auto& [name, kind] : table) {
    EXPECT_EQ(parser_for_model(name), kind) << name;
    // The sizes 1, 1, 1 are enough here, because only `kind()` is compared.
    EXPECT_EQ(EventParser(testing::make_params(name, 1, 1, 1)).kind(), kind) << name;
  }
}

TEST(ModelTable, OtherNamesAreUnsupportedWhateverTheBytes) {
  const testing::Bytes bytes(74, 0);
  // The last name keeps its NUL, so its length is 7. A comparison that stopped at the NUL would
  // see "pexa16".
  for (const std::string& name : std::vector<std::string>{
           "", "Sorrik", "LORIM96", "lorim96 ", " pexa16", "vindelv1_eval", "vindelv2_evalr3",
           "torvex", "brisel", std::string("pexa16\0", 7)}) {
    EXPECT_EQ(parser_for_model(name), std::nullopt) << name;
    // The 74 zero bytes are the same for every name, so the error kind can only come from the
    // name.
    auto r = parse_event(testing::make_params(name, 4, 4, 4), bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), ParseErrorKind::UnsupportedModel);
    // Also with no bytes at all: the model is checked first.
    auto empty =
        EventParser(testing::make_params(name, 4, 4, 4)).parse(std::span<const std::uint8_t>{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), ParseErrorKind::UnsupportedModel);
  }
}

TEST(ParseErrorKind, FixedTexts) {
  const std::vector<std::pair<ParseErrorKind, std::string_view>> table = {
      {ParseErrorKind::InvalidParameters, "provided parameters are invalid"},
      {ParseErrorKind::UnexpectedLength, "unexpected length of data"},
      {ParseErrorKind::InvalidChannel, "invalid channel number"},
      {ParseErrorKind::InvalidWindow, "invalid window label"},
      {ParseErrorKind::MissingData, "required data missing when parsing"},
      {ParseErrorKind::EmptyPackage, "Encountered an empty Package which can't be parsed"},
      {ParseErrorKind::UnsupportedModel, "data is from an unsupported board model"},
      {ParseErrorKind::Unknown, "unknown"},
  };
  // Each text is compared exactly, including its capitalisation.
  for (const auto& [kind, text] : table) EXPECT_EQ(error_text(kind), text);
}

}  // namespace
}  // namespace vumiacq::parsing
