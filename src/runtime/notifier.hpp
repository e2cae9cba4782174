// `Notifier`: a wake-up flag with an asynchronous wait. `notify` sets it
// (from any thread); a wait consumes it. Notifications while nobody waits are
// kept (one token), so a waiter that registers, checks its condition and then
// waits never misses a wake-up. `Clock` is the clock of its deadlines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace zederid_or {

using Clock = std::chrono::steady_clock;

class Notifier {
 private:
  // The timer is armed under the lock, and `notify` cancels it under the
  // same lock, so a notification cannot slip in between the check and the
  // start of the wait. The caller looks at `signalled_` afterwards.
  template <class Token>
  auto async_wait_until(Clock::time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, deadline](auto handler) {
          std::unique_lock lock(mutex_);
          if (signalled_ || Clock::now() >= deadline) {
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler, timer_.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{});
            });
            return;
          }
          waiting_ = true;
          timer_.expires_at(deadline);
          timer_.async_wait(std::move(handler));
        },
        token);
  }

 public:
  explicit Notifier(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // Thread-safe; several notifications before a wait count as one.
  void notify() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    if (waiting_) {
      waiting_ = false;
      timer_.cancel();
    }
  }

  // Waits for a notification.
  boost::asio::awaitable<void> wait() { co_await wait_until(Clock::time_point::max()); }

  // Waits for a notification until `deadline`; false when the deadline came
  // first. Callers re-check their condition after either outcome. One
  // waiter at a time.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    // A cancelled timer (the notification) is no error here.
    (void)co_await async_wait_until(deadline, boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    waiting_ = false;
    co_return std::exchange(signalled_, false);
  }

  // Makes a notifier on the executor of the calling coroutine.
  static boost::asio::awaitable<std::shared_ptr<Notifier>> here() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_return std::make_shared<Notifier>(std::move(executor));
  }

 private:
  std::mutex mutex_;
  bool signalled_ = false;
  bool waiting_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace zederid_or
