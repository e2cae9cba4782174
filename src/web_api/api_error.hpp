// The error kinds every HTTP handler fails with. A kind alone fixes its
// `error_id` (its position below, part of the wire format), its message and
// its HTTP status; handlers pick the kind, the HTTP layer builds the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zederid_or::web_api {

enum class ApiError : std::uint8_t {
  Unknown = 0,
  InvalidArguments = 1,
  InvalidConnectionType = 2,
  ConnectionConfigFailed = 3,
  NotConnected = 4,
  ConnectFailed = 5,
  DisconnectFailed = 6,
  AcquisitionExists = 7,
  InvalidAcquisitionName = 8,
  NoSuchAcquisition = 9,
  EventIndexOutOfBounds = 10,
  EventReadFailed = 11,
  WorkersNotStarted = 12,
  ResponseTimeout = 13,
};

inline constexpr std::size_t kApiErrorKinds = 14;

// The kind's index, 0 to 13.
std::uint64_t error_id(ApiError error) noexcept;
// The kind's whole text form, e.g. "there is no connection".
std::string_view display_text(ApiError error) noexcept;
// The HTTP status of the kind, e.g. 409 for NotConnected.
std::uint16_t status(ApiError error) noexcept;

// The compact JSON error body {"error_id":N,"message":"..."}.
std::string error_body(ApiError error);

}  // namespace zederid_or::web_api
