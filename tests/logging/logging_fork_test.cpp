// A fork while other threads log: the child's own lines neither wait for a
// lock that a thread of the parent held at the fork (the standard-output
// lock, the file queue's, the C library's clock lock) nor get lost (the
// parent's file writer thread is not in the child). Each child is waited
// for with a generous bound: a child still running then has hung.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/src/lib.hpp"
#include "logging/src/log.hpp"
#include "logging/src/testing.hpp"
#include "tests/logging/support.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kChildBound = 30s;  // a child logs a line or two: milliseconds

struct Installed {
  logtest::TempDir root;
  std::filesystem::path logs = root.path() / "logs";
};

Installed* g_installed = nullptr;

// One logger for the program.
class InstallEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_installed = new Installed;
    auto installed = vlog::init_logging({.guard = nullptr, .directory = g_installed->logs, .debug = true});
    ASSERT_TRUE(installed.has_value());
  }
  void TearDown() override {
    vlog::testing::flush_files();
    std::error_code ec;
    std::filesystem::remove_all(g_installed->root.path(), ec);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new InstallEnvironment);

// Threads that log without a pause until destroyed: at any moment one of
// them is likely inside the logger, holding one of its locks. Standard
// output goes to /dev/null meanwhile.
class BusyLoggers {
 public:
  explicit BusyLoggers(int count) {
    std::fflush(stdout);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        for (std::uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
          vlog::info("zederid_or::workers", "parent line", {{"thread", std::to_string(i)}, {"n", std::to_string(n)}});
        }
      });
    }
  }
  ~BusyLoggers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
  }

 private:
  int saved_stdout_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The child's exit status, or nullopt when it had not ended within the bound
// (it is killed then).
std::optional<int> wait_bounded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

std::string file_text_of(pid_t pid) {
  std::string text;
  const std::string prefix = "proc " + std::to_string(pid) + ".";
  for (const auto& entry : std::filesystem::directory_iterator(g_installed->logs)) {
    if (entry.path().filename().string().starts_with(prefix)) text += logtest::read_file(entry.path());
  }
  return text;
}

// Forks at random moments while the parent's threads log; each child logs
// one line and leaves at once (as a forked worker that fails early would).
TEST(ForkedChild, LogsAtOnceWhileTheParentsThreadsHoldTheLoggersLocks) {
  constexpr int kForks = 100;
  int forks = 0;
  int hung = 0;
  std::vector<int> failed;
  {
    BusyLoggers busy(3);
    std::mt19937 random(std::random_device{}());
    for (; forks < kForks && hung == 0; ++forks) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
      const pid_t pid = ::fork();
      if (pid == 0) {
        vlog::warn("zederid_or::bindings", "child line");
        ::_exit(0);
      }
      if (pid < 0) {
        failed.push_back(-errno);
        break;
      }
      auto status = wait_bounded(pid);
      if (!status) {
        ++hung;
      } else if (*status != 0) {
        failed.push_back(*status);
      }
    }
  }
  EXPECT_EQ(hung, 0) << "a child hung at its first log line, after " << forks << " forks";
  EXPECT_EQ(failed, std::vector<int>{});
}

// Forks while two threads log, the child running `child` (which never
// returns); its pid and, unless it hung, its exit status.
template <class Child>
std::pair<pid_t, std::optional<int>> fork_beside_busy_loggers(Child child) {
  BusyLoggers busy(2);
  std::this_thread::sleep_for(20ms);
  const pid_t pid = ::fork();
  if (pid == 0) child();
  return {pid, pid > 0 ? wait_bounded(pid) : std::nullopt};
}

// A child's lines go to a file of its own, named by its own process id, and
// its standard-output lines show its own thread; the parent's lines queued
// at the fork are written once, by the parent.
TEST(ForkedChild, WritesItsLinesToAFileOfItsOwnWhenItEnds) {
  logtest::TempDir out;
  const auto child_stdout = out.path() / "stdout";
  const auto [pid, status] = fork_beside_busy_loggers([&] {
    const int fd = ::open(child_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    for (int i = 0; i < 100; ++i) vlog::info("zederid_or::workers", "child line " + std::to_string(i));
    std::exit(0);  // as a program ends: its static objects go, the file queue drains
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(status.has_value()) << "the child hung";
  EXPECT_EQ(*status, 0);

  const auto lines = logtest::lines_of(file_text_of(pid));
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(lines[i].ends_with("zederid_or::workers: child line " + std::to_string(i))) << lines[i];
  }
  const auto printed = logtest::read_file(child_stdout);
  EXPECT_NE(printed.find("ThreadId(" + std::to_string(pid) + ")"), std::string::npos) << printed.substr(0, 300);
  ASSERT_TRUE(vlog::testing::flush_files());
  EXPECT_EQ(file_text_of(::getpid()).find("child line"), std::string::npos);
}

// A child that logs while its parent's thread writes the log file: its
// flush comes back once its own lines are written.
TEST(ForkedChild, FlushReturnsOnceTheChildsLinesAreWritten) {
  const auto [pid, status] = fork_beside_busy_loggers([] {
    vlog::info("zederid_or::workers", "flushed child line");
    const bool flushed = vlog::testing::flush_files();
    ::_exit(flushed && file_text_of(::getpid()).find("flushed child line") != std::string::npos ? 0 : 1);
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(status.has_value()) << "the child's flush hung";
  EXPECT_EQ(*status, 0);
}

}  // namespace
