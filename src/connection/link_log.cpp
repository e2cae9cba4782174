/*
 * Turns a link failure into one ERROR event with an empty message and the field `error`, then into
 * the operation's unexpected result.
 */
#include "src/connection/link_log.hpp"

#include <string>

namespace zederid_or::connection {

void log_failure(const vlog::Span& span, ConnectionError error, std::source_location where) {
  vlog::emit(vlog::Level::Error, kLinkTarget, span, "", {{"error", std::string(display_text(error))}}, where);
}

std::unexpected<ConnectionError> failed(const vlog::Span& span, ConnectionError error, std::source_location where) {
  log_failure(span, error, where);
  return std::unexpected(error);
}

}  // namespace zederid_or::connection
