// ASCII-only text helpers: case folding and blank trimming. Bytes outside
// ASCII pass through unchanged, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace vumi::text {

// `text` with 'A'..'Z' turned into 'a'..'z'.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal once 'A'..'Z' are folded to lower case.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Two trims because two grammars differ on what a blank is.
//
// `trim_blanks` removes spaces and horizontal tabs only: HTTP's optional
// whitespace around header values and the blanks of a log filter text. A
// line break there is not padding and must stay to be refused.
std::string_view trim_blanks(std::string_view text) noexcept;

// `trim_whitespace` removes the six ASCII whitespace characters
// (" \t\r\n\v\f"), as Python's int() and float() do with the number texts
// found in pickles.
std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace vumi::text
