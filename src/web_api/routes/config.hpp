// PUT /server/data-format (set_packager_configuration): tells the package
// worker which board is attached and the stop words that end its event and
// answer packages, and (re)starts the packager with them.
#pragma once

#include <string_view>

namespace zederid_or::web_api {

class Router;

inline constexpr std::string_view kConfigTarget = "zederid_or::web_api::config";

// Adds the route: query DataFormatConfig; 200 null, InvalidArguments (400)
// for stop words that are not hex, ResponseTimeout (408) when the package
// worker does not reply.
void register_config_routes(Router& router);

}  // namespace zederid_or::web_api
