// The debug text form of a string, used in log lines and debug forms.
#pragma once

#include <string>
#include <string_view>

namespace vumi::text {

// `text` in double quotes with \" \\ \n \r \t \0 escapes and \u{..}
// (lowercase hex, no leading zeros) for the other control characters and
// DEL: "a\"b\n" or "\u{1b}". Other bytes, UTF-8 or not, are kept as they are.
std::string debug_quote(std::string_view text);

}  // namespace vumi::text
