// PUT /server/data-format (set_packager_configuration): tells the package
// worker which board is attached and the stop words that end its event and
// answer packages, and (re)starts the packager with them.
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "src/workers/packager/config.hpp"

namespace zederid_or::web_api {

inline constexpr std::string_view kConfigTarget = "zederid_or::web_api::config";

// Why the stop words could not be decoded (no caller shows it).
enum class StopWordError { InvalidEvents, InvalidAnswers };

// Decodes `events`, then `answers` (hex, even length, empty allowed); the
// model is copied unchanged.
std::expected<workers::packager::PackagerConfig, StopWordError> decode_stop_words(
    const DataFormatConfig& payload);

// Query DataFormatConfig: 200 null, InvalidArguments (400) for stop words
// that are not hex, ResponseTimeout (408) when the package worker does not
// reply.
boost::asio::awaitable<Response> set_packager_configuration(const Request& request, ServerState state);

void register_config_routes(Router& router);

}  // namespace zederid_or::web_api
