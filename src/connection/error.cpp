/*
 * Gives each ConnectionError its fixed display text and its variant name, one switch per mapping.
 */
#include "src/connection/error.hpp"

namespace zederid_or::connection {

std::string_view display_text(ConnectionError error) noexcept {
  switch (error) {
    case ConnectionError::ConnectFailed: return "failed to connect";
    case ConnectionError::Disconnected: return "cannot communicate because the connection was dropped";
    case ConnectionError::ConfigureFailed: return "failed to configure connection";
    case ConnectionError::Timeout: return "operation took too long";
    case ConnectionError::ListFailed: return "failed to list devices";
    case ConnectionError::Other: return "some other error";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer.
  return "some other error";
}

std::string_view debug_text(ConnectionError error) noexcept {
  switch (error) {
    case ConnectionError::ConnectFailed: return "ConnectFailed";
    case ConnectionError::Disconnected: return "Disconnected";
    case ConnectionError::ConfigureFailed: return "ConfigureFailed";
    case ConnectionError::Timeout: return "Timeout";
    case ConnectionError::ListFailed: return "ListFailed";
    case ConnectionError::Other: return "Other";
  }
  // Same fallback for out-of-range values as display_text, so the result is never empty.
  return "Other";
}

}  // namespace zederid_or::connection
