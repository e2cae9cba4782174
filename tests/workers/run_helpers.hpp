// Running coroutines to completion from a test body.
#pragma once

#include "src/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace zederid_or::workers::testing {

template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future).get();
}

// Polls `condition` until it holds or `limit` passes (no fixed sleeps in
// the tests: this is the only wait, and it ends as soon as it can).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace zederid_or::workers::testing
