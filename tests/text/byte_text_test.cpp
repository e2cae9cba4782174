/*
 * Table-driven checks of debug quoting, hex digits, hex encoding and decoding, hex number parsing
 * and the two byte-list forms.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/byte_list.hpp"
#include "text/debug_quote.hpp"
#include "text/hex.hpp"

namespace vumi::text {
namespace {

using namespace std::literals;
using Bytes = std::vector<std::uint8_t>;

TEST(DebugQuoteTest, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view text, quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"nul\0!"sv, R"("nul\0!")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      // UTF-8 and stray high bytes pass through untouched.
      {"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""},
      {" ~", R"(" ~")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << testing::PrintToString(c.text);
}

TEST(HexTest, DigitValues) {
  for (char c : "0123456789"sv) EXPECT_EQ(hex_digit_value(c), c - '0');
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // The sv literal keeps its NUL; '/', ':', '@' and '`' sit just outside the digit and letter
  // ranges.
  for (char c : "gG/:@`x \0"sv) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(HexTest, EncodeAndDecodeByteStrings) {
  EXPECT_EQ(encode_hex(Bytes{}), "");
  // Lower case, two digits per byte, so 0x0F is "0f".
  EXPECT_EQ(encode_hex(Bytes{0x00, 0xAB, 0x0F, 0xFF}), "00ab0fff");

  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  };
  // Either case decodes; a prefix, blanks, a sign or an odd digit count make the whole text fail.
  const Case cases[] = {
      {"", Bytes{}},
      {"00ab0fff", Bytes{0x00, 0xAB, 0x0F, 0xFF}},
      {"AdFf", Bytes{0xAD, 0xFF}},
      {"abc", std::nullopt},  // odd length
      {"0x00", std::nullopt},
      {"a b ", std::nullopt},
      {"zz", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;
}

TEST(HexTest, NumbersWithinSixtyFourBits) {
  struct Case {
    std::string_view digits;
    std::optional<std::uint64_t> value;
  };
  // "10000000000000000" is 17 digits, one past 64 bits; 22 digits still parse when the extra ones
  // are zeros.
  const Case cases[] = {
      {"0", 0},
      {"fa5A", 0xFA5A},
      {"00000000000000000000ff", 0xFF},  // leading zeros do not count
      {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},  // 2^64
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"0x1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_number(c.digits), c.value) << c.digits;
}

// The two list forms differ only in how one byte is written.
TEST(ByteListTest, DecimalAndUpperHexForms) {
  struct Case {
    Bytes bytes;
    std::string_view decimal, upper_hex;
  };
  // The hex form always pads to two digits, e.g. 1 is "01" and 100 is "64".
  const Case cases[] = {
      {{}, "[]", "[]"},
      {{0}, "[0]", "[00]"},
      {{0xFA, 0x5A}, "[250, 90]", "[FA, 5A]"},
      {{1, 10, 100, 255}, "[1, 10, 100, 255]", "[01, 0A, 64, FF]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decimal_byte_list(c.bytes), c.decimal);
    EXPECT_EQ(upper_hex_byte_list(c.bytes), c.upper_hex);
  }
}

}  // namespace
}  // namespace vumi::text
