// Ctrl-C reaches the subscribers of the process that received it: a forked
// child's Ctrl-C never wakes its parent's servers, and wakes its own once
// it has set up its handling.
#include "src/web_api/engine/interrupt.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zederid_or::web_api {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_host_calls{0};

// Polls `count` until it reaches `value`; false after a generous bound.
bool reaches(const std::atomic<int>& count, int value) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count.load() < value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Interrupt, AForkedChildsCtrlCStaysInTheChild) {
  // The host's own handler, which ours runs after its subscribers.
  struct sigaction host {};
  host.sa_handler = [](int) { ++g_host_calls; };
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &host, nullptr), 0);
  ASSERT_TRUE(install_interrupt_handler().has_value());
  std::atomic<int> heard{0};
  InterruptSubscription parent([&] { ++heard; });
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(reaches(heard, 1));
  ASSERT_EQ(g_host_calls.load(), 1);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Before the child sets anything up: only the host's handler hears it.
    ::kill(::getpid(), SIGINT);
    if (!reaches(g_host_calls, 2)) ::_exit(2);
    if (!install_interrupt_handler()) ::_exit(3);
    std::atomic<int> own_heard{0};
    {
      InterruptSubscription own([&] { ++own_heard; });
      ::kill(::getpid(), SIGINT);
      if (!reaches(own_heard, 1)) ::_exit(4);
    }
    ::_exit(heard.load() == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Had the child's Ctrl-C come here, the reading thread would have called
  // us by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(g_host_calls.load(), 1);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace zederid_or::web_api
