#include "src/runtime/runtime.hpp"

#include <algorithm>

namespace zederid_or {

namespace {
unsigned logical_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned threads)
    : io_(), blocking_(std::max(8u, 2 * logical_cpus())), work_(io_.get_executor()) {
  if (threads == 0) threads = logical_cpus();
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

}  // namespace zederid_or
