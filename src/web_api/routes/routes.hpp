// The whole router. Each route file declares its registration function in
// its own header, with the contract of every route it adds; its handlers
// stay in the route file (connection.hpp declares its handlers as well, for
// the tests that call them directly). register_all_routes calls the
// registrations in the order below (routes.cpp), the documentation last but
// for the pages, as it describes the routes registered before it.
#pragma once

namespace zederid_or::web_api {

class Router;

// Config, shutdown, debug info, connection, board and acquisition routes,
// then the documentation and the pages.
void register_all_routes(Router& router);

}  // namespace zederid_or::web_api
