#include "src/web_api/docs/pages.hpp"

#include <string>
#include <string_view>

#include "src/web_api/docs/embedded_files.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {
namespace {

boost::asio::awaitable<Response> page(std::string_view name) {
  co_return Response{200, "text/html; charset=utf-8", std::string(find_file(page_files(), name)->bytes), {}};
}

boost::asio::awaitable<Response> debug_panel(const Request&, ServerState) { return page("debug_panel.html"); }
boost::asio::awaitable<Response> boards_page(const Request&, ServerState) { return page("boards.html"); }

}  // namespace

void register_page_routes(Router& router) {
  router.add(Method::Get, "/", debug_panel, BodyPolicy::discarded());
  router.add(Method::Get, "/index.html", debug_panel, BodyPolicy::discarded());
  router.add(Method::Get, "/boards", boards_page, BodyPolicy::discarded());
  router.add(Method::Get, "/boards.html", boards_page, BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
