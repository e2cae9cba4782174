/*
 * Converts between bytes and lowercase hex text, and parses unsigned hex numbers. The decode and
 * parse paths use hex_digit_value and report any bad input as nullopt.
 */
#include "text/hex.hpp"

namespace vumi::text {

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Odd lengths are rejected before the loop, so text[i + 1] is always in range.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "aB", hi is 10 and lo is 11, giving 10 * 16 + 11 = 0xAB.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::uint64_t> parse_hex_number(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = hex_digit_value(c);
    // The check runs before the shift, because a value above UINT64_MAX >> 4 would lose its top
    // digit. Sixteen 'f's reach UINT64_MAX, so a seventeenth digit is refused. Leading zeros are
    // allowed in any number, since they keep the value at 0.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace vumi::text
