// The built-in pages: the debug panel at "/" and "/index.html", the boards
// page at "/boards" and "/boards.html", and the stylesheet both link at
// "/pages.css". Each is one constant text built into the module (web/pages);
// a page's own script reads the server's HTTP API.
#pragma once

namespace zederid_or::web_api {

class Router;

void register_page_routes(Router& router);

}  // namespace zederid_or::web_api
