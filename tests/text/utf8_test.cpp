/*
 * Checks UTF-8 validation, repair with U+FFFD and code point encoding against byte-level cases,
 * and that every repaired or appended text validates.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vumi::text {
namespace {

using namespace std::literals;

TEST(Utf8Test, ValidityAndRepair) {
  constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string_view name;
    std::string text;
    bool valid;
    // Read only when valid is false; a valid text must come back from repair unchanged.
    std::string repaired;  // make_valid_utf8 of an invalid text
  };
  // "a\0b"s uses the s suffix so the NUL and the 'b' stay in the string; each invalid case
  // replaces every byte of the bad sequence with R.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii with NUL", "a\0b"s, true, ""},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, ""},
      {"last code point", "\xF4\x8F\xBF\xBF", true, ""},
      {"lone continuation", "a\x80z", false, "a"s + std::string(R) + "z"},
      {"overlong two bytes", "\xC0\xAF", false, std::string(R) + std::string(R)},
      {"overlong three bytes", "\xE0\x80\xAF", false, std::string(R) + std::string(R) + std::string(R)},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false,
       std::string(R) + std::string(R) + std::string(R) + std::string(R)},
      {"surrogate", "\xED\xA0\x80", false, std::string(R) + std::string(R) + std::string(R)},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false,
       std::string(R) + std::string(R) + std::string(R) + std::string(R)},
      {"F5 lead byte", "\xF5\x80\x80\x80", false,
       std::string(R) + std::string(R) + std::string(R) + std::string(R)},
      // One replacement per byte that starts no sequence, then the rest kept.
      {"truncated at the end", "ok\xE2\x82", false, "ok"s + std::string(R) + std::string(R)},
      {"truncated before ASCII", "\xE2\x82!", false, std::string(R) + std::string(R) + "!"},
      {"latin-1 byte", "caf\xE9", false, "caf"s + std::string(R)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
    EXPECT_EQ(make_valid_utf8(c.text), c.valid ? c.text : c.repaired) << c.name;
    // Repair must always produce valid text, whatever the input.
    EXPECT_TRUE(is_valid_utf8(make_valid_utf8(c.text))) << c.name;
  }
}

TEST(Utf8Test, AppendEncodesEachLengthAtItsBounds) {
  struct Case {
    std::uint32_t code_point;
    std::string_view bytes;
  };
  // Each pair gives the smallest and largest code point of one encoded length: 1, 2, 3 and 4
  // bytes.
  const Case cases[] = {
      {0x00, "\0"sv},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The leading "x" checks that appending keeps what is already in the string.
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x"s + std::string(c.bytes)) << std::hex << c.code_point;
    EXPECT_TRUE(is_valid_utf8(out));
  }
  // A surrogate is encoded as asked; the result is not valid UTF-8, which
  // is how the JSON reader finds lone surrogates.
  std::string out;
  // 0xD800 gives the same three bytes as the "surrogate" case, which is invalid.
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xED\xA0\x80");
  EXPECT_FALSE(is_valid_utf8(out));
}

}  // namespace
}  // namespace vumi::text
