// The board command exchange against the simulated board.
#include "tests/workers/board_harness.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zederid_or::workers {
namespace {

using namespace std::chrono_literals;
using testing::BoardHarness;
using testing::run_on;
using vumi::testing::SimBoard;
using vumi::testing::SimBoardOptions;

struct Exchange : ::testing::Test {
  std::expected<std::vector<Bytes>, AnswerError> read(BoardHarness& h, Answers answers,
                                                      std::vector<Bytes> commands) {
    auto link = h.link();
    EXPECT_TRUE(link);
    return run_on(h.rt, read_answers(answers, *link, std::move(commands)));
  }
};

TEST_F(Exchange, StampsIdsBigEndianAndReturnsTheMatchingAnswers) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  COMMAND_COUNTER.store(0x12FF);
  std::vector<Bytes> commands = {{0xAD, 0x01, 0x00, 0x00, 0x10}, {0xAD, 0x02, 0x99, 0x99}};
  auto r = read(h, answers, commands);
  ASSERT_TRUE(r);
  auto sent = h.board.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Bytes{0xAD, 0x01, 0x12, 0xFF, 0x10}));
  EXPECT_EQ(sent[1], (Bytes{0xAD, 0x02, 0x13, 0x00}));
  EXPECT_EQ((*r)[0], SimBoard::answer_for(sent[0], false));
  EXPECT_EQ((*r)[1], SimBoard::answer_for(sent[1], false));
}

TEST_F(Exchange, KeepsCommandOrderWhenTheBoardAnswersOutOfOrder) {
  SimBoardOptions o;
  o.reorder = 4;
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  std::vector<Bytes> commands;
  for (std::uint8_t i = 0; i < 4; ++i) commands.push_back({0xAD, i, 0, 0, std::uint8_t(0x40 + i)});
  auto r = read(h, answers, commands);
  ASSERT_TRUE(r);
  auto sent = h.board.commands();
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*r)[i], SimBoard::answer_for(sent[i], false));
}

TEST_F(Exchange, CommandsWithoutIdGoOneAfterAnotherAndGetTheirOwnAnswers) {
  SimBoardOptions o;
  o.answer_delay = 5ms;
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  std::vector<Bytes> commands = {{0x01, 0xA1}, {0x02, 0xA2}, {0xAD, 0x03}, {0x04, 0xA4}};
  auto r = read(h, answers, commands);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*r)[i], SimBoard::answer_for(commands[i], false));
}

TEST_F(Exchange, MissingAnswerTimesOutAndAStaleAnswerIsNeverTaken) {
  SimBoardOptions o;
  o.drop_every = 1;  // the board never answers
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  // Left over from earlier traffic under the id the next command gets.
  COMMAND_COUNTER.store(700);
  answers.store_answer({0xAD, 0, 0, 0, 700 >> 8, 700 & 0xFF});
  auto r = read(h, answers, {{0xAD, 0x01, 0x00, 0x00}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AnswerError::ReceiveTimeout);
  EXPECT_FALSE(answers.contains(700));
}

TEST_F(Exchange, OnlyTheDroppedCommandFailsTheRead) {
  SimBoardOptions o;
  o.drop_every = 2;  // the second command gets no answer
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto r = read(h, answers, {{0xAD, 1, 0, 0}, {0xAD, 2, 0, 0}, {0xAD, 3, 0, 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AnswerError::ReceiveTimeout);
  // The answers of the others arrived and were taken out.
  EXPECT_EQ(answers.size(), 0u);
}

TEST_F(Exchange, ManyCommandsWithoutIdToASilentBoardShareOneDeadlineAndAreAllWritten) {
  SimBoardOptions o;
  o.drop_every = 1;
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  std::vector<Bytes> commands;
  for (std::size_t i = 0; i < 100; ++i) commands.push_back({0x01, std::uint8_t(i)});
  const auto start = std::chrono::steady_clock::now();
  auto r = read(h, answers, commands);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AnswerError::ReceiveTimeout);
  EXPECT_LT(took, 5s + 5s);  // one limit of 5 s, not one per command
  ASSERT_TRUE(h.board.wait_for_commands(100, 10s));
  EXPECT_EQ(h.board.commands(), commands);
}

// Reads of commands without id from several tasks at once: every read gets
// the answers of its own commands, in order. Each read has 200 ms, which a
// loaded machine may let pass: a read that ran out of time says nothing
// about whose answers the others got, and its late answer could reach a
// later read, so the run starts again on a fresh board.
TEST_F(Exchange, ConcurrentReadsWithoutIdKeepTheirOwnAnswers) {
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << "the reads kept running out of time";
    SimBoardOptions o;
    o.answer_delay = 1ms;
    BoardHarness h(o);
    ASSERT_TRUE(h.connect().value().has_value());
    auto answers = h.pump_answers();
    auto link = h.link();
    ASSERT_TRUE(link);
    constexpr int kReaders = 3;
    bool in_time = true;
    for (std::uint8_t round = 0; round < 40 && in_time; ++round) {
      std::vector<std::vector<Bytes>> commands(kReaders);
      std::vector<std::future<std::expected<std::vector<Bytes>, AnswerError>>> reads;
      for (std::uint8_t reader = 0; reader < kReaders; ++reader) {
        for (std::uint8_t k = 0; k < 4; ++k)
          commands[reader].push_back({0x01, reader, 0, 0, round, k});
        reads.push_back(boost::asio::co_spawn(h.rt.executor(), read_answers(answers, *link, commands[reader]),
                                              boost::asio::use_future));
      }
      for (int reader = 0; reader < kReaders; ++reader) {
        auto r = reads[reader].get();
        if (!r && r.error() == AnswerError::ReceiveTimeout) in_time = false;
        if (!in_time) continue;
        ASSERT_TRUE(r) << "round " << int(round) << " reader " << reader;
        ASSERT_EQ(r->size(), 4u);
        for (std::size_t k = 0; k < 4; ++k)
          EXPECT_EQ((*r)[k], SimBoard::answer_for(commands[reader][k], false))
              << "round " << int(round) << " reader " << reader << " command " << k;
      }
    }
    if (in_time) break;
  }
}

// Commands with ids wait for nobody: not for each other (100 answers 200 ms
// late fit in the 5 s time-out of 100 commands only when they wait together)
// and not for a read that holds the turn to wait on id 0.
TEST_F(Exchange, CommandsWithIdsStayConcurrent) {
  SimBoardOptions o;
  o.answer_delay = 200ms;
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto link = h.link();
  ASSERT_TRUE(link);
  std::vector<Bytes> idless;
  for (std::uint8_t i = 0; i < 100; ++i) idless.push_back({0x01, i});
  auto slow = boost::asio::co_spawn(h.rt.executor(), read_answers(answers, *link, idless),
                                    boost::asio::use_future);
  ASSERT_TRUE(h.board.wait_for_commands(1, 10s));  // the id-less read holds the turn
  std::vector<Bytes> with_ids;
  for (std::uint8_t i = 0; i < 100; ++i) with_ids.push_back({0xAD, i, 0, 0, i});
  auto r = read(h, answers, with_ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  for (std::size_t i = 0; i < with_ids.size(); ++i) EXPECT_EQ((*r)[i][1], i);
  // The id-less read gets its answers when its commands have had their turn.
  auto s = slow.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), AnswerError::ReceiveTimeout);
}

TEST_F(Exchange, EmptyReadReturnsNothingAndAFailedWriteIsSendFailed) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto empty = read(h, answers, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto link = h.link();
  ASSERT_TRUE(link);
  std::get<BoardConnection::Udp>(link->value).socket->close();
  auto r = run_on(h.rt, read_answers(answers, *link, {{0xAD, 1, 0, 0}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AnswerError::SendFailed);
}

}  // namespace
}  // namespace zederid_or::workers
