#include "src/web_api/docs/documentation.hpp"

#include <memory>
#include <string>

#include "src/web_api/docs/embedded_files.hpp"
#include "src/web_api/docs/openapi.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {
namespace {

// The answer lives in the coroutine's own frame, not in the closure.
boost::asio::awaitable<Response> answer_with(std::shared_ptr<const Response> response) { co_return *response; }

Handler constant(Response response) {
  auto shared = std::make_shared<const Response>(std::move(response));
  return [shared](const Request&, ServerState) { return answer_with(shared); };
}

Response file_response(const EmbeddedFile& file) {
  return Response{200, std::string(content_type_for(file.name)), std::string(file.bytes), {}};
}

}  // namespace

void register_documentation_routes(Router& router) {
  router.add(Method::Get, "/openapi.json", constant(json_response(openapi::build_document(router))),
             BodyPolicy::discarded());
  router.add(Method::Get, "/api", constant(Response{303, {}, {}, {{"location", "/api/"}}}), BodyPolicy::discarded());
  // Only the embedded names are served; any other name under /api/ is 404.
  for (const auto& file : swagger_ui_files()) {
    router.add(Method::Get, "/api/" + std::string(file.name), constant(file_response(file)), BodyPolicy::discarded());
  }
  router.add(Method::Get, "/api/", constant(file_response(*find_file(swagger_ui_files(), "index.html"))),
             BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
