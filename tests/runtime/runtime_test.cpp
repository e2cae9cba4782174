#include "src/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

namespace {

using zederid_or::Runtime;
using zederid_or::spawn_blocking;
using zederid_or::spawn_blocking_all;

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

TEST(Runtime, AllBlockingJobsRunTogetherAndAnswerInOrder) {
  Runtime rt(2);
  constexpr int kJobs = 200;
  auto fut = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<std::vector<std::optional<std::string>>> {
        std::vector<std::function<std::string()>> jobs;
        for (int i = 0; i < kJobs; ++i) {
          std::string owned(static_cast<std::size_t>(i), 'x');
          jobs.emplace_back([i, owned]() -> std::string {
            if (i % 50 == 7) throw std::runtime_error("boom");
            return owned;
          });
        }
        co_return co_await spawn_blocking_all(rt.blocking_pool(), std::move(jobs));
      },
      boost::asio::use_future);
  auto results = fut.get();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    if (i % 50 == 7) {
      EXPECT_FALSE(results[i]) << i;
    } else {
      ASSERT_TRUE(results[i]) << i;
      EXPECT_EQ(results[i]->size(), static_cast<std::size_t>(i));
    }
  }
}

TEST(Runtime, NoBlockingJobsAnswerAtOnce) {
  Runtime rt(1);
  auto fut = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<std::size_t> {
        auto results = co_await spawn_blocking_all(rt.blocking_pool(), std::vector<std::function<int()>>{});
        co_return results.size();
      },
      boost::asio::use_future);
  EXPECT_EQ(fut.get(), 0u);
}

}  // namespace
