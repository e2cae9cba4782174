/*
 * Registers PUT /server/shutdown, whose handler logs the request in a handler span, awaits the
 * stopping of the workers and answers with an empty body.
 */
#include "src/web_api/routes/shutdown.hpp"

#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "src/workers/worker_set.hpp"

namespace zederid_or::web_api {
namespace {

constexpr std::string_view kTarget = "zederid_or::web_api::config";

const openapi::Operation kShutdownOperation{
    .tag = "config",
    .operation_id = "shutdown",
    .description = "Shut down the server.",
    // OpenAPI 3.0 requires at least one response.
    .responses = {{200, "Workers stopped"}},
};

boost::asio::awaitable<Response> shutdown(const Request&, ServerState state) {
  HandlerFrame frame(kTarget, kShutdownOperation, {{"state", debug_text(state)}});
  vlog::emit(vlog::Level::Info, kTarget, frame.span(), "Shutting down server...");
  // The response goes out only once the workers' stop completes.
  co_await state.workers->stop();
  co_return empty_response();
}

}  // namespace

void register_shutdown_route(Router& router) {
  // The request body is discarded, as the handler reads nothing from it.
  router.add(Method::Put, "/server/shutdown", shutdown, kShutdownOperation, BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
