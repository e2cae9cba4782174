/*
 * Fills one router with every web API route by calling each route file's registration in turn.
 */
#include "src/web_api/routes/routes.hpp"

#include "src/web_api/docs/documentation.hpp"
#include "src/web_api/docs/pages.hpp"
#include "src/web_api/routes/acquisition.hpp"
#include "src/web_api/routes/board.hpp"
#include "src/web_api/routes/config.hpp"
#include "src/web_api/routes/connection.hpp"
#include "src/web_api/routes/debug_info.hpp"
#include "src/web_api/routes/shutdown.hpp"

namespace zederid_or::web_api {

void register_all_routes(Router& router) {
  // Config, connection, board and acquisition have weak empty defaults, so a build lacking their
  // route file still links and adds none of their routes.
  register_config_routes(router);
  register_shutdown_route(router);
  register_debug_info_route(router);
  register_connection_routes(router);
  register_board_routes(router);
  register_acquisition_routes(router);
  register_documentation_routes(router);
  register_page_routes(router);
}

}  // namespace zederid_or::web_api
