// The package worker's commands and packaging tasks over real channels.
#include "src/workers/packager/package_worker.hpp"

#include "logging/src/testing.hpp"
#include "tests/support/data_support.hpp"
#include "tests/support/run_helpers.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <future>
#include <thread>

namespace zederid_or::workers::packager {
namespace {

using namespace std::chrono_literals;
using zederid_or::workers::testing::eventually;
using zederid_or::workers::testing::run_on;

const Bytes kE = {0xEE, 0xEF};
const Bytes kA = {0xAA, 0xAB};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes filler(std::size_t n, std::uint8_t v = 0x11) { return Bytes(n, v); }

// A Vindel package of 20 bytes; its key bytes sit at 2..5.
Bytes keyed(std::uint32_t key, std::uint8_t tag) {
  Bytes p(18, tag);
  p[2] = static_cast<std::uint8_t>((key >> 20) & 0x0F);
  p[3] = static_cast<std::uint8_t>(key >> 12);
  p[4] = static_cast<std::uint8_t>((key >> 8) & 0x0F);
  p[5] = static_cast<std::uint8_t>(key);
  p.insert(p.end(), kE.begin(), kE.end());
  return p;
}

// A manual monotonic clock for the Vindel quiet close.
std::atomic<std::int64_t> g_clock_ns{0};
Clock::time_point manual_clock() { return Clock::time_point(std::chrono::nanoseconds(g_clock_ns.load())); }

class PackagerTest : public ::testing::Test {
 protected:
  PackagerTest() {
    auto [dtx, drx] = channel<Bytes>();
    auto [etx, erx] = channel<Bytes>();
    auto [atx, arx] = channel<Bytes>();
    board_ = dtx;
    raw_ = drx;
    events_ = erx;
    answers_ = arx;
    events_reserve_ = WarmReserve<Bytes>(etx);
    events_reserve_.make_on(rt_.blocking_pool());
    worker_.emplace(PackageWorker::create(drx, etx, atx, manual_clock));
    // A bound for a loaded machine: a reply that misses it fails the test.
    worker_->set_request_timeout(30s);
    run_done_ = boost::asio::co_spawn(rt_.executor(), worker_->run(), boost::asio::use_future);
  }
  ~PackagerTest() override {
    if (run_done_.valid()) {
      run_on(rt_, worker_->stop());
      run_done_.get();
    }
  }

  void start(const std::string& model, Bytes event_stop = kE, Bytes answer_stop = kA) {
    ASSERT_TRUE(run_on(rt_, worker_->start(PackagerConfig{model, event_stop, answer_stop})));
  }
  void feed(const Bytes& chunk) { ASSERT_TRUE(board_.send(chunk)); }
  // Says a recording is set up (or no longer) and waits until the reserve
  // has been made (or given back) on the pool.
  void recording(bool on) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    events_reserve_.want(on, [done] { done->set_value(); });
    ended.wait();
  }

  std::optional<Bytes> next(const Receiver<Bytes>& rx, std::chrono::milliseconds limit = 5000ms) {
    auto r = rx.recv_blocking_for(limit);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  vlog::testing::Capture capture_;
  Runtime rt_{2};
  Sender<Bytes> board_;
  Receiver<Bytes> raw_;  // the worker's raw-data channel, seen from its end
  Receiver<Bytes> events_;
  Receiver<Bytes> answers_;
  WarmReserve<Bytes> events_reserve_;  // what a storage worker is given
  std::optional<PackageWorker> worker_;
  std::future<void> run_done_;
};

TEST_F(PackagerTest, CutsAnswersAndEventsAfterStart) {
  feed(cat({filler(20), kE}));  // before any configuration: discarded
  start("brisel");
  const Bytes answer = cat({filler(4), kA});
  const Bytes event = cat({filler(40, 0x22), kE});
  feed(answer);
  feed(cat({event, Bytes(event.begin(), event.begin() + 10)}));
  EXPECT_EQ(next(answers_), answer);
  EXPECT_EQ(next(events_), event);
  feed(Bytes(event.begin() + 10, event.end()));  // the second event completes
  EXPECT_EQ(next(events_), event);
  EXPECT_EQ(events_.size(), 0u);
}

TEST_F(PackagerTest, ClearBeforeStartIsNotInitialized) {
  auto r = run_on(rt_, worker_->clear());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), PackagerError::NotInitialized);
  EXPECT_EQ(debug_text(r->error()), "NotInitialized");
}

// A restart (Start again, or Clear) drops the bytes the old task held: the
// next package is cut from data that arrives afterwards only.
TEST_F(PackagerTest, RestartDropsTheUncutBuffer) {
  for (bool use_clear : {false, true}) {
    start("brisel");
    feed(filler(30, 0x33));  // no stop word yet
    // Let the task take it into its buffer.
    ASSERT_TRUE(eventually([&] { return raw_.size() == 0; }));
    if (use_clear) {
      auto r = run_on(rt_, worker_->clear());
      ASSERT_TRUE(r.has_value() && r->has_value());
    } else {
      start("brisel");
    }
    const Bytes event = cat({filler(20, 0x44), kE});
    feed(event);
    EXPECT_EQ(next(events_), event) << (use_clear ? "clear" : "start");
  }
}

TEST_F(PackagerTest, NewStopWordsApplyAfterStart) {
  start("brisel");
  start("brisel", {0x0D, 0x0A}, kA);
  const Bytes event = cat({filler(20), Bytes{0x0D, 0x0A}});
  feed(cat({filler(20), kE}));  // old stop word: no cut
  feed(event);
  auto got = next(events_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cat({filler(20), kE, event}));
}

TEST_F(PackagerTest, StopEndsTheWorkerAndLaterRequestsGetNoReply) {
  start("brisel");
  run_on(rt_, worker_->stop());
  run_done_.get();
  worker_->set_request_timeout(50ms);
  auto r = run_on(rt_, worker_->start(PackagerConfig{"brisel", kE, kA}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what, kPackageRequestFailed);
  feed(cat({filler(20), kE}));
  EXPECT_EQ(raw_.size(), 0u);  // discarded, not piling up
}

TEST_F(PackagerTest, VindelPackagesAreJoinedAndClosedByQuiet) {
  start("vindelv1_eval");
  const Bytes a = keyed(1000, 1), b = keyed(2400, 2), c = keyed(2600, 3);
  feed(a);
  feed(b);
  feed(c);  // 1600 from the first key: closes {a, b}
  EXPECT_EQ(next(events_), cat({a, b}));
  // The clock does not move: c stays pending however long real time passes.
  EXPECT_FALSE(next(events_, 150ms).has_value());
  g_clock_ns += std::chrono::nanoseconds(50ms + 1ns).count();
  EXPECT_EQ(next(events_), c);
}

// Stop passes on every event received: the chunks still queued are cut, and
// the Vindel event still open (the clock does not move) is closed.
struct DrainCase {
  std::string model;
  std::vector<Bytes> events;
};

class PackagerDrainTest : public PackagerTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(PackagerDrainTest, StopPassesOnEveryEventReceived) {
  start(GetParam().model);
  for (const Bytes& e : GetParam().events) feed(e);
  run_on(rt_, worker_->stop());
  run_done_.get();
  for (const Bytes& e : GetParam().events) EXPECT_EQ(next(events_, 0ms), e);
}

INSTANTIATE_TEST_SUITE_P(
    Packagers, PackagerDrainTest,
    ::testing::Values(DrainCase{"brisel",
                                {cat({filler(20, 1), kE}), cat({filler(30, 2), kE}), cat({filler(40, 3), kE})}},
                      DrainCase{"vindelv1_eval", {keyed(1000, 1), keyed(2600, 2), keyed(5000, 3)}}),
    [](const auto& info) { return info.param.model; });

TEST_F(PackagerTest, BufferWithoutStopWordIsDroppedAt64MiB) {
  start("brisel");
  const Bytes block(1 << 20, 0x11);
  for (int i = 0; i < 65; ++i) feed(block);
  const Bytes event = cat({filler(20, 0x55), kE});
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : capture_.events()) {
      if (e.level == vlog::Level::Warn && e.message.find("No stop word") != std::string::npos) return true;
    }
    return false;
  }, 90s));  // 65 MiB to search: long on a loaded machine
  feed(event);
  auto got = next(events_);
  ASSERT_TRUE(got);
  EXPECT_LT(got->size(), 2u << 20);  // not the dropped megabytes
  EXPECT_TRUE(std::equal(event.rbegin(), event.rend(), got->rbegin()));
}

// The memory a burst took does not stay with the server: once the road has
// gone quiet and the writer has taken the last event, the event buffers it
// handed back for reuse are freed beyond a warm reserve. While a recording
// is set up the reserve outlives the packager's restart, so the next stream
// starts on memory already in hand; once none is, it goes too.
TEST_F(PackagerTest, BuffersOfABurstBeyondAWarmReserveAreFreedOnceTheRoadIsQuiet) {
  start("brisel");
  const auto in_use = [] {
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::size_t before = in_use();
  recording(true);
  constexpr std::size_t kPerChunk = 64;
  const Bytes event = cat({filler(1022, 0x66), kE});
  Bytes chunk;
  for (std::size_t i = 0; i < kPerChunk; ++i) chunk.insert(chunk.end(), event.begin(), event.end());
  std::vector<Bytes> held;
  const auto take = [&](std::size_t events) {
    while (held.size() < events) {
      auto e = next(events_);
      ASSERT_TRUE(e) << held.size() << " events";
      held.push_back(std::move(*e));
    }
  };
  const auto feed_events = [&](std::size_t events) {
    for (std::size_t i = 0; i < events / kPerChunk; ++i) feed(chunk);
  };
  // A writer that fell behind: it starts on the burst only once the
  // packager has gone quiet, and hands the events back in one go before it
  // takes the last one.
  const std::size_t burst = 2 * kWarmEventBytes / 1024;
  feed_events(burst);
  std::this_thread::sleep_for(kPackageReceiveTimeout * (kQuietStepsBeforeRelease + 4));
  take(burst - 1);
  events_.give_back(held);
  take(1);
  events_.give_back(held);
  // Beyond the buffers: the vectors that held the events (a few MiB).
  constexpr std::size_t kSlack = std::size_t{8} << 20;
  EXPECT_TRUE(eventually([&] { return in_use() < before + kWarmEventBytes + kSlack; }))
      << (in_use() - before) / 1024 << " KiB still in use";

  // A new acquisition restarts the packager; its events fill buffers of the
  // reserve (on fresh memory, holding them would take 16 MiB more).
  start("brisel");
  const std::size_t reserved = in_use();
  feed_events(kWarmEventBytes / 2 / 1024);
  take(kWarmEventBytes / 2 / 1024);
  EXPECT_LT(in_use(), reserved + (4u << 20)) << (in_use() - reserved) / 1024 << " KiB more in use";

  // The recording over, the reserve goes back: those kept and those the
  // task holds.
  events_.give_back(held);
  recording(false);
  EXPECT_TRUE(eventually([&] { return in_use() < before + kSlack; }))
      << (in_use() - before) / 1024 << " KiB still in use";
}

// A pass takes from the warm reserve only the buffers its bytes can fill: a
// lone answer (a board read) or a small event does not wait while the whole
// reserve moves into the task (tens of milliseconds under a sanitizer).
TEST_F(PackagerTest, ASmallPassTakesOnlyAFewBuffersOfTheReserve) {
  start("brisel");
  recording(true);
  ASSERT_GE(events_reserve_.kept_bytes(), kWarmEventBytes);
  const Bytes answer = cat({filler(4), kA});
  feed(answer);
  EXPECT_EQ(next(answers_), answer);
  // Bytes of the pass / the stop word's length, at most.
  constexpr std::size_t kFew = 64 * kWarmEventLen;
  EXPECT_GE(events_reserve_.kept_bytes() + kFew, kWarmEventBytes) << "taken for an answer";
  const Bytes event = cat({filler(98, 0x44), kE});
  feed(event);
  EXPECT_EQ(next(events_), event);
  EXPECT_GE(events_reserve_.kept_bytes() + kFew, kWarmEventBytes) << "taken for one event";
}

// A recording set up (before or after the packager's first start) has the
// warm reserve of event buffers made on the pool: a first stream's events
// are copied into those buffers, not into memory fetched as they come. The
// reserve is no more than the warm one, and stays through the quiet
// release. Without a recording nothing is made.
TEST_F(PackagerTest, AFirstStreamFillsTheReserveMadeReadyWhenARecordingIsSetUp) {
  struct Case {
    const char* name;
    bool recording;
    bool before_start;
  };
  const Bytes event = cat({filler(98, 0x44), kE});
  constexpr std::size_t kEvents = 2000;
  Bytes chunk;
  for (std::size_t i = 0; i < kEvents; ++i) chunk.insert(chunk.end(), event.begin(), event.end());
  for (const Case c : {Case{"no recording", false, false}, Case{"set up after the start", true, false},
                       Case{"set up before the start", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.recording && c.before_start) recording(true);
    start("brisel");
    if (c.recording && !c.before_start) recording(true);
    // The start's reply does not wait for the reserve: the stream is sent
    // once it is there.
    if (c.recording) {
      ASSERT_TRUE(eventually([&] { return events_reserve_.kept_bytes() >= kWarmEventBytes; }, 120s))
          << events_reserve_.kept_bytes() << " bytes kept";
    }
    feed(chunk);
    std::vector<Bytes> held;
    std::size_t in_reserve = 0;
    for (std::size_t i = 0; i < kEvents; ++i) {
      auto e = next(events_);
      ASSERT_TRUE(e) << i << " events";
      ASSERT_EQ(*e, event);
      in_reserve += e->capacity() == kWarmEventLen;
      held.push_back(std::move(*e));
    }
    EXPECT_EQ(in_reserve, c.recording ? kEvents : 0u);
    std::size_t bytes = 0;
    for (const auto& e : held) bytes += e.capacity();
    EXPECT_LE(bytes, kWarmEventBytes);
    // Handed back, then the road goes quiet: the buffers stay as the reserve.
    events_.give_back(held);
    std::this_thread::sleep_for(kPackageReceiveTimeout * (kQuietStepsBeforeRelease + 2));
    feed(chunk);
    for (std::size_t i = 0; i < kEvents; ++i) {
      auto e = next(events_);
      ASSERT_TRUE(e) << i << " events";
      if (c.recording) {
        EXPECT_EQ(e->capacity(), kWarmEventLen) << i;
      }
    }
    // The next case starts without a recording and without a kept reserve.
    recording(false);
    start("vindelv1_eval");
  }
}

// When the raw-data channel closes, the task ends with its packager's stop
// line under that packager's target; a disconnect seen while waiting for data
// is logged within the task's span.
struct StopCase {
  const char* model;
  const char* message;
  std::string_view target;
};

class PackagerStopTest : public PackagerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PackagerStopTest, ClosedRawDataChannelEndsTheTask) {
  const StopCase& c = GetParam();
  start(c.model);
  board_.reset();
  raw_ = Receiver<Bytes>();  // keep no other end alive in the test
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : capture_.events()) {
      if (e.message == c.message) return true;
    }
    return false;
  }));
  for (const auto& e : capture_.events()) {
    if (e.message == c.message) {
      EXPECT_EQ(e.target, c.target);
      EXPECT_EQ(e.level, vlog::Level::Debug);
    }
    if (e.message == "Channel disconnected") {
      EXPECT_EQ(e.target, kPackagerTarget);
      EXPECT_EQ(e.level, vlog::Level::Warn);
      EXPECT_NE(e.spans.find("run_packager_impl"), std::string::npos) << e.spans;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packagers, PackagerStopTest,
    ::testing::Values(StopCase{"brisel", "Package worker stopped", "zederid_or::workers::packager"},
                      StopCase{"vindelv2_evalr3", "Vindel packager stopped",
                               "zederid_or::workers::packager::vindel"}),
    [](const auto& info) { return std::string(info.param.message[0] == 'V' ? "vindel" : "default"); });

}  // namespace
}  // namespace zederid_or::workers::packager
