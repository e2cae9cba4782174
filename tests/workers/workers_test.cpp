// The worker set as a whole.
#include "src/workers/worker_set.hpp"
#include "tests/support/board_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zederid_or::workers {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

// Fixture that builds a worker set rooted in the system temp directory and starts its run loop on
// a two-thread runtime, keeping the future so tests and the destructor can tell when run has
// ended.
struct WorkerSet : ::testing::Test {
  WorkerSet() : workers(Workers::create(std::filesystem::temp_directory_path())) {
    running = boost::asio::co_spawn(rt.executor(), workers.run(), boost::asio::use_future);
  }
  ~WorkerSet() override {
    // Waiting for run here, in the destructor body, makes the loop finish before any member is
    // destroyed; a test that stopped the set itself is not stopped a second time.
    if (running.wait_for(0s) == std::future_status::ready) return;  // stopped by the test
    run_on(rt, workers.stop());
    running.wait();
  }
  // Declared first, so it is destroyed last, after the running future and the worker set.
  Runtime rt{2};
  Workers workers;
  std::future<void> running;
};

TEST_F(WorkerSet, RunEndsAfterStopAndLaterRequestsGetNoReply) {
  run_on(rt, workers.stop());
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // A copy of the set with a 50 ms request limit: with the loops ended, nothing answers the
  // disconnect request, so the call returns an error value within that limit.
  auto w = workers;
  w.set_request_timeout(50ms);
  auto r = run_on(rt, w.connection.disconnect());
  EXPECT_FALSE(r);
}

TEST_F(WorkerSet, EndedWorkersCountAsStoppedAtOnce) {
  // With an hour's limit, a stop that returns at all did not wait for it.
  workers.set_request_timeout(1h);
  // Two stops are in flight at once; both, and the run loop, must finish well inside the one-hour
  // request limit.
  auto first = boost::asio::co_spawn(rt.executor(), workers.stop(), boost::asio::use_future);
  auto crossing = boost::asio::co_spawn(rt.executor(), workers.stop(), boost::asio::use_future);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // Its Stop queued behind the first, which ended the loops.
  EXPECT_EQ(crossing.wait_for(10s), std::future_status::ready);
  // A stop issued after the loops have ended also returns at once.
  auto again = boost::asio::co_spawn(rt.executor(), workers.stop(), boost::asio::use_future);
  EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
}

TEST_F(WorkerSet, WriteCommandsWithoutBoardFailsAtTheFirstCommand) {
  // No board has been connected, so the first command fails with the NoConnection error.
  auto r = run_on(rt, workers.write_commands({{0x01}, {0x02}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_text(), "Connection(NoConnection)");
  // An empty command list sends nothing and succeeds even with no board connected.
  EXPECT_TRUE(run_on(rt, workers.write_commands({})).has_value());
}

TEST_F(WorkerSet, WriteCommandsSendsEveryCommandInOrder) {
  vumi::testing::SimBoard board;
  // Connects over UDP on loopback to the simulated board; local port 0 lets the system pick the
  // port.
  auto c = run_on(rt, workers.connection.connect_udp(testing::loopback(board.port()), testing::loopback(0)));
  // The call must succeed and its result must also be true.
  ASSERT_TRUE(c && *c);
  std::vector<Bytes> commands = {{0xAD, 1, 2, 3}, {0x07}, {0xAD, 9, 9, 9, 9}};
  ASSERT_TRUE(run_on(rt, workers.write_commands(commands)).has_value());
  // Waits up to 5 s for the board to receive all three commands.
  ASSERT_TRUE(board.wait_for_commands(3, 5s));
  EXPECT_EQ(board.commands(), commands);  // sent as given, no id stamped
}

// The set's answer road: the packaging task files the board's answers in the
// store, where an exchange over the link the set publishes finds them; a
// disconnect that has answered leaves no link to find.
TEST_F(WorkerSet, BoardAnswersReachAnExchangeOverThePublishedLink) {
  vumi::testing::SimBoardOptions options;
  options.answer_stop_word = {0xFC, 0xFD};
  vumi::testing::SimBoard board(options);
  auto c = run_on(rt, workers.connection.connect_udp(testing::loopback(board.port()), testing::loopback(0)));
  ASSERT_TRUE(c && *c);
  // Starts packaging with the name "sim" and the board's event and answer stop words, so incoming
  // answers are split at answer_stop_word.
  ASSERT_TRUE(run_on(rt, workers.package.start({"sim", options.event_stop_word, options.answer_stop_word})));
  auto link = run_on(rt, workers.connection.get_connection());
  ASSERT_TRUE(link && *link);
  std::vector<Bytes> commands = {{0xAD, 0x01, 0x00, 0x00}, {0xAD, 0x02, 0x00, 0x00, 0x07}};
  // Sends the commands over the published link and collects the matching answers from the store.
  auto r = run_on(rt, read_answers(workers.answer.answers(), **link, commands));
  ASSERT_TRUE(r);
  const auto sent = board.commands();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Each stored package is the board's answer to the sent command with the answer stop word
    // still on its end.
    Bytes package = vumi::testing::SimBoard::answer_for(sent[i], false);
    package.insert(package.end(), options.answer_stop_word.begin(), options.answer_stop_word.end());
    EXPECT_EQ((*r)[i], package) << i;
  }

  ASSERT_TRUE(run_on(rt, workers.connection.disconnect()));
  auto none = run_on(rt, workers.connection.get_connection());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST(AnswerWorkerTest, FilesEveryPackageUnderItsAnswerId) {
  Runtime rt(2);
  // Packages sent on tx reach the worker through rx.
  auto [tx, rx] = channel<Bytes>();
  auto worker = AnswerWorker::create(std::move(rx), Answers::create(128));
  run_on(rt, worker.run());
  // The test expects this package to be filed under id 0x1234, taken from bytes 4 and 5 with the
  // high byte first, and the one-byte package under id 0.
  tx.send({0xAD, 0, 0, 0, 0x12, 0x34});
  tx.send({0x01});
  // Filing happens asynchronously, so the test polls until both packages are in the store.
  EXPECT_TRUE(testing::eventually([&] { return worker.answers().size() == 2; }));
  EXPECT_EQ(worker.answers().take(0x1234), (Bytes{0xAD, 0, 0, 0, 0x12, 0x34}));
  EXPECT_EQ(worker.answers().take(0), Bytes{0x01});
}

}  // namespace
}  // namespace zederid_or::workers
