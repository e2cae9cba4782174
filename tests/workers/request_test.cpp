// Channels and the worker request mechanism.
#include "src/workers/request_reply.hpp"
#include "tests/support/run_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <future>

namespace zederid_or::workers {
namespace {

namespace asio = boost::asio;
using testing::run_on;
using namespace std::chrono_literals;

TEST(ChannelTest, ClosesForReceiversWhenTheLastSenderGoesAndKeepsWhatIsQueued) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_FALSE(rx.senders_gone());
  EXPECT_TRUE(tx2.send(2));
  tx2.reset();
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(run_on(rt, rx.recv()), 1);
  EXPECT_EQ(run_on(rt, rx.recv()), 2);
  EXPECT_EQ(run_on(rt, rx.recv()), std::nullopt);
}

TEST(ChannelTest, SendFailsWithoutReceiverAndDiscardingDropsMessages) {
  auto [tx, rx] = channel<int>();
  tx.set_discarding(true);
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.size(), 0u);
  tx.set_discarding(false);
  EXPECT_TRUE(tx.send(2));
  std::vector<int> all;
  EXPECT_EQ(rx.drain_into(all), 1u);
  EXPECT_EQ(all, std::vector<int>{2});
  rx.reset();
  EXPECT_TRUE(tx.receivers_gone());
  EXPECT_FALSE(tx.send(3));
}

TEST(ChannelTest, BatchesKeepOrderAndSpentMessagesAreReusedUpToTheLimit) {
  Runtime rt(2);
  auto [tx, rx] = channel<std::vector<int>>();
  std::vector<std::vector<int>> batch{{1}, {2, 2}, {3}};
  EXPECT_TRUE(tx.send_batch(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(run_on(rt, rx.recv()), std::vector<int>{1});  // one wake-up serves the batch

  std::vector<std::vector<int>> taken;
  EXPECT_EQ(rx.drain_into(taken, 1), 1u);  // at most one
  EXPECT_EQ(rx.drain_into(taken), 1u);
  EXPECT_EQ(taken, (std::vector<std::vector<int>>{{2, 2}, {3}}));

  // Without a reuse limit spent messages are dropped.
  rx.give_back(taken);
  EXPECT_TRUE(taken.empty());
  std::vector<std::vector<int>> reused;
  tx.take_reusable(reused, 8);
  EXPECT_TRUE(reused.empty());

  tx.set_reuse_limit(2);
  std::vector<std::vector<int>> spent{{7}, {8}, {9}};
  rx.give_back(spent);
  tx.take_reusable(reused, 8);
  EXPECT_EQ(reused.size(), 2u);  // the limit
  // Dropping what is kept leaves the limit in place.
  spent = {{11}, {12}};
  rx.give_back(spent);
  tx.drop_reusable();
  tx.take_reusable(reused, 8);
  EXPECT_EQ(reused.size(), 2u);
  spent = {{13}};
  rx.give_back(spent);
  tx.take_reusable(reused, 8);
  EXPECT_EQ(reused.size(), 3u);
  reused.pop_back();
  // What discarding drops from a batch is kept for reuse as well.
  tx.set_discarding(true);
  std::vector<std::vector<int>> dropped{{4}};
  EXPECT_TRUE(tx.send_batch(dropped));
  EXPECT_EQ(rx.size(), 0u);
  tx.take_reusable(reused, 8);
  EXPECT_EQ(reused.size(), 3u);
  tx.set_reuse_limit(0);

  rx.reset();
  std::vector<std::vector<int>> late{{5}};
  EXPECT_FALSE(tx.send_batch(late));
}

TEST(ChannelTest, ReuseOfBuffersIsBoundedByTheirCapacity) {
  auto [tx, rx] = channel<std::vector<std::uint8_t>>();
  auto buffers = [](std::initializer_list<std::size_t> sizes) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t n : sizes) out.emplace_back(n);
    return out;
  };
  tx.set_reuse_limit(100, 3000);
  auto spent = buffers({1000, 1000, 2000, 500, 1000});
  rx.give_back(spent);
  std::vector<std::vector<std::uint8_t>> reused;
  tx.take_reusable(reused, 100);
  // 1000 + 1000 + 500: the 2000 and the last 1000 did not fit the 3000 bytes.
  ASSERT_EQ(reused.size(), 3u);
  std::size_t bytes = 0;
  for (const auto& b : reused) bytes += b.capacity();
  EXPECT_EQ(bytes, 2500u);

  // Taking frees the budget again; lowering the limit drops what is over it.
  auto again = buffers({1000, 1000, 1000});
  rx.give_back(again);
  tx.set_reuse_limit(100, 1500);
  reused.clear();
  tx.take_reusable(reused, 100);
  EXPECT_EQ(reused.size(), 1u);

  // Cutting back to a reserve keeps at most its bytes; the sender can keep
  // its own spent buffers too, within the limits.
  tx.set_reuse_limit(100, 10000);
  auto own = buffers({1000, 1000, 1000, 1000, 20000});
  tx.keep_reusable(own);
  EXPECT_TRUE(own.empty());
  tx.drop_reusable(2500);
  reused.clear();
  tx.take_reusable(reused, 100);
  EXPECT_EQ(reused.size(), 2u);
  rx.give_back(reused);
  tx.drop_reusable();
  tx.take_reusable(reused, 100);
  EXPECT_TRUE(reused.empty());
}

// A warm reserve costs nothing until a stream is said to come; then it is
// made, within the reserve and the reuse limits, whichever of the two (the
// sender's reserve, the news of a stream) comes first. No longer wanted, it
// is given back, also when the sender's quiet release comes after. The
// handle is no end. (No pool named: the jobs run on the calling thread.)
TEST(ChannelTest, AWarmReserveIsMadeOnlyWhileAStreamIsSaidToCome) {
  using Buffer = std::vector<std::uint8_t>;
  auto [tx, rx] = channel<Buffer>();
  const WarmReserve<Buffer> reserve(tx);
  tx.set_reuse_limit(100, 1 << 20);
  EXPECT_FALSE(tx.set_warm_reserve(10000, 1000));
  EXPECT_EQ(tx.kept_bytes(), 0u) << "made before anyone said a stream comes";

  reserve.want(true);
  EXPECT_EQ(tx.kept_bytes(), 10000u);
  EXPECT_EQ(reserve.kept_bytes(), 10000u);
  reserve.want(true);
  EXPECT_EQ(tx.kept_bytes(), 10000u) << "made again on top of a ready reserve";
  // Buffers given back count against it: only what is missing is made.
  tx.drop_reusable(4000);
  EXPECT_EQ(tx.kept_bytes(), 4000u);
  reserve.want(true);
  EXPECT_EQ(tx.kept_bytes(), 10000u);
  // A quiet road cuts back to the reserve while it is wanted.
  std::vector<Buffer> spent(3, Buffer(1000));
  rx.give_back(spent);
  EXPECT_EQ(tx.kept_bytes(), 13000u);
  tx.give_back_kept();
  EXPECT_EQ(tx.kept_bytes(), 10000u);

  // The reuse limits bound it; a reserve set once a stream is said to come
  // is made at once; no longer wanted, it is given back, the sender is told,
  // and a later one is not made.
  tx.set_reuse_limit(4, 1 << 20);
  tx.drop_reusable();
  EXPECT_TRUE(tx.set_warm_reserve(10000, 1000));
  EXPECT_EQ(tx.kept_bytes(), 4000u);
  const std::uint64_t let_go = tx.reserve_let_go();
  bool done = false;
  reserve.want(false, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(tx.kept_bytes(), 0u);
  EXPECT_EQ(tx.reserve_let_go(), let_go + 1);
  EXPECT_FALSE(tx.set_warm_reserve(10000, 1000));
  EXPECT_EQ(tx.kept_bytes(), 0u);
  spent.assign(2, Buffer(1000));
  rx.give_back(spent);
  tx.give_back_kept();
  EXPECT_EQ(tx.kept_bytes(), 0u) << "kept through a quiet release with no stream to come";

  // The handle keeps the channel neither open nor alive.
  tx.reset();
  EXPECT_TRUE(rx.senders_gone());
  rx.reset();
  done = false;
  reserve.want(true, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(reserve.kept_bytes(), 0u);
}

// The making and the giving back run on the pool the handle names, not on
// the thread that sets the reserve or says a stream comes: with the pool's
// one thread held, nothing is made or given back until it is let go.
TEST(ChannelTest, AWarmReserveIsMadeAndGivenBackOnItsPool) {
  using Buffer = std::vector<std::uint8_t>;
  auto [tx, rx] = channel<Buffer>();
  const WarmReserve<Buffer> reserve(tx);
  asio::thread_pool pool(1);
  reserve.make_on(pool);
  tx.set_reuse_limit(100, 1 << 20);
  const auto hold = [&pool] {
    auto held = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    asio::post(pool, [started, until = held->get_future().share()] {
      started->set_value();
      until.wait();
    });
    running.wait();
    return held;
  };
  // A job's end, waited for by the test.
  struct Done {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    std::future<void> future = promise->get_future();
    std::function<void()> signal() const {
      return [p = promise] { p->set_value(); };
    }
  };
  for (const bool reserve_first : {true, false}) {
    SCOPED_TRACE(reserve_first ? "reserve set first" : "stream said to come first");
    if (reserve_first) {
      EXPECT_FALSE(tx.set_warm_reserve(10000, 1000));
    } else {
      Done wanted;
      reserve.want(true, wanted.signal());
      wanted.future.wait();  // nothing to make yet
    }
    auto held = hold();
    Done made;
    if (reserve_first) {
      reserve.want(true, made.signal());
    } else {
      EXPECT_TRUE(tx.set_warm_reserve(10000, 1000));
      asio::post(pool, made.signal());  // behind the making
    }
    EXPECT_EQ(tx.kept_bytes(), 0u) << "made on the calling thread";
    held->set_value();
    made.future.wait();
    EXPECT_EQ(tx.kept_bytes(), 10000u);

    held = hold();
    Done given_back;
    reserve.want(false, given_back.signal());
    EXPECT_EQ(tx.kept_bytes(), 10000u) << "given back on the calling thread";
    held->set_value();
    given_back.future.wait();
    EXPECT_EQ(tx.kept_bytes(), 0u);
    (void)tx.set_warm_reserve(0, 0);
  }
}

TEST(ChannelTest, WaitingReceiverIsWokenBySendFromAnotherThread) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>();
  auto fut = asio::co_spawn(rt.executor(), rx.recv_for(10s), asio::use_future);
  std::thread([tx = tx] { tx.send(7); }).join();
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(run_on(rt, rx.recv_for(1ms)).error(), RecvError::Timeout);
  EXPECT_EQ(rx.recv_blocking_for(1ms).error(), RecvError::Timeout);
  tx.reset();
  EXPECT_EQ(rx.recv_blocking_for(10s).error(), RecvError::Closed);
}

// A worker that answers command n with n * 10, optionally holding replies
// back and sending them last first.
asio::awaitable<void> echo_worker(Receiver<std::pair<int, std::uint64_t>> rx, ReplySender<int> tx,
                                  std::size_t batch) {
  std::vector<std::pair<int, std::uint64_t>> held;
  while (auto m = co_await rx.recv()) {
    held.push_back(*m);
    if (held.size() < batch) continue;
    for (auto it = held.rbegin(); it != held.rend(); ++it) tx.send({it->first * 10, it->second});
    held.clear();
  }
}

// A worker that answers each command with its own request id.
asio::awaitable<void> id_worker(Receiver<std::pair<int, std::uint64_t>> rx,
                                ReplySender<std::uint64_t> tx) {
  while (auto m = co_await rx.recv()) tx.send({m->second, m->second});
}

TEST(WorkerRequestTest, IdsOfAllWorkersComeFromOneCounter) {
  Runtime rt(2);
  auto a = make_worker_channels<int, std::uint64_t>();
  auto b = make_worker_channels<int, std::uint64_t>();
  asio::co_spawn(rt.executor(), id_worker(a.command_rx, a.response_tx), asio::detached);
  asio::co_spawn(rt.executor(), id_worker(b.command_rx, b.response_tx), asio::detached);
  auto first = run_on(rt, a.response_handler.request(0));
  auto second = run_on(rt, b.response_handler.request(0));
  auto third = run_on(rt, a.response_handler.request(0));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*second, *first + 1);
  EXPECT_EQ(*third, *second + 1);
}

TEST(WorkerRequestTest, TwoWaitersGetTheirOwnRepliesWhenRepliesCross) {
  Runtime rt(2);
  auto w = make_worker_channels<int, int>();
  asio::co_spawn(rt.executor(), echo_worker(w.command_rx, w.response_tx, 2), asio::detached);
  using namespace asio::experimental::awaitable_operators;
  auto both = run_on(rt, [](auto h) -> asio::awaitable<std::tuple<std::optional<int>, std::optional<int>>> {
    co_return co_await (h.request(1) && h.request(2));
  }(w.response_handler));
  EXPECT_EQ(std::get<0>(both), 10);
  EXPECT_EQ(std::get<1>(both), 20);
}

TEST(WorkerRequestTest, StoppedWorkerGivesNothingAfterTheDeadlineAndLateRepliesAreDropped) {
  Runtime rt(2);
  auto w = make_worker_channels<int, int>();
  w.response_handler.timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on(rt, w.response_handler.request(1)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // not at once
  // The worker answers only now: nobody waits, the reply is not kept.
  auto late = w.command_rx.try_recv();
  ASSERT_TRUE(late);
  EXPECT_TRUE(w.response_tx.send({5, late->second}));
  EXPECT_EQ(w.response_handler.rx.waiting(), 0u);
}

TEST(WorkerRequestTest, ClosedCommandChannelFailsAtOnce) {
  Runtime rt(2);
  auto w = make_worker_channels<int, int>();
  w.response_handler.timeout = 1h;
  w.command_rx.reset();
  EXPECT_EQ(run_on(rt, w.response_handler.request(1)), std::nullopt);
}

TEST(WorkerRequestTest, WaitingCostsNoCpu) {
  Runtime rt(2);
  auto w = make_worker_channels<int, int>();
  w.response_handler.timeout = 300ms;
  using namespace asio::experimental::awaitable_operators;
  timespec before{}, after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  auto r = run_on(rt, [](auto h) -> asio::awaitable<std::tuple<std::optional<int>, std::optional<int>>> {
    co_return co_await (h.request(1) && h.request(2));
  }(w.response_handler));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  EXPECT_FALSE(std::get<0>(r) || std::get<1>(r));
  const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
  // Two waiters for 0.3 s: a spinning wait would burn about 0.6 s.
  EXPECT_LT(cpu, 0.1);
}

}  // namespace
}  // namespace zederid_or::workers
