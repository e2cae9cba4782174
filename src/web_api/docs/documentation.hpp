// The API's own documentation: GET /openapi.json (the OpenAPI document of
// every described route, openapi.hpp) and the Swagger UI page under /api.
#pragma once

namespace zederid_or::web_api {

class Router;

// Builds the document from the routes `router` holds now, so it is called
// after every API route is registered; the document never changes after.
void register_documentation_routes(Router& router);

}  // namespace zederid_or::web_api
