/*
 * Formats byte spans as bracketed lists separated by ", ". Each byte is written either as an
 * unpadded decimal number or as two uppercase hex digits.
 */
#include "text/byte_list.hpp"

#include <charconv>

namespace vumi::text {

std::string decimal_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Reserves room for the two brackets plus at most three digits and ", " for each byte.
  out.reserve(2 + bytes.size() * 5);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.append(", ");
    // Three chars hold the largest value, 255, so to_chars always fits.
    char digits[3];
    auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
    out.append(digits, end);
  }
  out.push_back(']');
  return out;
}

std::string upper_hex_byte_list(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 + bytes.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.append(", ");
    // Always two digits, so 0x0A becomes "0A", while the decimal form writes 10 unpadded.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

}  // namespace vumi::text
