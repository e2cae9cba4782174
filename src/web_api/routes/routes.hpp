// The whole router. Each route file declares its registration function in
// its own header, beside its handlers; register_all_routes calls them in
// the order below (routes.cpp), the documentation last but for the pages,
// as it describes the routes registered before it.
#pragma once

namespace zederid_or::web_api {

class Router;

// Config, shutdown, debug info, connection, board and acquisition routes,
// then the documentation and the pages.
void register_all_routes(Router& router);

}  // namespace zederid_or::web_api
