// The state every HTTP handler gets its own copy of. Copies share the
// workers: all copies reach the same worker handles.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace zederid_or::workers {
class Workers;  // src/workers/worker_set.hpp
}

namespace zederid_or::web_api {

struct ServerState {
  // The acquisition root: canonical when it could be made so, else as given.
  std::filesystem::path root;
  std::shared_ptr<workers::Workers> workers;
  // The runtime's blocking pool: handlers run their file work there, never on
  // the I/O threads. The runtime outlives every handler.
  boost::asio::thread_pool* blocking = nullptr;

  // Builds the workers for `root` (Workers::new) and keeps the path.
  static ServerState create(std::filesystem::path root, boost::asio::thread_pool& blocking);
};

// "ServerState { root: \"/data\", workers: Workers { .. } }": the `state`
// field of handler spans.
std::string debug_text(const ServerState& state);

}  // namespace zederid_or::web_api
