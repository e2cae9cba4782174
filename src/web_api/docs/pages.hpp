// The built-in pages: the debug panel at "/" and "/index.html", the boards
// page at "/boards" and "/boards.html". Each is one constant HTML text built
// into the module; its own script reads the server's HTTP API.
#pragma once

namespace zederid_or::web_api {

class Router;

void register_page_routes(Router& router);

}  // namespace zederid_or::web_api
