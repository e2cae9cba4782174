// GET /server/debug-info: the system report, the disk space taken by the
// acquisitions of the root, and the root itself.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {

// Blocks for the system report's CPU sampling window (200 ms) and walks every
// acquisition of `root`: run it on a blocking thread. Never fails: an
// unreadable root gives disk_usage 0, an acquisition whose size cannot be
// read adds 0. The report holds only its own fields (no environment, command
// line or user names).
DebugInfo collect_debug_info(const std::filesystem::path& root);

// 200 DebugInfo; Unknown (500) when the collection fails on its blocking
// thread.
boost::asio::awaitable<Response> debug_info(const Request& request, ServerState state);

void register_debug_info_route(Router& router);

}  // namespace zederid_or::web_api
