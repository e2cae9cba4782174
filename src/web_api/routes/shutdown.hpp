// PUT /server/shutdown: stops the connection, package and storage workers;
// the HTTP server goes on serving.
#pragma once

namespace zederid_or::web_api {
class Router;
void register_shutdown_route(Router& router);
}  // namespace zederid_or::web_api
