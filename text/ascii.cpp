/*
 * ASCII-only case folding and trimming. fold lowers only 'A'..'Z'; ascii_lower and iequals apply
 * it character by character, and the two public trims call one helper with different character
 * sets.
 */
#include "text/ascii.hpp"

#include <algorithm>

namespace vumi::text {
namespace {

// Every other char is unchanged, including bytes 0x80 and above, which may be negative as char.
constexpr char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_any(std::string_view text, std::string_view set) noexcept {
  const auto first = text.find_first_not_of(set);
  // Empty text, or text made only of set characters, gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  // For " ab " with set " ", first is 1 and last is 2, so substr(1, 2) gives "ab".
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = fold(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first, so std::equal's three-iterator form never reads past the end of
  // b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::string_view trim_blanks(std::string_view text) noexcept { return trim_any(text, " \t"); }

std::string_view trim_whitespace(std::string_view text) noexcept { return trim_any(text, " \t\r\n\v\f"); }

}  // namespace vumi::text
