/*
 * Registers the built-in pages as constant file routes, with each page under two paths and one
 * stylesheet shared by both.
 */
#include "src/web_api/docs/pages.hpp"

#include "src/web_api/docs/embedded_files.hpp"

namespace zederid_or::web_api {

void register_page_routes(Router& router) {
  // A missing embedded page throws here, before any of the routes is added.
  const EmbeddedFile& debug_panel = embedded_file(page_files(), "debug_panel.html");
  const EmbeddedFile& boards = embedded_file(page_files(), "boards.html");
  add_file_route(router, "/", debug_panel);
  add_file_route(router, "/index.html", debug_panel);
  add_file_route(router, "/boards", boards);
  add_file_route(router, "/boards.html", boards);
  add_file_route(router, "/pages.css", embedded_file(page_files(), "pages.css"));
}

}  // namespace zederid_or::web_api
