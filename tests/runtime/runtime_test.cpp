#include "src/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

namespace {

using zederid_or::Runtime;
using zederid_or::spawn_blocking;

TEST(Runtime, BlockingJobRunsOffTheRuntimeThreadsAndReturnsItsValue) {
  Runtime rt(2);
  auto fut = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<bool> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await spawn_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
        co_return caller != worker;
      },
      boost::asio::use_future);
  EXPECT_TRUE(fut.get());
}

TEST(Runtime, BlockingJobExceptionReachesTheAwaiter) {
  Runtime rt(1);
  auto fut = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<int> {
        co_return co_await spawn_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("boom"); });
      },
      boost::asio::use_future);
  EXPECT_THROW(fut.get(), std::runtime_error);
}

TEST(Runtime, BlockingJobOwningStateIsDestroyedOnce) {
  Runtime rt(2);
  auto fut = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<std::size_t> {
        std::string owned(100, 'x');
        auto count = [owned] { return owned.size(); };
        auto n = co_await spawn_blocking(rt.blocking_pool(), std::move(count));
        std::vector<int> more(10, 1);
        auto grow = [more]() mutable { more.push_back(2); };
        co_await spawn_blocking(rt.blocking_pool(), grow);
        co_return n;
      },
      boost::asio::use_future);
  EXPECT_EQ(fut.get(), 100u);
}

}  // namespace
