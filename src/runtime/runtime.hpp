// The server's runtime: an io_context run by one thread per logical CPU for
// tasks, sockets and timers, and a pool for short blocking jobs (file work).
// Long-lived blocking loops (device readers, the storage writer) take a
// std::thread of their own instead of a pool thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zederid_or {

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

  // Stops the io_context; pending tasks are destroyed with it.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// with the result (or the exception `fn` threw).
template <class F>
auto spawn_blocking(boost::asio::thread_pool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace zederid_or
