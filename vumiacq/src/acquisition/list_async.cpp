#include "vumiacq/src/acquisition/list_async.hpp"

#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/runtime/runtime.hpp"

namespace vumiacq::acquisition {

std::vector<std::vector<std::filesystem::path>> group_paths(std::vector<std::filesystem::path> paths) {
  std::vector<std::vector<std::filesystem::path>> groups;
  for (std::size_t i = 0; i < paths.size(); i += LIST_GROUP_SIZE) {
    std::size_t end = std::min(paths.size(), i + LIST_GROUP_SIZE);
    groups.emplace_back(std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return groups;
}

namespace {

using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// Entry paths of `root` in directory order, up to the first unreadable entry.
std::vector<std::filesystem::path> read_entries(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return paths;
  for (std::filesystem::directory_iterator end; it != end;) {
    paths.push_back(it->path());
    it.increment(ec);
    if (ec) break;
  }
  return paths;
}

}  // namespace

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(
    std::filesystem::path root, boost::asio::thread_pool& pool) {
  std::vector<std::filesystem::path> paths =
      // Captured by reference: `root` lives in this frame across the wait,
      // and spawn_blocking must not own (and destroy) anything non-trivial.
      co_await zederid_or::spawn_blocking(pool, [&root] { return read_entries(root); });

  auto groups = group_paths(std::move(paths));
  if (groups.empty()) co_return std::vector<Acquisition>{};

  // Every job reports its slot on the channel when done; all jobs start
  // before the first is awaited, and results are joined in group order.
  struct State {
    std::vector<std::vector<Acquisition>> results;
    Channel done;
    State(boost::asio::any_io_executor ex, std::size_t n) : results(n), done(ex, n) {}
  };
  auto state = std::make_shared<State>(co_await boost::asio::this_coro::executor, groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    boost::asio::post(pool, [state, i, group = std::move(groups[i])] {
      try {
        state->results[i] = check_group_task(group);
      } catch (...) {
        // A failed group contributes nothing.
      }
      state->done.try_send(boost::system::error_code{}, i);
    });
  }
  for (std::size_t received = 0; received < state->results.size(); ++received)
    co_await state->done.async_receive(boost::asio::use_awaitable);

  std::vector<Acquisition> out;
  for (auto& r : state->results)
    for (auto& a : r) out.push_back(std::move(a));
  co_return out;
}

}  // namespace vumiacq::acquisition
