#include "src/web_api/routes/acquisition_listing.hpp"

#include <functional>

#include "src/runtime/runtime.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace zederid_or::web_api {
namespace {

namespace store = vumiacq::acquisition;

}  // namespace

boost::asio::awaitable<std::expected<std::vector<store::Acquisition>, ApiError>> list_acquisitions_async(
    std::filesystem::path root, boost::asio::thread_pool& pool) {
  auto paths =
      // Captured by reference: `root` lives in this frame across the wait,
      // and spawn_blocking must not own (and destroy) anything non-trivial.
      co_await spawn_blocking(pool, [&root] { return store::list_entries(root); });
  if (!paths) co_return std::unexpected(ApiError::Unknown);

  auto groups = store::group_paths(std::move(*paths));
  if (groups.empty()) co_return std::vector<store::Acquisition>{};

  // One job a group; the results are joined in group order.
  using Job = std::function<std::vector<store::Acquisition>()>;
  std::vector<Job> jobs;
  jobs.reserve(groups.size());
  for (auto& group : groups) jobs.emplace_back([group = std::move(group)] { return store::root_acquisitions(group); });
  auto results = co_await spawn_blocking_all(pool, std::move(jobs));

  std::vector<store::Acquisition> out;
  for (auto& r : results) {
    if (!r) co_return std::unexpected(ApiError::Unknown);
    for (auto& a : *r) out.push_back(std::move(a));
  }
  co_return out;
}

}  // namespace zederid_or::web_api
