/*
 * Serves the debug report. collect_debug_info adds up the sizes of the root's acquisitions and
 * adds the system report and the root's name. debug_info runs that collection as a blocking job
 * and answers 500 when the job throws.
 */
#include "src/web_api/debug_info.hpp"

#include <exception>

#include "src/runtime/runtime.hpp"
#include "src/web_api/config.hpp"
#include "text/utf8.hpp"
#include "system/src/system_info.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace zederid_or::web_api {

namespace store = vumiacq::acquisition;

DebugInfo collect_debug_info(const std::filesystem::path& root) {
  DebugInfo info;
  // The acquisitions /acq/list shows: nothing outside the root through a link.
  for (const store::Acquisition& acquisition : store::root_acquisitions(store::list_entries(root))) {
    // An acquisition whose size is unknown adds 0 instead of failing the whole report.
    info.disk_usage += acquisition.total_size().value_or(0);
  }
  info.system = vumi_system::to_json(vumi_system::collect_system_info());
  // Made valid UTF-8 so that a root name with stray bytes still fits in a JSON text.
  info.working_dir = vumi::text::make_valid_utf8(root.string());
  return info;
}

boost::asio::awaitable<Response> debug_info(const Request&, ServerState state) {
  HandlerFrame frame(kConfigTarget, "debug_info", {{"state", debug_text(state)}});
  // Captures only the root, by value, so the job needs nothing else from the state once it is
  // spawned.
  auto job = [root = state.root] { return collect_debug_info(root); };
  try {
    DebugInfo info = co_await spawn_blocking(*state.blocking, std::move(job));
    co_return json_response(to_json(info));
  } catch (const std::exception&) {
    // Falls through to the error answer: co_await is not allowed in a handler.
  }
  co_return frame.fail(ApiError::Unknown);
}

const openapi::Operation kDebugInfoOperation{
    .tag = "config",
    .operation_id = "debug_info",
    .summary = "Get debug information",
    .description = "Get debug information",
    .responses = {{200, "Successfully retrieved system info", "DebugInfo"}, {500, "Failed to retrieve system info"}},
};

void register_debug_info_route(Router& router) {
  // The handler never looks at the request, so any body sent to this route is dropped and never
  // kept.
  router.add(Method::Get, "/server/debug-info", debug_info, kDebugInfoOperation, BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
