// The failures of every board-link operation (UDP, serial, D2XX, D3XX).
#pragma once

#include <string_view>

namespace zederid_or::connection {

enum class ConnectionError {
  ConnectFailed,    // "failed to connect"
  Disconnected,     // "cannot communicate because the connection was dropped"
  ConfigureFailed,  // "failed to configure connection"
  Timeout,          // "operation took too long" (every failed device write)
  ListFailed,       // "failed to list devices"
  Other,            // "some other error"
};

// The fixed display text.
std::string_view display_text(ConnectionError error) noexcept;
// The variant name, e.g. "ConnectFailed".
std::string_view debug_text(ConnectionError error) noexcept;

}  // namespace zederid_or::connection
