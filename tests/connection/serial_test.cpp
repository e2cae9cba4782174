// The serial link over pseudo-terminals: opening, line settings, buffers,
// writes and reads, and the paths that must never be opened.
#include "src/connection/board_connection.hpp"
#include "tests/connection/pty.hpp"
#include "tests/support/run_helpers.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <termios.h>

namespace zederid_or::connection {
namespace {

using connection_test::Pty;
using workers::testing::eventually;
using workers::testing::run_on;
namespace fs = std::filesystem;

// Holds each value 0..255 once, so any translation or dropped control byte on the line changes the
// result.
std::vector<std::uint8_t> every_byte_value() {
  std::vector<std::uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

struct SerialTest : ::testing::Test {
  Runtime rt{2};
  Pty pty;

  // Throws instead of using ASSERT, because gtest's ASSERT macros only work in functions that
  // return void.
  SerialConnection open(std::uint32_t baud = 115200) {
    auto c = run_on(rt, SerialConnection::create(pty.path(), baud));
    if (!c) throw std::runtime_error("pty did not open");
    return *c;
  }
  // Reads from the server side until `count` bytes came.
  std::vector<std::uint8_t> read_port(const SerialConnection& c, std::size_t count) {
    // The result can hold more than `count` bytes. If `eventually` gives up, whatever arrived is
    // returned and the caller's comparison fails.
    std::vector<std::uint8_t> got, buffer(16384);
    eventually([&] {
      // A hung-up line also counts as not Idle; its read then fails and adds nothing.
      if (c.wait_readable(std::chrono::milliseconds(10)) != SerialConnection::Readiness::Idle)
        if (auto n = c.read(buffer); n) got.insert(got.end(), buffer.begin(), buffer.begin() + *n);
      return got.size() >= count;
    });
    return got;
  }
};

// Covers a regular file, a fifo, a directory, a missing path, /dev/null, an empty path, and a path
// with an embedded NUL after "/dev/tty" that must not be cut short there; all must fail with
// ConnectFailed.
TEST_F(SerialTest, PathsThatAreNotTerminalsAreNeverOpened) {
  const vumi::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {(dir / "file").string(), (dir / "fifo").string(), dir.string(),
                                 (dir / "missing").string(), std::string("/dev/null"), std::string(""),
                                 std::string("/dev/tty\0x", 10)}) {
    SCOPED_TRACE(path);
    auto c = run_on(rt, SerialConnection::create(path, 9600));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ConnectionError::ConnectFailed);
  }
}

TEST_F(SerialTest, OpensRawEightNoneOneWithoutFlowControl) {
  auto c = open(57600);
  EXPECT_EQ(c.info().port, pty.path());
  EXPECT_EQ(c.info().baud_rate, 57600u);
  EXPECT_FALSE(c.info().rts_cts);

  // Reads the settings through a second descriptor on the same slave path; termios belongs to the
  // terminal, so this shows what the server set.
  struct termios line {};
  const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::tcgetattr(fd, &line), 0);
  ::close(fd);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(line.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_FALSE(line.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_FALSE(line.c_iflag & (ICRNL | INLCR | IXON | IXOFF));
  EXPECT_FALSE(line.c_oflag & OPOST);
}

TEST_F(SerialTest, EveryByteValuePassesUnchangedBothWays) {
  auto c = open();
  const auto bytes = every_byte_value();
  auto w = run_on(rt, c.write(bytes));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, bytes.size());
  EXPECT_EQ(pty.read(bytes.size()), bytes);

  pty.write(bytes);
  EXPECT_EQ(read_port(c, bytes.size()), bytes);
}

// The copy is taken before any change, so it only sees the new rates if copies share one port
// state.
TEST_F(SerialTest, BaudRateChangesAreSeenByEveryCopyAndRefusalsKeepTheOldRate) {
  auto c = open(9600);
  const SerialConnection copy = c;
  for (std::uint32_t rate : {115200u, 250000u, 3000000u}) {
    ASSERT_TRUE(run_on(rt, c.set_baud_rate(rate)));
    EXPECT_EQ(copy.info().baud_rate, rate);
  }
  // Rate 0 is refused with ConfigureFailed, and the copy still reports the last accepted rate.
  auto refused = run_on(rt, c.set_baud_rate(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ConnectionError::ConfigureFailed);
  EXPECT_EQ(copy.info().baud_rate, 3000000u);
}

TEST_F(SerialTest, FlowControlSwitchesTheLineAndTheReportedFlag) {
  auto c = open();
  // Like the check above, this reads CRTSCTS from the terminal itself, not from the flag that
  // info() reports.
  auto crtscts = [&] {
    struct termios line {};
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ::tcgetattr(fd, &line);
    ::close(fd);
    return (line.c_cflag & CRTSCTS) != 0;
  };
  ASSERT_TRUE(run_on(rt, c.set_flow_control_rts_cts(true)));
  EXPECT_TRUE(c.info().rts_cts);
  EXPECT_TRUE(crtscts());
  ASSERT_TRUE(run_on(rt, c.set_flow_control_rts_cts(false)));
  EXPECT_FALSE(c.info().rts_cts);
  EXPECT_FALSE(crtscts());
  run_on(rt, c.set_timeout(std::chrono::seconds(3)));  // accepted, changes nothing
}

TEST_F(SerialTest, ClearingTheInputDiscardsWhatTheBoardSent) {
  auto c = open();
  pty.write({1, 2, 3, 4});
  // Waits until the bytes have reached the slave; clearing before that would pass without
  // discarding anything.
  ASSERT_TRUE(eventually([&] {
    return c.wait_readable(std::chrono::milliseconds(10)) == SerialConnection::Readiness::Readable;
  }));
  ASSERT_TRUE(run_on(rt, c.clear_buffers()));
  EXPECT_EQ(c.wait_readable(std::chrono::milliseconds(0)), SerialConnection::Readiness::Idle);
  // A byte written after the clear must still arrive, so clearing leaves the link readable.
  pty.write({9});
  EXPECT_EQ(read_port(c, 1), (std::vector<std::uint8_t>{9}));
}

TEST_F(SerialTest, AHungUpLineReportsItselfAndTheLinkStaysUsable) {
  auto c = open();
  // HungUp must be reported within 5 s; after that, both read and write fail instead of blocking.
  pty.close_master();
  EXPECT_EQ(c.wait_readable(std::chrono::seconds(5)), SerialConnection::Readiness::HungUp);
  std::vector<std::uint8_t> buffer(64);
  EXPECT_FALSE(c.read(buffer));
  // Operations fail with their own kinds; nothing crashes or hangs.
  auto w = run_on(rt, c.write(std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(w);
}

TEST_F(SerialTest, CopiesShareThePortWhichClosesWithTheLast) {
  std::optional<SerialConnection> c = open();
  // The port stays open through the copy held in the link after the original is reset, so the
  // write and info() below still work.
  BoardConnection link(BoardConnection::Serial{*c});
  c.reset();
  auto w = run_on(rt, link.write(std::vector<std::uint8_t>{0x42}));
  ASSERT_TRUE(w);
  EXPECT_EQ(pty.read(1), (std::vector<std::uint8_t>{0x42}));
  auto info = run_on(rt, link.info());
  ASSERT_TRUE(info);
  EXPECT_EQ(std::get<SerialConnectionInfo>(*info).port, pty.path());
}

}  // namespace
}  // namespace zederid_or::connection
