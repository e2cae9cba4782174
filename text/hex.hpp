// Hexadecimal digits and byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumi::text {

// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for anything else.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lowercase digits per byte, no separators: "00ab0f".
std::string encode_hex(std::span<const std::uint8_t> bytes);

// The bytes of two digits each (either case); nullopt for an odd length or
// a character that is not a hex digit. "" gives no bytes.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// A number of one or more hex digits (either case), no sign, no prefix;
// nullopt for anything else or a value past 64 bits.
std::optional<std::uint64_t> parse_hex_number(std::string_view digits) noexcept;

}  // namespace vumi::text
