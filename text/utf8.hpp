// UTF-8: checking, repairing and encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vumi::text {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing past U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every byte that does not start a well-formed sequence
// replaced by U+FFFD (one replacement per such byte); valid text is
// returned as it is.
std::string make_valid_utf8(std::string text);

// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF; larger
// values are the caller's fault). Surrogates are encoded like any other
// value, so a caller that may meet them checks the result with
// is_valid_utf8.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace vumi::text
