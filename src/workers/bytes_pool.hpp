// Byte buffers handed back after use, for the next producer to fill again.
//
// The road allocates one buffer per event in the packager and frees it in
// the storage writer, thousands per pass. Freed in bulk, that memory went
// back to the system and was faulted in again on the next pass, which cost
// more than the copying. A pool keeps a bounded amount of it in use.
//
// Thread-safe. The pool holds at most `max_bytes` of buffer capacity and
// no buffer larger than `max_buffer`; what does not fit is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zederid_or::workers {

using Bytes = std::vector<std::uint8_t>;

class BytesPool {
 public:
  BytesPool(std::size_t max_bytes, std::size_t max_buffer) noexcept
      : max_bytes_(max_bytes), max_buffer_(max_buffer) {}

  // Keeps the buffers of `used` that fit; `used` ends empty.
  void give(std::vector<Bytes>& used);

  // Appends up to `count` pooled buffers (empty, capacity kept) to `out`;
  // returns how many it appended.
  std::size_t take(std::size_t count, std::vector<Bytes>& out);

  // Capacity held now, in bytes.
  std::size_t held_bytes() const;

 private:
  const std::size_t max_bytes_;
  const std::size_t max_buffer_;
  mutable std::mutex mutex_;
  std::vector<Bytes> free_;
  std::size_t held_ = 0;
};

// The pool of event buffers shared by every packager and storage writer of
// the process: up to 64 MiB of buffers of up to 256 KiB. After a burst the
// process keeps that much; less holds back the D3XX road at full rate.
BytesPool& event_buffer_pool();

}  // namespace zederid_or::workers
