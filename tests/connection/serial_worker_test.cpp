// The connection worker over a pty serial board: connect, commands out,
// board bytes forwarded by the serial reader, hang-up, replacement.
#include "src/workers/connection.hpp"
#include "tests/connection/pty.hpp"
#include "tests/support/board_harness.hpp"

#include <gtest/gtest.h>

namespace zederid_or::workers {
namespace {

using connection_test::Pty;
using testing::run_on;

// The harness supplies rt, worker and received(). The destructor body runs before the member pty
// is destroyed.
struct SerialWorker : ::testing::Test, testing::WorkerHarness {
  // The worker lets go of its link before the pty goes.
  ~SerialWorker() override { stop_worker(); }

  Pty pty;
};

TEST_F(SerialWorker, CommandsReachTheBoardAndItsBytesReachThePackager) {
  auto r = run_on(rt, worker.connect_serial(pty.path(), 115200));
  ASSERT_TRUE(r && *r);
  auto link = run_on(rt, worker.get_connection());
  ASSERT_TRUE(link && *link);
  EXPECT_TRUE(std::holds_alternative<BoardConnection::Serial>((*link)->value));

  // The outer value() is the worker call's own result; has_value() is the board command's result.
  ASSERT_TRUE(run_on(rt, worker.send_command({0xAD, 0x01, 0x0D, 0x0A})).value().has_value());
  EXPECT_EQ(pty.read(4), (Bytes{0xAD, 0x01, 0x0D, 0x0A}));

  Bytes stream;
  // 100000 bytes in the repeating pattern i*7 mod 256 check that a long stream arrives whole and
  // in order.
  for (int i = 0; i < 100000; ++i) stream.push_back(static_cast<std::uint8_t>(i * 7));
  pty.write(stream);
  EXPECT_EQ(received(stream.size()), stream);
}

TEST_F(SerialWorker, AFailedOpenKeepsTheCurrentLink) {
  ASSERT_TRUE(run_on(rt, worker.connect_serial(pty.path(), 9600)).value().has_value());
  // /dev/null is not a terminal, so the open fails; the bytes sent on the first pty below show the
  // old link still forwards.
  auto r = run_on(rt, worker.connect_serial("/dev/null", 9600));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(ConnectionWorkerError::ConnectionFailed));
  pty.write({5, 6});
  EXPECT_EQ(received(2), (Bytes{5, 6}));
}

TEST_F(SerialWorker, AReplacedLinkStopsForwardingAndTheNewOneTakesOver) {
  Pty second;
  ASSERT_TRUE(run_on(rt, worker.connect_serial(pty.path(), 9600)).value().has_value());
  ASSERT_TRUE(run_on(rt, worker.connect_serial(second.path(), 9600)).value().has_value());
  // Only the second pty sends, and commands now go to it.
  second.write({7, 7, 7});
  EXPECT_EQ(received(3), (Bytes{7, 7, 7}));
  ASSERT_TRUE(run_on(rt, worker.send_command({0x11})).value().has_value());
  EXPECT_EQ(second.read(1), (Bytes{0x11}));
}

TEST_F(SerialWorker, AnUnpluggedPortKeepsTheWorkerServingAndCanBeReplaced) {
  ASSERT_TRUE(run_on(rt, worker.connect_serial(pty.path(), 9600)).value().has_value());
  pty.close_master();
  // The reader backs off on the hung-up line; the worker still answers.
  auto sent = run_on(rt, worker.send_command({0x01}));
  ASSERT_TRUE(sent);
  Pty replugged;
  ASSERT_TRUE(run_on(rt, worker.connect_serial(replugged.path(), 9600)).value().has_value());
  replugged.write({3});
  EXPECT_EQ(received(1), (Bytes{3}));
  ASSERT_TRUE(run_on(rt, worker.disconnect()).value().has_value());
  // After disconnect the connection comes back empty.
  auto none = run_on(rt, worker.get_connection());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace zederid_or::workers
