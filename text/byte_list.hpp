// Byte strings as bracketed lists, the form log lines show them in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vumi::text {

// Two forms because the log lines that carry them already differ: stop
// words and answers are shown as decimal numbers, commands sent to the
// board as two uppercase hex digits each.

// "[250, 90]"; "[]" for no bytes.
std::string decimal_byte_list(std::span<const std::uint8_t> bytes);

// "[FA, 5A]"; "[]" for no bytes.
std::string upper_hex_byte_list(std::span<const std::uint8_t> bytes);

}  // namespace vumi::text
