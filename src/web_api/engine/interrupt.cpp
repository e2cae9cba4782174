#include "src/web_api/engine/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zederid_or::web_api {
namespace {

struct Subscriber {
  pid_t pid;  // a forked child's copies of its parent's subscribers are never called
  std::function<void()> callback;
};

// Per process, but for the handler itself, which a forked child inherits:
// each process that has servers reads its own pipe on its own thread. The
// lock is taken across a fork, so a child never finds it held by a thread
// it does not have.
struct State {
  std::mutex mutex;
  bool handler_set = false;  // our handler, or SIGINT ignored, since the first install
  bool ignored = false;
  pid_t reader = 0;  // the process whose thread reads `pipe`; 0: none
  int pipe[2] = {-1, -1};
  std::map<std::uint64_t, Subscriber> subscribers;
  std::uint64_t next_id = 1;
};

// Never destroyed: the reading thread runs to the process's end.
State& state() {
  static auto* const s = new State;
  return *s;
}

// Where the handler writes: the process that reads the pipe and the pipe's
// write end, in one word. A child's Ctrl-C must never reach its parent
// through the write end it inherits, so the handler writes only in the
// process that made the pipe.
std::atomic<std::uint64_t> g_target{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::uint64_t target_of(pid_t pid, int fd) {
  return (std::uint64_t{static_cast<std::uint32_t>(pid)} << 32) | static_cast<std::uint32_t>(fd);
}

struct sigaction g_previous {};

void notify_all() {
  const pid_t self = ::getpid();
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state().mutex);
    for (const auto& [id, s] : state().subscribers) {
      if (s.pid == self) callbacks.push_back(s.callback);
    }
  }
  for (auto& cb : callbacks) cb();
}

void on_sigint(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  const std::uint64_t target = g_target.load();
  if (target != 0 && static_cast<pid_t>(target >> 32) == ::getpid()) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(static_cast<int>(static_cast<std::uint32_t>(target)), &byte, 1);
  }
  // The host's handler still runs: in Python it raises KeyboardInterrupt.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
  }
  errno = saved;
}

std::unexpected<std::string> failure(int error) { return std::unexpected(std::string(std::strerror(error))); }

// This process's pipe and the thread that reads it. Under the lock.
std::expected<void, std::string> start_reader(State& s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure(errno);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([read_end = fds[0]] {
      char buffer[64];
      while (true) {
        ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n > 0) {
          notify_all();
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string(e.code().message()));
  }
  s.pipe[0] = fds[0];
  s.pipe[1] = fds[1];
  s.reader = ::getpid();
  g_target.store(target_of(s.reader, fds[1]));
  return {};
}

// A child keeps no part of its parent's reading: its copies of the pipe are
// closed, and a server it starts makes its own. System calls only.
void in_forked_child() {
  auto& s = state();
  g_target.store(0);
  if (s.reader != 0) {
    ::close(s.pipe[0]);
    ::close(s.pipe[1]);
    s.pipe[0] = s.pipe[1] = -1;
    s.reader = 0;
  }
  s.mutex.unlock();
}

// Made when the library is loaded, before any thread of ours runs: no
// one-time set-up is ever in progress at a fork.
[[maybe_unused]] const bool g_forks_watched = [] {
  (void)state();
  return ::pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); }, in_forked_child) == 0;
}();

}  // namespace

std::expected<void, std::string> install_interrupt_handler() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  struct sigaction current {};
  if (!s.handler_set) {
    // A host that ignores Ctrl-C (a background job, nohup) keeps it
    // ignored: the servers then never see an interrupt.
    if (::sigaction(SIGINT, nullptr, &current) != 0) return failure(errno);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
      s.ignored = true;
      s.handler_set = true;
    }
  }
  if (s.ignored) return {};
  if (s.reader != ::getpid()) {
    if (auto started = start_reader(s); !started) return started;
  }
  if (!s.handler_set) {
    // Known before our handler can run.
    g_previous = current;
    struct sigaction action {};
    action.sa_sigaction = on_sigint;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGINT, &action, nullptr) != 0) return failure(errno);
    s.handler_set = true;
  }
  return {};
}

InterruptSubscription::InterruptSubscription(std::function<void()> callback) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  id_ = s.next_id++;
  s.subscribers.emplace(id_, Subscriber{::getpid(), std::move(callback)});
}

InterruptSubscription::~InterruptSubscription() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.subscribers.erase(id_);
}

void simulate_interrupt() { notify_all(); }

}  // namespace zederid_or::web_api
