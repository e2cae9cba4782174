// The board command exchange against the simulated board.
#include "tests/support/board_harness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zederid_or::workers {
namespace {

using namespace std::chrono_literals;
using testing::BoardHarness;
using testing::eventually;
using testing::run_on;
using vumi::testing::SimBoard;
using vumi::testing::SimBoardOptions;

using ReadResult = std::expected<std::vector<Bytes>, AnswerError>;

// A read started on the harness's runtime; its result once it has ended.
std::future<ReadResult> start_read(BoardHarness& h, const Answers& answers, const BoardConnection& link,
                                   std::vector<Bytes> commands, std::stop_token client_gone = {}) {
  return boost::asio::co_spawn(h.rt.executor(),
                               read_answers(answers, link, std::move(commands), std::move(client_gone)),
                               boost::asio::use_future);
}

// The same with a limit of its own, for a read whose answer a loaded
// machine may deliver later than the usual limit.
std::future<ReadResult> start_read(BoardHarness& h, const Answers& answers, const BoardConnection& link,
                                   std::vector<Bytes> commands, std::chrono::milliseconds timeout) {
  return boost::asio::co_spawn(h.rt.executor(), read_answers_with_timeout(answers, link, std::move(commands), timeout),
                               boost::asio::use_future);
}

// `count` reads of 100 id-less commands {0x01, k, i}, once the first holds
// the turn and has written its first command and the others wait for it.
std::vector<std::future<ReadResult>> start_queued_reads(BoardHarness& h, const Answers& answers,
                                                        const BoardConnection& link, std::uint8_t count,
                                                        std::stop_token client_gone = {}) {
  std::vector<std::future<ReadResult>> reads;
  for (std::uint8_t k = 0; k < count; ++k) {
    std::vector<Bytes> commands;
    for (std::uint8_t i = 0; i < 100; ++i) commands.push_back({0x01, k, i});
    reads.push_back(start_read(h, answers, link, commands, client_gone));
  }
  EXPECT_TRUE(eventually([&] { return answers.id_zero_queue_length() == count; }));
  EXPECT_TRUE(h.board.wait_for_commands(1, 10s));
  return reads;
}

struct Exchange : ::testing::Test {
  ReadResult read(BoardHarness& h, Answers answers, std::vector<Bytes> commands) {
    auto link = h.link();
    EXPECT_TRUE(link);
    return run_on(h.rt, read_answers(answers, *link, std::move(commands)));
  }

  // What the board received, once a marker command sent after everything
  // else has arrived (one socket to one socket on loopback keeps the order);
  // the marker itself left out.
  std::vector<Bytes> sent_before_marker(BoardHarness& h) {
    auto link = h.link();
    EXPECT_TRUE(link);
    const Bytes marker{0xEE, 0xEE, 0xEE};
    const auto before = h.board.commands().size();
    auto written = run_on(h.rt, link->write_all(marker));
    EXPECT_TRUE(written);
    EXPECT_TRUE(eventually([&] {
      auto c = h.board.commands();
      return c.size() > before && c.back() == marker;
    }));
    auto c = h.board.commands();
    c.pop_back();
    return c;
  }
};

// The command as the client gave it: a command with room for an id goes
// out with bytes 2-3 replaced.
bool same_command(const Bytes& sent, const Bytes& given) {
  if (sent.size() != given.size()) return false;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const bool id_byte = (i == 2 || i == 3) && given[0] == 0xAD;
    if (!id_byte && sent[i] != given[i]) return false;
  }
  return true;
}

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
  // What is judged is which answer each command gets, not how fast: a
  // loaded machine may take longer than the usual limit.
  auto link = h.link();
  ASSERT_TRUE(link);
  auto r = start_read(h, answers, *link, commands, 10s).get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*r)[i], SimBoard::answer_for(commands[i], false));
}

// Each read's commands reach the board in list order: commands with ids do
// not overtake an id-less one that waits for its answer, whether the read
// runs alone or beside the others.
TEST_F(Exchange, EachReadWritesItsCommandsInListOrder) {
  // Byte 1: the read (high nibble) and the place in it (low nibble).
  const std::vector<std::vector<Bytes>> reads = {
      {{0x01, 0x00}, {0x02, 0x01}, {0xAD, 0x02, 0, 0}, {0x03, 0x03}},
      {{0xAD, 0x10, 0, 0}, {0x01, 0x11}, {0xAD, 0x12, 0, 0}, {0x01, 0x13}, {0xAD, 0x14, 0, 0}},
      {{0x01, 0x20}, {0xAD, 0x21, 0, 0}, {0xAD, 0x22, 0, 0}, {0xAD, 0x23, 0, 0}},
      {{0xAD, 0x30, 0, 0}, {0xAD, 0x31, 0, 0}, {0x01, 0x32}},
      {{0xAD, 0x40}, {0xAD, 0x41, 0, 0, 0x99}, {0xAD, 0x42, 0}, {0x01, 0x43}},  // 0xAD with no room: id-less
      {{0xAD, 0x50, 0, 0}, {0xAD, 0x51, 0, 0}},
  };
  SimBoardOptions o;
  o.answer_delay = 5ms;  // every answer comes late: anything out of order overtakes
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto link = h.link();
  ASSERT_TRUE(link);
  // A limit far beyond the board's delays: the order never depends on timing.
  auto start = [&](const std::vector<Bytes>& commands) {
    return boost::asio::co_spawn(h.rt.executor(), read_answers_with_timeout(answers, *link, commands, 5s),
                                 boost::asio::use_future);
  };
  auto check = [&](const std::vector<Bytes>& commands, std::vector<Bytes> sent,
                   ReadResult r) {
    ASSERT_TRUE(r);
    ASSERT_EQ(sent.size(), commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      EXPECT_TRUE(same_command(sent[i], commands[i])) << "command " << i;
      EXPECT_EQ((*r)[i], SimBoard::answer_for(sent[i], false)) << "command " << i;
    }
  };
  std::size_t seen = 0;
  for (const auto& commands : reads) {
    SCOPED_TRACE(::testing::Message() << "alone: read " << int(commands[0][1] >> 4));
    auto r = start(commands).get();
    auto all = h.board.commands();
    check(commands, std::vector<Bytes>(all.begin() + std::ptrdiff_t(seen), all.end()), std::move(r));
    seen = all.size();
  }
  std::vector<std::future<ReadResult>> together;
  for (const auto& commands : reads) together.push_back(start(commands));
  std::vector<ReadResult> results;
  for (auto& f : together) results.push_back(f.get());
  auto all = h.board.commands();
  for (std::size_t k = 0; k < reads.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "together: read " << k);
    std::vector<Bytes> own;
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].size() > 1 && all[i][1] >> 4 == int(k)) own.push_back(all[i]);
    check(reads[k], own, std::move(results[k]));
  }
}

// A read that must wait for the turn counts the wait against its limit:
// behind three reads that each hold the turn for 5 s, a read of one id-less
// command ends at its own 50 ms, and its command is never written.
TEST_F(Exchange, AReadWaitingForTheTurnEndsWithinItsOwnLimit) {
  SimBoardOptions o;
  o.drop_every = 1;  // the board never answers
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto link = h.link();
  ASSERT_TRUE(link);
  auto holding = start_queued_reads(h, answers, *link, 3);

  const auto start = std::chrono::steady_clock::now();
  auto r = read(h, answers, {{0x02, 0x77}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AnswerError::ReceiveTimeout);
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 4s);  // the holders end after 5 s

  for (auto& f : holding) {
    auto held = f.get();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), AnswerError::ReceiveTimeout);
  }
  // Past its limit no read wrote another id-less command: at most the
  // first of each holder went out, and the late read's never did.
  auto sent = sent_before_marker(h);
  EXPECT_GE(sent.size(), 1u);
  for (const auto& c : sent) {
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], 0x01);
    EXPECT_EQ(c[2], 0) << "command " << int(c[2]) << " of read " << int(c[1]);
  }
  EXPECT_EQ(answers.id_zero_queue_length(), 0u);
}

// A read whose caller has gone ends at once and gives its turn up, writing
// nothing more: thirty stopped reads of 100 id-less commands leave the turn
// to a later read, which gets its own answer.
TEST_F(Exchange, AStoppedReadEndsAtOnceAndGivesItsTurnUp) {
  SimBoardOptions o;
  o.drop_every = 1;  // silent: the one answer below is sent by hand
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto link = h.link();
  ASSERT_TRUE(link);
  std::stop_source gone;
  auto stopped = start_queued_reads(h, answers, *link, 30, gone.get_token());

  const auto stop = std::chrono::steady_clock::now();
  gone.request_stop();
  for (auto& f : stopped) {
    // Otherwise the first would hold the turn for its 5 s.
    ASSERT_EQ(f.wait_until(stop + 4s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  EXPECT_EQ(answers.id_zero_queue_length(), 0u);

  const Bytes command{0x02, 0x77};
  auto later = start_read(h, answers, *link, {command}, 10s);
  ASSERT_TRUE(h.board.wait_for_commands(2, 10s));
  ASSERT_TRUE(h.board.send_payload(SimBoard::answer_for(command, false)));
  auto r = later.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front(), SimBoard::answer_for(command, false));
  // Of the stopped reads only the first command of the one that held the
  // turn went out.
  auto sent = sent_before_marker(h);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 3u);
  EXPECT_EQ(sent[0][2], 0);
  EXPECT_EQ(sent[1], command);
}

// Id-less answers cannot be told apart: a read's id-less command keeps the
// turn until its answer came (or 50 ms from its write passed), even when its
// read has ended, and then has those 50 ms whatever its read waited for the
// turn. Clients looping id-less reads against boards that answer within
// 50 ms: every read that succeeds carries its own answers. An answer later
// than 50 ms after its write (a loaded machine) fails its read, whose
// command was written, and can reach the reads after it: once such a read
// has failed, later ones are not judged.
TEST_F(Exchange, LoopingIdlessReadsEachGetTheirOwnAnswers) {
  using std::chrono::steady_clock;
  struct Case {
    int delay_ms;
    std::vector<std::uint8_t> sizes;  // commands per read, one entry per client
    std::uint8_t reads;               // per client
  };
  const Case cases[] = {
      {5, {1, 1}, 40},   {5, {3, 3, 3}, 15}, {30, {1, 1}, 30}, {30, {1, 1, 1}, 20},
      {30, {1, 3}, 15},  {45, {1, 1}, 20},   {45, {1, 1, 1}, 15}, {45, {3, 3}, 10},
  };
  struct Done {
    std::vector<Bytes> commands;
    ReadResult result;
    steady_clock::time_point ended;  // certainly after the read ended
  };
  int own = 0;
  // A loaded machine can make every read of a round late: a round that
  // judged none is run again.
  for (int round = 0; round < 3 && own == 0; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.delay_ms << " ms, " << c.sizes.size() << " clients, "
                                        << int(c.sizes.back()) << " commands");
      SimBoardOptions o;
      o.answer_delay = std::chrono::milliseconds(c.delay_ms);
      BoardHarness h(o);
      ASSERT_TRUE(h.connect().value().has_value());
      auto answers = h.pump_answers();
      auto link = h.link();
      ASSERT_TRUE(link);
      std::mutex mutex;
      std::vector<Done> done;
      std::vector<std::thread> clients;
      for (std::uint8_t client = 0; client < c.sizes.size(); ++client) {
        clients.emplace_back([&, client] {
          for (std::uint8_t read = 0; read < c.reads; ++read) {
            // Byte 1: the client; bytes 4-5: the read and the place in it.
            std::vector<Bytes> commands;
            for (std::uint8_t k = 0; k < c.sizes[client]; ++k) commands.push_back({0x01, client, 0, 0, read, k});
            auto r = start_read(h, answers, *link, commands).get();
            std::lock_guard lock(mutex);
            done.push_back({std::move(commands), std::move(r), steady_clock::now()});
          }
        });
      }
      for (auto& t : clients) t.join();
      const auto sent = sent_before_marker(h);
      auto first_failure = steady_clock::time_point::max();
      for (const auto& d : done) {
        if (d.result) continue;
        EXPECT_EQ(d.result.error(), AnswerError::ReceiveTimeout);
        if (std::find(sent.begin(), sent.end(), d.commands.front()) != sent.end())
          first_failure = std::min(first_failure, d.ended);
      }
      for (const auto& d : done) {
        // The failed read ended before the reads its late answer reached
        // (seen here within 200 ms of each other).
        if (!d.result || d.ended + 200ms > first_failure) continue;
        ++own;
        for (std::size_t k = 0; k < d.commands.size(); ++k)
          EXPECT_EQ((*d.result)[k], SimBoard::answer_for(d.commands[k], false))
              << "client " << int(d.commands[k][1]) << " read " << int(d.commands[k][4]) << " command " << k;
      }
    }
  }
  EXPECT_GT(own, 0);
}

// Files what the board sends as pump_answers does, noting when each answer
// was filed (an instant certainly after it was).
struct FilingTimes {
  std::mutex mutex;
  std::vector<std::pair<Bytes, std::chrono::steady_clock::time_point>> filed;

  std::optional<std::chrono::steady_clock::time_point> of(const Bytes& answer) {
    std::lock_guard lock(mutex);
    for (const auto& [a, at] : filed)
      if (a == answer) return at;
    return std::nullopt;
  }
};

Answers pump_noting_times(BoardHarness& h, std::shared_ptr<FilingTimes> times) {
  auto answers = Answers::create(128);
  boost::asio::co_spawn(
      h.rt.executor(),
      [](Receiver<Bytes> rx, Answers a, std::shared_ptr<FilingTimes> t) -> boost::asio::awaitable<void> {
        while (auto c = co_await rx.recv()) {
          Bytes copy = *c;
          a.store_answer(std::move(*c));
          std::lock_guard lock(t->mutex);
          t->filed.emplace_back(std::move(copy), std::chrono::steady_clock::now());
        }
      }(h.data_rx, answers, times),
      boost::asio::detached);
  return answers;
}

// A client that leaves 10 ms after its id-less read started: the read ends
// at once, and the next read gets its own answer, not the one on its way to
// the read that left. Only an answer later than 50 ms after its write (a
// loaded machine) may reach the next read; a round whose left answer was
// filed later than 50 ms after its read started proves nothing and is not
// counted: rounds go on until 20 are judged. A loaded machine judges few, so
// the rounds are bounded only far above its need (and below ctest's limit).
TEST_F(Exchange, AnIdlessAnswerIsNotPassedOnWhenItsReadHasEnded) {
  for (int delay_ms : {30, 45}) {
    SCOPED_TRACE(::testing::Message() << delay_ms << " ms");
    SimBoardOptions o;
    o.answer_delay = std::chrono::milliseconds(delay_ms);
    BoardHarness h(o);
    ASSERT_TRUE(h.connect().value().has_value());
    auto times = std::make_shared<FilingTimes>();
    auto answers = pump_noting_times(h, times);
    auto link = h.link();
    ASSERT_TRUE(link);
    int own = 0;
    const auto tried_until = std::chrono::steady_clock::now() + 45s;
    for (int round = 0; own < 20 && round < 500 && std::chrono::steady_clock::now() < tried_until; ++round) {
      const auto tag = static_cast<std::uint8_t>(round);
      const auto turn = static_cast<std::uint8_t>(round >> 8);
      const Bytes left_command{0x01, 0xAA, 0, 0, tag, turn};
      const Bytes next_command{0x01, 0xBB, 0, 0, tag, turn};
      const auto left_answer = SimBoard::answer_for(left_command, false);
      const auto next_answer = SimBoard::answer_for(next_command, false);
      std::stop_source gone;
      const auto before = h.board.commands().size();
      const auto start = std::chrono::steady_clock::now();
      auto left = start_read(h, answers, *link, {left_command}, gone.get_token());
      h.board.wait_for_commands(before + 1, 10ms);  // gone once its command went out, or at 10 ms
      gone.request_stop();
      auto next = start_read(h, answers, *link, {next_command}).get();
      ASSERT_EQ(left.wait_for(0s), std::future_status::ready);  // it ended at once
      const auto left_result = left.get();
      const bool left_written = left_result || left_result.error() != AnswerError::SendFailed;
      // A command written before its read ended reaches the board at once.
      const bool next_written = next || eventually([&] {
        auto c = h.board.commands();
        return std::find(c.begin() + std::ptrdiff_t(before), c.end(), next_command) != c.end();
      }, 1s);
      // Every answer of the round is in before the next one starts.
      ASSERT_TRUE(eventually([&] {
        return (!left_written || times->of(left_answer)) && (!next_written || times->of(next_answer));
      }));
      if (!left_written || !next || *times->of(left_answer) - start > 50ms) continue;
      EXPECT_EQ(next->front(), next_answer) << "round " << round;
      ++own;
    }
    EXPECT_GT(own, 0);
  }
}

// The turn waits for the answer of a read that has gone for 50 ms from its
// write at the most, not for that read's limit: behind three reads of 100
// id-less commands whose clients left, a read of one command ends within
// its own limit plus 50 ms (5 s each if the turn waited for their limits).
TEST_F(Exchange, AReadBehindReadsThatLeftEndsWithinItsLimitPlusTheAnswerTime) {
  SimBoardOptions o;
  o.drop_every = 1;  // silent: the waits run to their end
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto link = h.link();
  ASSERT_TRUE(link);
  std::stop_source gone;
  auto left = start_queued_reads(h, answers, *link, 3, gone.get_token());
  gone.request_stop();

  const auto start = std::chrono::steady_clock::now();
  auto r = read(h, answers, {{0x02, 0x77}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AnswerError::ReceiveTimeout);
  EXPECT_LT(took, 50ms + 50ms + 2s);  // slack for a loaded machine
  for (auto& f : left) EXPECT_FALSE(f.get());
}

// A disconnect ends the reads of the dropped link at once, as a dropped
// link answers: a command written and never answered times out, a command
// not yet written fails to go out.
TEST_F(Exchange, ADisconnectEndsTheReadsOfTheDroppedLink) {
  SimBoardOptions o;
  o.drop_every = 1;
  BoardHarness h(o);
  ASSERT_TRUE(h.connect().value().has_value());
  auto answers = h.pump_answers();
  auto link = h.link();
  ASSERT_TRUE(link);
  std::vector<std::future<ReadResult>> reads;
  // Three reads that write a command with an id and then queue for the
  // turn (one of them gets it and writes), and one that only queues.
  for (std::uint8_t k = 0; k < 4; ++k) {
    std::vector<Bytes> commands;
    if (k < 3) commands.push_back({0xAD, k, 0, 0});
    for (std::uint8_t i = 0; i < 100; ++i) commands.push_back({0x01, k, i});
    reads.push_back(start_read(h, answers, *link, commands));
    if (k < 3) {
      ASSERT_TRUE(h.board.wait_for_commands(k + 2u, 10s));  // the first also writes an id-less one
    }
  }
  ASSERT_TRUE(eventually([&] { return answers.id_zero_queue_length() == 4; }));
  link.reset();

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_on(h.rt, h.worker.disconnect()).value().has_value());
  for (std::size_t k = 0; k < reads.size(); ++k) {
    // They would otherwise end at their 5 s limit.
    ASSERT_EQ(reads[k].wait_until(before + 4s), std::future_status::ready) << "read " << k;
    auto r = reads[k].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k < 3 ? AnswerError::ReceiveTimeout : AnswerError::SendFailed) << "read " << k;
  }
  EXPECT_EQ(h.board.commands().size(), 4u);
  EXPECT_EQ(answers.id_zero_queue_length(), 0u);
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

// Past the read's one deadline an id-less command is no longer written: an
// answer to it could reach the read that holds the turn next.
TEST_F(Exchange, ManyCommandsWithoutIdToASilentBoardShareOneDeadlineAndOnlyTheFirstIsWritten) {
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
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5s + 5s);  // one limit of 5 s, not one per command
  EXPECT_EQ(sent_before_marker(h), std::vector<Bytes>{commands.front()});
}

// Reads of commands with and without ids from several tasks at once: every
// read gets the answers of its own commands, in order.
TEST_F(Exchange, ConcurrentMixedReadsKeepTheirOwnAnswers) {
  // Each read has 200 ms, which a loaded machine may let pass: a read that
  // ran out of time says nothing about whose answers the others got, and
  // its late answer could reach a later read, so the run starts again on a
  // fresh board.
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
      std::vector<std::future<ReadResult>> reads;
      for (std::uint8_t reader = 0; reader < kReaders; ++reader) {
        // Id-less and with an id by turns; which comes first changes by reader.
        for (std::uint8_t k = 0; k < 4; ++k)
          commands[reader].push_back(
              {(k + reader) % 2 ? std::uint8_t(0xAD) : std::uint8_t(0x01), reader, 0, 0, round, k});
        reads.push_back(start_read(h, answers, *link, commands[reader]));
      }
      for (std::uint8_t reader = 0; reader < kReaders; ++reader) {
        auto r = reads[reader].get();
        if (!r && r.error() == AnswerError::ReceiveTimeout) in_time = false;
        if (!in_time) continue;
        ASSERT_TRUE(r) << "round " << int(round) << " reader " << int(reader);
        ASSERT_EQ(r->size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
          // The board echoes byte 1 and the bytes after byte 3.
          const Bytes& a = (*r)[k];
          ASSERT_EQ(a.size(), 8u);
          EXPECT_EQ(a[0], commands[reader][k][0] == 0xAD ? 0xAD : 0xAC);
          EXPECT_EQ((Bytes{a[1], a[6], a[7]}), (Bytes{reader, round, std::uint8_t(k)}))
              << "round " << int(round) << " reader " << int(reader) << " command " << k;
        }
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
  auto slow = start_read(h, answers, *link, idless);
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
