/*
 * Tests a runtime that runs coroutines on executors, hands blocking jobs to a separate pool, and
 * owns a set of connection contexts. Each job test spawns a coroutine on `rt.executor()` and waits
 * for its result through a `std::future`. The jobs test return values, exceptions, ownership of
 * captured state, ordered results from a batch with failures, and an empty batch. The context
 * tests check that `next()` cycles through contexts that each run on one thread. They also check
 * that destroying the runtime copes with suspended tasks that hold timers bound to other contexts.
 */
#include "src/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>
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
        // The caller's thread id is taken before the `co_await` and compared with the id the job
        // reports from its own thread.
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
        // The job's exception is rethrown at the `co_await`, so `fut.get()` rethrows it in the
        // test thread.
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
        // The first job is moved in and the second is passed as an lvalue. Both own heap data, so
        // both ways of handing over a callable are run.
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
            // Jobs 7, 57, 107 and 157 throw, and their results are empty optionals. The batch as a
            // whole still completes.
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
      // Each job returns a string of length `i`, so a result that landed at the wrong index would
      // fail this check.
      EXPECT_EQ(results[i]->size(), static_cast<std::size_t>(i));
    }
  }
}

TEST(Runtime, NoBlockingJobsAnswerAtOnce) {
  Runtime rt(1);
  auto fut = boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<std::size_t> {
        // An empty job list must still resume the coroutine, here with zero results.
        auto results = co_await spawn_blocking_all(rt.blocking_pool(), std::vector<std::function<int()>>{});
        co_return results.size();
      },
      boost::asio::use_future);
  EXPECT_EQ(fut.get(), 0u);
}

}  // namespace

namespace connection_contexts {

using zederid_or::ConnectionContexts;

// Each context is one thread: everything posted to one runs on one thread,
// and the contexts are taken in turn.
TEST(ConnectionContexts, EachContextIsOneThreadAndTheyAreTakenInTurn) {
  ConnectionContexts contexts(3);
  ASSERT_EQ(contexts.size(), 3u);
  std::vector<boost::asio::io_context::executor_type> executors;
  // Six calls on three contexts wrap around twice, so each executor `i` must equal executor `i +
  // 3`.
  for (int i = 0; i < 6; ++i) executors.push_back(contexts.next());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(executors[i] == executors[i + 3]);
  EXPECT_FALSE(executors[0] == executors[1]);
  std::vector<std::set<std::thread::id>> seen(3);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 20; ++k) {
      // Twenty posts go to each context, and every post must report the same thread as the others
      // on that context.
      auto id = boost::asio::post(executors[i], boost::asio::use_future([] { return std::this_thread::get_id(); }));
      seen[i].insert(id.get());
    }
  }
  for (const auto& ids : seen) EXPECT_EQ(ids.size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
}

// A task pending on one context may own a timer of another context and of
// the main io_context: dropping the runtime destroys it safely, whichever
// context goes first.
TEST(ConnectionContexts, PendingTasksOwningObjectsOfOtherContextsAreDestroyedAtShutdown) {
  // The runtime is held through a `unique_ptr` so that `reset()` destroys it while the tasks below
  // are still suspended.
  auto rt = std::make_unique<Runtime>(2);
  auto a = rt->connections().next();
  auto b = rt->connections().next();
  auto started = std::make_shared<std::promise<void>>();
  auto task = [](boost::asio::any_io_executor own, boost::asio::any_io_executor other,
                 boost::asio::any_io_executor main, std::shared_ptr<std::promise<void>> started)
      -> boost::asio::awaitable<void> {
    // The one-hour timers never fire during the test. Each task stays suspended on its own timer
    // while holding the other two.
    boost::asio::steady_timer other_timer(other, std::chrono::hours(1));
    boost::asio::steady_timer main_timer(main, std::chrono::hours(1));
    boost::asio::steady_timer own_timer(own, std::chrono::hours(1));
    started->set_value();
    co_await own_timer.async_wait(boost::asio::use_awaitable);
  };
  // Task a holds timers of b and of the main context. Task b holds timers of a and main, and the
  // main task holds timers of a and b.
  boost::asio::co_spawn(a, task(a, b, rt->executor(), started), boost::asio::detached);
  auto started_b = std::make_shared<std::promise<void>>();
  boost::asio::co_spawn(b, task(b, a, rt->executor(), started_b), boost::asio::detached);
  auto started_main = std::make_shared<std::promise<void>>();
  boost::asio::co_spawn(rt->executor(), task(rt->executor(), a, b, started_main), boost::asio::detached);
  // Waiting for all three promises ensures that every timer exists before the runtime is dropped.
  started->get_future().wait();
  started_b->get_future().wait();
  started_main->get_future().wait();
  rt.reset();  // must not crash or hang
}

}  // namespace connection_contexts
