/*
 * Maps each NetworkError to two fixed texts: a lowercase sentence for people and the enumerator's
 * own name for debugging.
 */
#include "src/network/error.hpp"

namespace zederid_or::network {

std::string_view display_text(NetworkError error) noexcept {
  switch (error) {
    case NetworkError::DaemonFailed: return "failed to start the mDNS daemon";
    case NetworkError::BrowseFailed: return "failed to browse for boards";
    case NetworkError::InvalidAddress: return "invalid board address";
    case NetworkError::ResolveFailed: return "failed to resolve host name";
  }
  // Reached only by a value that matches no enumerator; it gets the ResolveFailed text, as
  // debug_text below does.
  return "failed to resolve host name";
}

std::string_view debug_text(NetworkError error) noexcept {
  switch (error) {
    case NetworkError::DaemonFailed: return "DaemonFailed";
    case NetworkError::BrowseFailed: return "BrowseFailed";
    case NetworkError::InvalidAddress: return "InvalidAddress";
    case NetworkError::ResolveFailed: return "ResolveFailed";
  }
  return "ResolveFailed";
}

}  // namespace zederid_or::network
