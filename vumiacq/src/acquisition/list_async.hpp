// Asynchronous listing of the acquisitions under a root (GET /acq/list).
//
// Separate from acquisition.hpp (and its own target, vumiacq_store_async) to keep
// Asio out of the store's users that do not need it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vumiacq/src/acquisition/acquisition.hpp"

namespace vumiacq::acquisition {

inline constexpr std::size_t LIST_GROUP_SIZE = 20;

// Cuts `paths` into consecutive groups of LIST_GROUP_SIZE (the last one
// shorter), in order.
std::vector<std::vector<std::filesystem::path>> group_paths(std::vector<std::filesystem::path> paths);

// The acquisitions directly under `root`, in directory order. The directory
// is read on `pool`; then one check_group_task per group of 20 entries runs
// on `pool`, all started before the first is awaited. A root that cannot be
// read gives an empty list; the first entry that cannot be read ends the
// collection (the entries before it are kept). A group job that fails
// contributes nothing.
boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(
    std::filesystem::path root, boost::asio::thread_pool& pool);

}  // namespace vumiacq::acquisition
