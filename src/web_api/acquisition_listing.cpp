#include "src/web_api/acquisition_listing.hpp"

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/runtime/runtime.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace zederid_or::web_api {
namespace {

namespace store = vumiacq::acquisition;

using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

}  // namespace

boost::asio::awaitable<std::vector<store::Acquisition>> list_acquisitions_async(
    std::filesystem::path root, boost::asio::thread_pool& pool) {
  std::vector<std::filesystem::path> paths =
      // Captured by reference: `root` lives in this frame across the wait,
      // and spawn_blocking must not own (and destroy) anything non-trivial.
      co_await spawn_blocking(pool, [&root] { return store::list_entries(root); });

  auto groups = store::group_paths(std::move(paths));
  if (groups.empty()) co_return std::vector<store::Acquisition>{};

  // Every job reports its slot on the channel when done; all jobs start
  // before the first is awaited, and results are joined in group order.
  struct State {
    std::vector<std::vector<store::Acquisition>> results;
    Channel done;
    State(boost::asio::any_io_executor ex, std::size_t n) : results(n), done(ex, n) {}
  };
  auto state = std::make_shared<State>(co_await boost::asio::this_coro::executor, groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    boost::asio::post(pool, [state, i, group = std::move(groups[i])] {
      try {
        state->results[i] = store::root_acquisitions(group);
      } catch (...) {
        // A failed group contributes nothing.
      }
      state->done.try_send(boost::system::error_code{}, i);
    });
  }
  for (std::size_t received = 0; received < state->results.size(); ++received)
    co_await state->done.async_receive(boost::asio::use_awaitable);

  std::vector<store::Acquisition> out;
  for (auto& r : state->results)
    for (auto& a : r) out.push_back(std::move(a));
  co_return out;
}

}  // namespace zederid_or::web_api
