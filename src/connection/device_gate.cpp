#include "src/connection/device_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>

namespace zederid_or::connection {

void FifoLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FifoLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

namespace {

// Made at the first device call of each process: a forked child has none
// of its parent's pool threads, and its lock may be held. The parent's pool
// is left alone there (its end would wait for threads the child lacks).
std::atomic<boost::asio::thread_pool*> g_device_pool{nullptr};

[[maybe_unused]] const int g_pool_per_process =
    ::pthread_atfork(nullptr, nullptr, [] { g_device_pool.store(nullptr, std::memory_order_relaxed); });

}  // namespace

boost::asio::thread_pool& device_call_pool() {
  if (auto* pool = g_device_pool.load(std::memory_order_acquire)) return *pool;
  // Each open device uses at most one of these threads at a time.
  auto made = std::make_unique<boost::asio::thread_pool>(4);
  boost::asio::thread_pool* expected = nullptr;
  if (g_device_pool.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    return *made.release();
  }
  return *expected;  // another thread's came first; ours ends here
}

}  // namespace zederid_or::connection
