/*
 * Looks up each ApiError kind in a table indexed by the enum's numeric value to get its message
 * and HTTP status, and serializes a kind into a JSON error body.
 */
#include "src/web_api/api_error.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace zederid_or::web_api {
namespace {

struct Kind {
  std::string_view message;
  std::uint16_t status;
};

// Rows must stay in enum order because a kind's position is its error_id: NotConnected (4) reads
// row 4, "there is no connection" with 409.
constexpr std::array<Kind, kApiErrorKinds> kKinds{{
    {"unknown error occurred", 500},
    {"invalid arguments", 400},
    {"invalid connection type", 409},
    {"failed to configure connection", 500},
    {"there is no connection", 409},
    {"failed to open a connection", 400},
    {"failed to disconnect", 500},
    {"already exists", 400},
    {"acquisition name is invalid", 400},
    {"no acquisition with the given name", 400},
    {"event index out of bounds", 400},
    {"event could not be read", 500},
    {"workers were not started", 412},
    {"timed out while waiting for a response", 408},
}};

// An index past the table falls back to row 0, the unknown kind with status 500.
const Kind& kind(ApiError error) noexcept {
  auto index = static_cast<std::size_t>(error);
  return kKinds[index < kKinds.size() ? index : 0];
}

}  // namespace

std::uint64_t error_id(ApiError error) noexcept { return static_cast<std::uint64_t>(error); }

std::string_view display_text(ApiError error) noexcept { return kind(error).message; }

std::uint16_t status(ApiError error) noexcept { return kind(error).status; }

std::string error_body(ApiError error) {
  // ordered_json keeps error_id ahead of message in the dumped text.
  nlohmann::ordered_json body;
  body["error_id"] = error_id(error);
  body["message"] = std::string(display_text(error));
  return body.dump();
}

}  // namespace zederid_or::web_api
