// The OpenAPI 3.0.3 description of the HTTP API (GET /openapi.json),
// assembled from the operation record of every described route
// (operation.hpp) and the component schemas (api_schemas.hpp).
//
// `build_document` places every described operation under its path and
// method; the emitted JSON orders paths by byte order, methods as get, post,
// put, delete, and components by name. Routes registered without a record
// (the pages, the documentation itself) are not in the document.
#pragma once

#include "src/web_api/operation.hpp"

namespace zederid_or::web_api {
class Router;
}

namespace zederid_or::web_api::openapi {

// The JSON of one operation as it stands in the document.
Json operation_json(const Operation& operation);

// The whole document from the operations the router holds, with the
// component schemas of api_schemas.hpp.
Json build_document(const Router& router);

}  // namespace zederid_or::web_api::openapi
