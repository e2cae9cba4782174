// The road's warm reserves in the worker set: where they are made, and that
// they go once no recording is set up.
#include "src/workers/worker_set.hpp"
#include "tests/support/board_harness.hpp"
#include "tests/support/data_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zederid_or::workers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::run_on;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The heap's bytes in use, over all arenas.
std::size_t in_use() {
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Pages the process has faulted in so far (without reading from disk).
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Holds every thread of a pool until let go: a job posted meanwhile waits
// behind the hold, and every job posted before it has ended once it holds.
class PoolHold {
 public:
  PoolHold(asio::thread_pool& pool, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      asio::post(pool, [this] {
        std::unique_lock lock(mutex_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        --held_;
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return held_ == threads; });
  }
  ~PoolHold() {
    release();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return held_ == 0; });
  }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned held_ = 0;
  bool released_ = false;
};

// A worker set whose blocking pool the test can hold, and a board on loopback.
struct ChannelReserves : ::testing::Test {
  static constexpr unsigned kPoolThreads = 2;

  ChannelReserves() : workers(Workers::create(root.path(), &pool)) {
    board_options.answer_stop_word = {0xFC, 0xFD};
    board.emplace(board_options);
    root.make_acquisition("a");
    root.make_acquisition("b");
    running = asio::co_spawn(rt.executor(), workers.run(), asio::use_future);
  }
  ~ChannelReserves() override {
    run_on(rt, workers.stop());
    running.wait();
  }

  // Every job posted to the pool so far has ended.
  void settle() { PoolHold hold(pool, kPoolThreads); }
  void set_format() {
    ASSERT_TRUE(run_on(rt, workers.package.start({"sim", board_options.event_stop_word,
                                                   board_options.answer_stop_word})));
  }
  void set_output(std::optional<std::string> name) {
    auto r = run_on(rt, workers.storage.set_output(std::move(name)));
    ASSERT_TRUE(r && *r);
  }
  void link() {
    auto c = run_on(rt, workers.connection.connect_udp(testing::loopback(board->port()), testing::loopback(0)));
    ASSERT_TRUE(c && *c);
  }
  // Clears the output `name`: by a set without a name (and then the worker
  // set stopped), or by its deletion.
  enum class Clearing { SetToNone, Deletion, SetToNoneThenStop };
  void clear(const std::string& name, Clearing how) {
    if (how == Clearing::Deletion) {
      auto r = run_on(rt, workers.storage.delete_acquisition(name));
      ASSERT_TRUE(r && *r);
      return;
    }
    set_output(std::nullopt);
    if (how == Clearing::SetToNoneThenStop) {
      run_on(rt, workers.stop());
      running.wait();
    }
  }
  // A command answered through the link: the reader has taken datagrams.
  void exchange() {
    const std::size_t before = workers.answer.answers().size();
    ASSERT_TRUE(run_on(rt, workers.write_commands({{0xAD, 0x01, 0x00, 0x00}})).has_value());
    ASSERT_TRUE(eventually([&] { return workers.answer.answers().size() > before; }));
  }

  // Linked, with a data format, past one exchange, the pool idle: where the
  // output tests start.
  void ready_for_output() {
    link();
    set_format();
    exchange();
    settle();
  }

  vumi::testing::TempRoot root;
  vumi::testing::SimBoardOptions board_options;
  std::optional<vumi::testing::SimBoard> board;
  Runtime rt{2};
  asio::thread_pool pool{kPoolThreads};
  Workers workers;
  std::future<void> running;
};

// Making a reserve faults in tens of MiB: never on the server's strand nor
// on the reader's thread. With the blocking pool held, the data format is
// set and a link reads while nothing is made; let go, the pool makes it.
TEST_F(ChannelReserves, AreMadeOnTheBlockingPoolNotWhereTheyAreSet) {
  set_output("a");  // a recording set up: the reserves are wanted
  settle();
  {
    SCOPED_TRACE("the data format set");
    PoolHold hold(pool, kPoolThreads);
    const std::size_t base = in_use();
    set_format();
    EXPECT_LT(in_use(), base + 16 * kMiB) << (in_use() - base) / 1024 << " KiB made by the start";
    hold.release();
    EXPECT_TRUE(eventually([&] { return in_use() >= base + 24 * kMiB; }))
        << (in_use() - base) / 1024 << " KiB made";
  }
  settle();
  {
    SCOPED_TRACE("a link made");
    PoolHold hold(pool, kPoolThreads);
    const std::size_t base = in_use();
    link();
    exchange();
    EXPECT_LT(in_use(), base + 10 * kMiB) << (in_use() - base) / 1024 << " KiB made by the reader";
    hold.release();
    EXPECT_TRUE(eventually([&] { return in_use() >= base + 10 * kMiB; }))
        << (in_use() - base) / 1024 << " KiB made";
  }
}

// Once the output is cleared, however that comes, the reserves go back to
// the system (after storager::kReserveKeptAfterClear; `eventually` waits
// longer); a recording set up again has them made again. A worker set
// stopped while that give-back is pending stops and gives them back too.
TEST_F(ChannelReserves, AreGivenBackWhenTheOutputIsCleared) {
  ready_for_output();
  const std::size_t base = in_use();
  struct Case {
    const char* name;
    const char* output;
    Clearing how;
  };
  for (const Case c : {Case{"output set to none", "a", Clearing::SetToNone},
                       Case{"output acquisition deleted", "b", Clearing::Deletion},
                       Case{"worker set stopped with the give-back pending", "a", Clearing::SetToNoneThenStop}}) {
    SCOPED_TRACE(c.name);
    set_output(c.output);
    settle();
    EXPECT_GE(in_use(), base + 40 * kMiB) << (in_use() - base) / 1024 << " KiB made";
    clear(c.output, c.how);
    EXPECT_TRUE(eventually([&] { return in_use() < base + 4 * kMiB; }))
        << (in_use() - base) / 1024 << " KiB still in use";
  }
}

// A recording set up again soon after the output is cleared finds the
// reserves still made: the set faults nothing in, and the give-back that
// was pending is off (they are still there well after it was due). A try
// whose set came later than half the delay (a stalled test thread) is not
// judged and is tried again.
TEST_F(ChannelReserves, AreKeptForARecordingSetUpSoonAfterTheOutputIsCleared) {
  ready_for_output();
  const std::size_t base = in_use();
  struct Case {
    const char* name;
    const char* cleared;
    Clearing how;
    const char* next;
  };
  for (const Case c : {Case{"output set to none", "a", Clearing::SetToNone, "b"},
                       Case{"output acquisition deleted", "b", Clearing::Deletion, "a"}}) {
    SCOPED_TRACE(c.name);
    bool judged = false;
    for (int attempt = 0; attempt < 4 && !judged; ++attempt) {
      if (!std::filesystem::exists(root.path() / c.cleared)) root.make_acquisition(c.cleared);
      set_output(c.cleared);
      settle();
      ASSERT_GE(in_use(), base + 40 * kMiB) << (in_use() - base) / 1024 << " KiB made";
      const auto cleared_at = std::chrono::steady_clock::now();
      clear(c.cleared, c.how);
      const long faults_before = minor_faults();
      set_output(c.next);
      settle();
      const long faulted = minor_faults() - faults_before;
      if (std::chrono::steady_clock::now() - cleared_at > storager::kReserveKeptAfterClear / 2) continue;
      judged = true;
      EXPECT_LT(faulted * ::sysconf(_SC_PAGESIZE), static_cast<long>(16 * kMiB)) << faulted << " pages faulted in";
    }
    EXPECT_TRUE(judged) << "every set came too late after its clear to be judged";
  }
  std::this_thread::sleep_for(storager::kReserveKeptAfterClear + 2s);
  EXPECT_GE(in_use(), base + 40 * kMiB) << (in_use() - base) / 1024 << " KiB kept";
}

}  // namespace
}  // namespace zederid_or::workers
