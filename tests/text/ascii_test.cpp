#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace vumi::text {
namespace {

using namespace std::literals;

TEST(AsciiTest, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Application/JSON; Charset=UTF-8"), "application/json; charset=utf-8");
  // Bytes past ASCII (here "É" in UTF-8 and a Latin-1 'Ä') are kept.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC4"), "\xC3\x89t\xC4");
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");  // neighbours of the letter ranges

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {Case{"TRUE", "true", true}, Case{"Off", "oFF", true}, Case{"", "", true},
                        Case{"on", "one", false}, Case{"@", "`", false}, Case{"[", "{", false},
                        Case{"\xC4", "\xE4", false}}) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

// The two trims differ on line breaks and the other ASCII whitespace.
TEST(AsciiTest, TrimsKeepTheirOwnBlankSets) {
  struct Case {
    std::string_view text, blanks, whitespace;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"\t a b \t", "a b", "a b"},
      {"\r\n42\n", "\r\n42\n", "42"},
      {"\v\f 7 \f", "\v\f 7 \f", "7"},
      {" \n x", "\n x", "x"},
      {"x\0 "sv, "x\0"sv, "x\0"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_blanks(c.text), c.blanks) << testing::PrintToString(c.text);
    EXPECT_EQ(trim_whitespace(c.text), c.whitespace) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vumi::text
