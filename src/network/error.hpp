// Failures of the board-network helpers: the mDNS scan and the board-address
// resolution.
#pragma once

#include <string_view>

namespace zederid_or::network {

enum class NetworkError {
  DaemonFailed,    // "failed to start the mDNS daemon"
  BrowseFailed,    // "failed to browse for boards"
  InvalidAddress,  // "invalid board address"
  ResolveFailed,   // "failed to resolve host name"
};

std::string_view display_text(NetworkError error) noexcept;
std::string_view debug_text(NetworkError error) noexcept;

}  // namespace zederid_or::network
