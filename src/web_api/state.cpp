/*
 * Builds the state shared by HTTP handlers and renders it for handler spans.
 */
#include "src/web_api/state.hpp"

#include "text/debug_quote.hpp"
#include "text/utf8.hpp"
#include "src/workers/worker_set.hpp"

namespace zederid_or::web_api {

ServerState ServerState::create(std::filesystem::path root, boost::asio::thread_pool& blocking) {
  ServerState state;
  state.blocking = &blocking;
  // Uses `root` before the next line moves it; swapping them would hand the workers a moved-from
  // path.
  state.workers = std::make_shared<workers::Workers>(workers::Workers::create(root, &blocking));
  state.root = std::move(root);
  return state;
}

std::string debug_text(const ServerState& state) {
  return "ServerState { root: " + vumi::text::debug_quote(vumi::text::make_valid_utf8(state.root.string())) +
         ", workers: Workers { .. } }";
}

}  // namespace zederid_or::web_api
