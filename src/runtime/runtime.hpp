// The server's runtime: an io_context run by one thread per logical CPU for
// tasks, sockets and timers, a set of single-threaded io_contexts for client
// connections, and a pool for short blocking jobs (file work). Long-lived
// blocking loops (device readers, the storage writer) take a std::thread of
// their own instead of a pool thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zederid_or {

// One io_context per thread, each run by that thread alone. A connection
// placed on one has its reads, its handlers and its writes run on that one
// thread: no hand-off between threads per step, and no strand needed (its
// executor runs one handler at a time). Work from other threads (a
// notification, a drain) is posted to it as to any io_context. The contexts
// are taken in turn.
class ConnectionContexts {
 public:
  explicit ConnectionContexts(unsigned count);
  ~ConnectionContexts();  // stops and joins, then destroys (see `shutdown`)

  ConnectionContexts(const ConnectionContexts&) = delete;
  ConnectionContexts& operator=(const ConnectionContexts&) = delete;

  // The next context's executor, in turn. Thread-safe.
  boost::asio::io_context::executor_type next() noexcept;
  std::size_t size() const noexcept { return contexts_.size(); }

  void stop();
  // Stops, joins the threads and destroys every pending handler of every
  // context while all of them still exist: a pending coroutine may own
  // objects of another context (or of the main one) that must be destroyed
  // before their context is. Later calls do nothing.
  void shutdown();

 private:
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

class Runtime {
 public:
  // `threads` == 0: one per logical CPU.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops the io_context and joins every thread

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }
  // As many contexts as the io_context has threads.
  ConnectionContexts& connections() noexcept { return connections_; }

  // Stops the io_context and the connection contexts; pending tasks are
  // destroyed with them.
  void stop();

 private:
  // Declared first: gone last, after the main io_context's pending tasks,
  // which may hold connections.
  ConnectionContexts connections_;
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// with the result (or the exception `fn` threw).
//
// g++ 12 destroys the captures of a lambda written as a temporary inside a
// co_await expression twice. Name such a lambda first and pass the variable:
//   auto job = [path] { return read(path); };
//   auto r = co_await spawn_blocking(pool, std::move(job));
template <class F>
auto spawn_blocking(boost::asio::thread_pool& pool, F&& fn)
    -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Job = std::decay_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&pool, &fn](auto handler) {
          boost::asio::post(pool, [fn = Job(std::forward<F>(fn)), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(ex, [handler = std::move(handler), error]() mutable { handler(error); });
          });
        },
        boost::asio::use_awaitable);
  } else {
    std::optional<R> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                                   void(std::exception_ptr, std::optional<R>)>(
        [&pool, &fn](auto handler) {
          boost::asio::post(pool, [fn = Job(std::forward<F>(fn)), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              handler(error, std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Runs every job of `jobs` on `pool`, all started before any is awaited, and
// resumes the awaiting coroutine once all have ended. The results come in the
// order of `jobs`; a job that threw gives nullopt. The jobs are owned by the
// pool jobs until they end, whatever happens to the awaiting coroutine.
template <class F>
auto spawn_blocking_all(boost::asio::thread_pool& pool, std::vector<F> jobs)
    -> boost::asio::awaitable<std::vector<std::optional<std::invoke_result_t<F&>>>> {
  using R = std::invoke_result_t<F&>;
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared {
    std::vector<std::optional<R>> results;
    std::atomic<std::size_t> left;
    Done done;
    Shared(boost::asio::any_io_executor ex, std::size_t n) : results(n), left(n), done(ex, 1) {}
  };
  if (jobs.empty()) co_return std::vector<std::optional<R>>{};
  auto executor = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor, jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    boost::asio::post(pool, [shared, i, job = std::move(jobs[i])]() mutable {
      try {
        shared->results[i].emplace(job());
      } catch (...) {
        // Left as nullopt.
      }
      if (shared->left.fetch_sub(1) == 1) shared->done.try_send(boost::system::error_code{});
    });
  }
  co_await shared->done.async_receive(boost::asio::use_awaitable);
  co_return std::move(shared->results);
}

}  // namespace zederid_or
