#include "src/connection/device_gate.hpp"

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

boost::asio::thread_pool& device_call_pool() {
  // Each open device uses at most one of these threads at a time.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace zederid_or::connection
