// Running coroutines to completion from a test body, and bounded waits on
// conditions: for the worker, data-worker and link tests alike.
#pragma once

#include "src/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace zederid_or::workers::testing {

// Runs `coroutine` on the runtime and waits for its result.
template <class Awaitable>
auto run_on(Runtime& rt, Awaitable coroutine) {
  return boost::asio::co_spawn(rt.executor(), std::move(coroutine), boost::asio::use_future).get();
}

// Polls `condition` until it holds or `limit` passes (no fixed sleeps in
// the tests: this is the only wait, and it ends as soon as it can, so the
// limit can be generous for a loaded machine).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace zederid_or::workers::testing
