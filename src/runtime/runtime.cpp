#include "src/runtime/runtime.hpp"

#include <algorithm>

namespace zederid_or {

namespace {
unsigned logical_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

// An io_context that lets its owner destroy its pending handlers before it
// is itself destroyed.
struct ConnectionContexts::Context {
  struct Io : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
  };
  // Hint 1: one thread runs it (cheaper hand-offs); other threads may still
  // post to it.
  Io io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

ConnectionContexts::ConnectionContexts(unsigned count) {
  count = std::max(1u, count);
  contexts_.reserve(count);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
  for (auto& c : contexts_) threads_.emplace_back([io = &c->io] { io->run(); });
}

ConnectionContexts::~ConnectionContexts() { shutdown(); }

boost::asio::io_context::executor_type ConnectionContexts::next() noexcept {
  return contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io.get_executor();
}

void ConnectionContexts::stop() {
  for (auto& c : contexts_) {
    c->work.reset();
    c->io.stop();
  }
}

void ConnectionContexts::shutdown() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  for (auto& c : contexts_) c->io.shutdown();
}

Runtime::Runtime(unsigned threads)
    : connections_(threads == 0 ? logical_cpus() : threads),
      io_(),
      blocking_(std::max(8u, 2 * logical_cpus())),
      work_(io_.get_executor()) {
  if (threads == 0) threads = logical_cpus();
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.join();
  // Every context's pending tasks go before any context does.
  connections_.shutdown();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  connections_.stop();
}

}  // namespace zederid_or
