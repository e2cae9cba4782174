// Asynchronous listing of the acquisitions under a root (GET /acq/list): the
// store's blocking listing steps (acquisition.hpp) run on the runtime's
// blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/web_api/api_error.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"

namespace zederid_or::web_api {

// The acquisitions directly under `root`, in directory order. The directory
// is read on `pool` (list_entries); then one job per group of
// kListGroupSize entries runs on `pool` (root_acquisitions of names.hpp:
// links followed, no name that breaks the name rule), all started before the
// first is awaited. A root that cannot be read gives an empty list; the first entry
// that cannot be read ends the collection (the entries before it are kept).
// Unknown when the root could not be read for want of descriptors or memory,
// or a group job failed: a list that lacks what is there is never answered.
boost::asio::awaitable<std::expected<std::vector<vumiacq::acquisition::Acquisition>, ApiError>>
list_acquisitions_async(std::filesystem::path root, boost::asio::thread_pool& pool);

}  // namespace zederid_or::web_api
