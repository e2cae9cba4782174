// The answer store and the pure parts of the command exchange.
#include "src/workers/answers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace zederid_or::workers {
namespace {

TEST(AnswerIdTest, IdComesFromBytesFourAndFiveOfAnAnswerLedByAd) {
  struct Case {
    Bytes package;
    std::uint16_t id;
  };
  const Case cases[] = {
      {{0xAD, 0x00, 0x00, 0x00, 0x12, 0x34}, 0x1234},
      {{0xAD, 0xFF, 0xFF, 0xFF, 0xAB, 0xCD, 0x99}, 0xABCD},
      {{0xAC, 0x00, 0x00, 0x00, 0x12, 0x34}, 0},  // another lead byte
      {{0xAD, 0x00, 0x00, 0x12, 0x34}, 0},        // 5 bytes
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_id(c.package), c.id);
}

TEST(BoundedHashMapTest, EvictsTheKeyFiledLongestAgo) {
  BoundedHashMap<std::uint16_t, int> map(128);
  for (int k = 1; k <= 129; ++k) map.insert(std::uint16_t(k), k);
  EXPECT_EQ(map.size(), 128u);
  EXPECT_FALSE(map.contains_key(1));
  EXPECT_TRUE(map.contains_key(2));
  EXPECT_TRUE(map.contains_key(129));
}

TEST(BoundedHashMapTest, RefilingAKeyRefreshesItAndKeepsTheNewValue) {
  BoundedHashMap<std::uint16_t, int> map(128);
  for (int k = 1; k <= 128; ++k) map.insert(std::uint16_t(k), k);
  map.insert(1, 1000);
  map.insert(129, 129);
  EXPECT_EQ(map.size(), 128u);
  EXPECT_FALSE(map.contains_key(2));
  EXPECT_EQ(map.remove(1), 1000);
  EXPECT_EQ(map.order().front(), 129);
}

TEST(BoundedHashMapTest, RemoveKeepsTheOrderOfTheOthers) {
  BoundedHashMap<std::uint16_t, int> map(4);
  for (int k = 1; k <= 4; ++k) map.insert(std::uint16_t(k), k);
  EXPECT_EQ(map.remove(3), 3);
  EXPECT_EQ(map.remove(3), std::nullopt);
  EXPECT_EQ(map.order(), (std::vector<std::uint16_t>{4, 2, 1}));
}

TEST(AnswersTest, PackagesWithoutIdShareIdZeroAndOnlyTheLatestStays) {
  auto answers = Answers::create(128);
  answers.store_answer({0x01});
  answers.store_answer({0x02, 0x03});
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.take(0), (Bytes{0x02, 0x03}));
  EXPECT_EQ(answers.take(0), std::nullopt);
}

TEST(AnswersTest, ClearEmptiesAndTheStoreTakes128AgainBeforeEvicting) {
  auto answers = Answers::create(128);
  auto with_id = [](int id) {
    return Bytes{0xAD, 0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id & 0xFF)};
  };
  for (int id = 1; id <= 50; ++id) answers.store_answer(with_id(id));
  answers.clear_answers();
  EXPECT_EQ(answers.size(), 0u);
  for (int id = 1; id <= 128; ++id) answers.store_answer(with_id(id));
  EXPECT_EQ(answers.size(), 128u);
  EXPECT_TRUE(answers.contains(1));
  answers.store_answer(with_id(500));
  EXPECT_FALSE(answers.contains(1));
}

// A pass's answers filed in one step end as if filed one by one, in order,
// and wake a watcher once.
TEST(AnswersTest, BatchFilingKeepsTheOrderOfSingleFiling) {
  auto with_id = [](int id, std::uint8_t tag) {
    return Bytes{0xAD, 0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id & 0xFF), tag};
  };
  std::vector<Bytes> pass;
  for (int id = 1; id <= 130; ++id) pass.push_back(with_id(id, 1));
  pass.push_back(with_id(7, 2));  // re-filed: the newest, with its new bytes
  pass.push_back({0x01});
  pass.push_back({0x02});  // id 0: only the latest stays
  const std::vector<Bytes> copy = pass;

  auto one_by_one = Answers::create(128);
  for (const Bytes& p : copy) one_by_one.store_answer(p);
  auto batched = Answers::create(128);
  boost::asio::io_context io;
  auto watcher = std::make_shared<Notifier>(io.get_executor());
  batched.watch(watcher);
  batched.store_answers(pass);
  EXPECT_TRUE(pass.empty());
  bool woken = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { woken = co_await watcher->wait_until(Clock::now()); },
                        boost::asio::detached);
  io.run();
  EXPECT_TRUE(woken);
  batched.unwatch(watcher);

  ASSERT_EQ(batched.size(), one_by_one.size());
  for (int id = 0; id <= 130; ++id) EXPECT_EQ(batched.take(std::uint16_t(id)), one_by_one.take(std::uint16_t(id))) << id;
}

// The turn to wait on id 0 goes to the places in the order asked; leaving,
// or dropping a place, hands it on and wakes the next holder.
TEST(AnswersTest, IdZeroTurnGoesInOrderAndLeavingHandsItOn) {
  boost::asio::io_context io;
  auto woken = [&](const std::shared_ptr<Notifier>& n) {
    auto f = boost::asio::co_spawn(io, n->wait_until(Clock::now()), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  auto answers = Answers::create(128);
  std::vector<std::shared_ptr<Notifier>> n;
  for (int i = 0; i < 4; ++i) n.push_back(std::make_shared<Notifier>(io.get_executor()));

  auto first = answers.queue_for_id_zero(n[0]);
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(woken(n[0]));
  auto second = answers.queue_for_id_zero(n[1]);
  auto third = answers.queue_for_id_zero(n[2]);
  EXPECT_FALSE(second.held());
  EXPECT_FALSE(woken(n[1]));
  EXPECT_EQ(answers.id_zero_queue_length(), 3u);

  {
    Answers::IdZeroTurn moved = std::move(second);  // a place keeps its turn when moved
    EXPECT_FALSE(second.queued());
    first.leave();
    EXPECT_FALSE(first.queued());
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(woken(n[1]));
    EXPECT_FALSE(woken(n[2]));
  }  // dropped: an abandoned read hands the turn on too
  EXPECT_TRUE(third.held());
  EXPECT_TRUE(woken(n[2]));

  // Leaving from the middle of the queue wakes nobody.
  auto fourth = answers.queue_for_id_zero(n[3]);
  auto fifth = answers.queue_for_id_zero(n[0]);
  fourth.leave();
  EXPECT_FALSE(woken(n[0]));
  EXPECT_TRUE(third.held());
  third.leave();
  EXPECT_TRUE(fifth.held());
  EXPECT_TRUE(woken(n[0]));
  fifth.leave();
  EXPECT_EQ(answers.id_zero_queue_length(), 0u);
}

// An id-less command written under the turn keeps it after its place has
// gone: the next holder waits until an answer without id is filed (one with
// an id is no answer to it), or until the command's time has passed.
TEST(AnswersTest, IdZeroTurnWaitsForTheAnswerOfTheCommandWrittenUnderIt) {
  boost::asio::io_context io;
  auto answers = Answers::create(128);
  auto notifier = [&] { return std::make_shared<Notifier>(io.get_executor()); };
  const auto later = Clock::now() + std::chrono::hours(1);

  auto first = answers.queue_for_id_zero(notifier());
  EXPECT_FALSE(first.answer_due());
  first.sending(later);
  first.sent(later);
  auto second = answers.queue_for_id_zero(notifier());
  first.leave();
  EXPECT_TRUE(second.held());
  EXPECT_EQ(second.answer_due(), later);
  answers.store_answer({0xAD, 0, 0, 0, 0x12, 0x34});
  EXPECT_EQ(second.answer_due(), later);
  answers.store_answer({0xAC, 0x01});
  EXPECT_FALSE(second.answer_due());

  // A command whose time has passed holds nothing, answered or not.
  second.sending(Clock::now());
  EXPECT_FALSE(second.answer_due());
}

TEST(CommandExchangeTest, TimeoutIsFiftyMsPerCommandUpToAHundred) {
  EXPECT_EQ(answer_timeout(0).count(), 0);
  EXPECT_EQ(answer_timeout(3).count(), 150);
  EXPECT_EQ(answer_timeout(100).count(), 5000);
  EXPECT_EQ(answer_timeout(150).count(), 5000);
}

TEST(CommandExchangeTest, CommandIdsSkipZeroWhenTheCounterWraps) {
  COMMAND_COUNTER.store(65534);
  EXPECT_EQ(next_command_id(), 65534);
  EXPECT_EQ(next_command_id(), 65535);
  EXPECT_EQ(next_command_id(), 1);
  EXPECT_EQ(next_command_id(), 2);
}

}  // namespace
}  // namespace zederid_or::workers
