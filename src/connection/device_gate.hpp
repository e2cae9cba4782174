// Serialised access to one open device (serial port, D2XX or D3XX handle).
//
// Every call on a device goes through its gate:
// - `FifoLock` hands the device to waiters strictly in arrival order, so a
//   reader that locks again right after each read cannot starve a command
//   waiting for the device.
// - `DeviceGate::call` runs a device call (which may block for the
//   device's client-set time-outs) on a thread of the process-wide device
//   pool, never on the runtime's threads, and resumes the awaiting coroutine
//   on its own executor with the result. Calls of one gate are queued on one
//   strand, so they reach the lock in the order they were made.
// - `call_off_runtime` runs a call on that pool for what happens before a
//   device has a gate of its own (opening it, listing devices).
// The reader loops, which own a thread each, take the lock directly.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace zederid_or::connection {

// A ticket lock: granted first come, first served.
class FifoLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// The threads on which awaited device calls block. Never destroyed: a call
// still blocked in a device at process exit must not hold up the exit.
boost::asio::thread_pool& device_call_pool();

class DeviceGate {
 public:
  DeviceGate() : strand_(boost::asio::make_strand(device_call_pool())) {}

  FifoLock& lock() noexcept { return lock_; }

  // Runs `fn()` under the lock on the device pool and returns its result.
  // `owner` is the device that holds this gate: the queued call keeps it
  // open even if the awaiting coroutine is destroyed meanwhile. `fn` must
  // not throw. (Name a lambda before passing it: g++ 12 mishandles lambda
  // temporaries inside co_await expressions.)
  template <class F>
  auto call(std::shared_ptr<const void> owner, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::optional<R> result = co_await boost::asio::async_initiate<
        const boost::asio::use_awaitable_t<>, void(std::optional<R>)>(
        [this, &fn, &owner](auto handler) {
          boost::asio::post(strand_, [this, owner = std::move(owner), fn = std::move(fn),
                                      handler = std::move(handler)]() mutable {
            std::optional<R> value;
            {
              std::lock_guard guard(lock_);
              value.emplace(fn());
            }
            // Let go of the device before the caller resumes: a caller that
            // drops its last copy then closes it at once, not later here.
            owner.reset();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
              handler(std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  FifoLock lock_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

// Runs `fn()` once on the device pool, behind a gate of its own, and
// returns its result (same rules for `fn` as DeviceGate::call).
template <class F>
auto call_off_runtime(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto gate = std::make_shared<DeviceGate>();
  co_return co_await gate->call(gate, std::move(fn));
}

}  // namespace zederid_or::connection
