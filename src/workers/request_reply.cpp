/*
 * Holds the process-wide request id counter; each call takes the next id.
 */
#include "src/workers/request_reply.hpp"

namespace zederid_or::workers {

std::atomic<std::uint64_t> REQUEST_COUNTER{0};

std::uint64_t next_request_id() noexcept {
  return REQUEST_COUNTER.fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace zederid_or::workers
