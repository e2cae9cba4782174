// What every board-link operation logs besides its own messages (serial,
// D2XX and D3XX links and the device listing, target
// "zederid_or::connection"): each runs in its INFO span, and a failure is
// one ERROR event in that span with the single field `error`, the error's
// display text, and no message.
#pragma once

#include "src/connection/error.hpp"
#include "logging/src/log.hpp"

#include <expected>
#include <source_location>
#include <string_view>

namespace zederid_or::connection {

inline constexpr std::string_view kLinkTarget = "zederid_or::connection";

// The ERROR event of `error` in `span`; `where` is the caller's line, so the
// record names the link that failed.
void log_failure(const vlog::Span& span, ConnectionError error,
                 std::source_location where = std::source_location::current());

// log_failure, then `error` as the operation's failed result.
std::unexpected<ConnectionError> failed(const vlog::Span& span, ConnectionError error,
                                        std::source_location where = std::source_location::current());

}  // namespace zederid_or::connection
