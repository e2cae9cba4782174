#include "src/web_api/engine/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zederid_or::web_api {
namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_previous {};

std::mutex& subscribers_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::uint64_t, std::function<void()>>& subscribers() {
  static std::map<std::uint64_t, std::function<void()>> s;
  return s;
}
std::uint64_t g_next_id = 1;

void notify_all() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(subscribers_mutex());
    for (const auto& [id, cb] : subscribers()) callbacks.push_back(cb);
  }
  for (auto& cb : callbacks) cb();
}

void on_sigint(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  // The host's handler still runs: in Python it raises KeyboardInterrupt.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
  }
  errno = saved;
}

std::expected<void, std::string> install_once() {
  // A host that ignores Ctrl-C (a background job, nohup) keeps it ignored:
  // the servers then never see an interrupt.
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return {};
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  std::thread([] {
    char buffer[64];
    while (true) {
      ssize_t n = ::read(g_pipe[0], buffer, sizeof buffer);
      if (n > 0) {
        notify_all();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  struct sigaction action {};
  action.sa_sigaction = on_sigint;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, &g_previous) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> install_interrupt_handler() {
  static const std::expected<void, std::string> result = install_once();
  return result;
}

InterruptSubscription::InterruptSubscription(std::function<void()> callback) {
  std::lock_guard lock(subscribers_mutex());
  id_ = g_next_id++;
  subscribers().emplace(id_, std::move(callback));
}

InterruptSubscription::~InterruptSubscription() {
  std::lock_guard lock(subscribers_mutex());
  subscribers().erase(id_);
}

void simulate_interrupt() { notify_all(); }

}  // namespace zederid_or::web_api
