#include "src/web_api/docs/documentation.hpp"

#include <string>

#include "src/web_api/docs/embedded_files.hpp"
#include "src/web_api/docs/openapi.hpp"
#include "src/web_api/router.hpp"

namespace zederid_or::web_api {

void register_documentation_routes(Router& router) {
  add_constant_route(router, "/openapi.json", json_response(openapi::build_document(router)));
  add_constant_route(router, "/api", Response{303, {}, {}, {{"location", "/api/"}}});
  // Only the embedded names are served; any other name under /api/ is 404.
  for (const auto& file : swagger_ui_files()) add_file_route(router, "/api/" + std::string(file.name), file);
  add_file_route(router, "/api/", embedded_file(swagger_ui_files(), "index.html"));
}

}  // namespace zederid_or::web_api
