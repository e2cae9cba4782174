// Ctrl-C (SIGINT) for every server of the process, without taking it away
// from the host: the handler wakes the subscribers and then runs the handler
// that was installed before it (in a Python host, Python's own, so
// KeyboardInterrupt still happens).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace zederid_or::web_api {

// Installs the chaining handler once per process; later calls do nothing.
// When SIGINT is ignored at the first call it is left ignored (success,
// and no subscriber is ever called). Failure: the system's reason. A forked
// child inherits the handler, but a Ctrl-C reaches only the subscribers of
// the process that received it: a child's own once it has called this.
std::expected<void, std::string> install_interrupt_handler();

// `callback` runs on the process's interrupt thread after each Ctrl-C of
// this process until the subscription is dropped. It must not block.
class InterruptSubscription {
 public:
  explicit InterruptSubscription(std::function<void()> callback);
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

 private:
  std::uint64_t id_;
};

// For tests: runs the subscribers as a Ctrl-C would, without a signal.
void simulate_interrupt();

}  // namespace zederid_or::web_api
