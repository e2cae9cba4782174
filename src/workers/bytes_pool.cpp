/*
 * Pools emptied byte buffers under one mutex, tracking the summed capacity held so that give and
 * take keep it within the byte limit.
 */
#include "src/workers/bytes_pool.hpp"

#include <algorithm>

namespace zederid_or::workers {

void BytesPool::give(std::vector<Bytes>& used) {
  {
    std::lock_guard lock(mutex_);
    for (Bytes& b : used) {
      const std::size_t c = b.capacity();
      // Skips buffers with no capacity, ones above the size cap, and any whose capacity would push
      // the total over the byte limit; used.clear() frees the skipped ones.
      if (c == 0 || c > max_buffer_ || held_ + c > max_bytes_) continue;
      b.clear();
      held_ += c;
      free_.push_back(std::move(b));
    }
  }
  // What did not fit is freed outside the lock.
  used.clear();
}

std::size_t BytesPool::take(std::size_t count, std::vector<Bytes>& out) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(count, free_.size());
  for (std::size_t i = 0; i < n; ++i) {
    held_ -= free_.back().capacity();
    out.push_back(std::move(free_.back()));
    free_.pop_back();
  }
  return n;
}

std::size_t BytesPool::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

BytesPool& event_buffer_pool() {
  static BytesPool pool(std::size_t{64} << 20, std::size_t{256} << 10);
  return pool;
}

}  // namespace zederid_or::workers
