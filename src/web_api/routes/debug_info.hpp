// GET /server/debug-info: the system report, the disk space taken by the
// acquisitions of the root, and the root itself.
//
// A report costs a walk through every file of every acquisition plus the
// system report's 200 ms CPU window. Requests that arrive while a report of
// the same server is being built wait for it and answer with its result;
// the next request after it has ended starts a fresh one. A report holds
// one blocking-pool thread at a time (for the walk and the first CPU
// sample, then for the second sample and the rest) and none while the
// window runs. It is built by a task of its own, so a client that goes away
// does not end it for the others.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "vumiacq/src/acquisition/error.hpp"

namespace zederid_or::web_api {

class Router;

// The sum of the sizes of every acquisition that /acq/list shows under
// `root` (one reached through a link counts its target's files, wherever
// they lie); blocking. An unreadable root gives 0, an acquisition whose size
// cannot be read adds 0; but a root or size that could not be read for want
// of descriptors or memory is the error, not a smaller sum.
std::expected<std::uint64_t, vumiacq::acquisition::AcquisitionError> acquisitions_disk_usage(
    const std::filesystem::path& root);

// Adds the route: 200 DebugInfo; Unknown (500) when the report could not be
// built (the disk usage or a system figure could not be read for want of
// descriptors or memory, say). The report holds only its own fields (no
// environment, command line or user names).
void register_debug_info_route(Router& router);

}  // namespace zederid_or::web_api
