// Text helpers shared by the readers, the models and the log forms.
#pragma once

#include <string>
#include <string_view>

#include "vumiacq/src/acquisition/error.hpp"

namespace zederid_or::web_api {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string make_valid_utf8(std::string text);
bool is_valid_utf8(std::string_view text) noexcept;

// The debug text form of a string: in double quotes, with backslash escapes
// for quotes, backslashes and control characters ("a\"b\n").
using vumiacq::acquisition::debug_quote;

}  // namespace zederid_or::web_api
