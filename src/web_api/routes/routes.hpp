// One registration function per route file. The router set-up calls them in
// this order; each adds its routes to `router` (router.hpp).
#pragma once

namespace zederid_or::web_api {

class Router;

// PUT /server/data-format (set_packager_configuration).
void register_config_routes(Router& router);
// PUT /server/shutdown (shutdown.cpp).
void register_shutdown_route(Router& router);
// The /connection routes.
void register_connection_routes(Router& router);
// PUT and GET /board/raw.
void register_board_routes(Router& router);
// POST/DELETE /acq, GET/PUT /acq/output and the other /acq routes.
void register_acquisition_routes(Router& router);

// Builds the whole router in registration order (routes.cpp).
void register_all_routes(Router& router);

}  // namespace zederid_or::web_api
