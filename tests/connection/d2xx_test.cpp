// The D2XX link over our fake libftd2xx.so.
#include "src/workers/answers.hpp"
#include "src/workers/connection.hpp"
#include "tests/connection/ftdi_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace zederid_or::connection {
namespace {

using connection_test::Bytes;
using connection_test::FtdiTest;
using workers::testing::eventually;
using workers::testing::run_on;
using namespace std::chrono_literals;

// FT01 reports COM port 7. FT02 is registered with -1, which info turns into no port. open runs
// create on the fixture's runtime and throws on failure, so tests get a usable link directly.
struct D2xxTest : FtdiTest {
  D2xxTest() {
    d2xx.add_device("FT01", "Vumi board A", 7);
    d2xx.add_device("FT02", "Vumi board B", -1);
  }
  D2xxConnection open(const char* serial = "FT01", std::uint32_t baud = 3000000) {
    auto c = run_on(rt, D2xxConnection::create(serial, baud));
    if (!c) throw std::runtime_error("D2XX device did not open");
    return *c;
  }
};

// Connecting must apply the given baud rate, 5 ms read and write time-outs, and no flow control.
// info must then report those same values.
TEST_F(D2xxTest, ConnectSetsTheLineAndInfoDescribesIt) {
  auto c = open("FT01", 921600);
  EXPECT_EQ(d2xx.setting("FT01", "baud_rate"), 921600);
  EXPECT_EQ(d2xx.setting("FT01", "read_timeout"), 5);
  EXPECT_EQ(d2xx.setting("FT01", "write_timeout"), 5);
  EXPECT_EQ(d2xx.setting("FT01", "flow"), 0);
  auto info = run_on(rt, c.info());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->serial_number, "FT01");
  EXPECT_EQ(info->com_port, 7u);
  EXPECT_EQ(info->baud_rate, 921600u);
  EXPECT_FALSE(info->rts_cts);

  auto other = open("FT02");
  auto none = run_on(rt, other.info());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->com_port, std::nullopt);
}

// Each case resets the fake and fails the named call once. opens counts FT_OpenEx calls: an
// unknown serial costs one, and a serial holding a NUL costs none. Failures after the open map to
// ConfigureFailed. After any failure the device must be closed, and a fresh create must succeed.
TEST_F(D2xxTest, OpenFailuresAndTheirKinds) {
  struct Case {
    std::string serial;
    const char* failing;
    ConnectionError expected;
    int opens;  // FT_OpenEx calls made
  };
  // The literal is split so that "\0" stays a lone NUL rather than merging with "01" into one
  // octal escape. The length of 5 keeps that NUL in the string.
  for (const auto& c : std::vector<Case>{
           {"NOPE", nullptr, ConnectionError::ConnectFailed, 1},
           {std::string("FT\0" "01", 5), nullptr, ConnectionError::ConnectFailed, 0},
           {"FT01", "FT_OpenEx", ConnectionError::ConnectFailed, 1},
           {"FT01", "FT_SetDataCharacteristics", ConnectionError::ConfigureFailed, 1},
           {"FT01", "FT_SetBaudRate", ConnectionError::ConfigureFailed, 1},
           {"FT01", "FT_SetTimeouts", ConnectionError::ConfigureFailed, 1},
           {"FT01", "FT_SetFlowControl", ConnectionError::ConfigureFailed, 1},
       }) {
    SCOPED_TRACE(c.failing ? c.failing : c.serial);
    d2xx.reset();
    d2xx.add_device("FT01", "Vumi board A", 7);
    if (c.failing) d2xx.fail(c.failing, 1);
    auto r = run_on(rt, D2xxConnection::create(c.serial, 9600));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(calls(d2xx, "FT_OpenEx"), c.opens);
    // Nothing stays open: the next attempt opens the device.
    EXPECT_EQ(d2xx.is_open("FT01"), 0);
    EXPECT_TRUE(run_on(rt, D2xxConnection::create("FT01", 9600)));
  }
}

// 1900 µs becomes 1 ms, so partial milliseconds are dropped. 2^32 ms does not fit in 32 bits, and
// a negative value is refused too; both give ConfigureFailed rather than a wrapped value.
// 0xFFFFFFFF ms is the largest value accepted.
TEST_F(D2xxTest, TimeoutsAreWholeMillisecondsAndNeverTruncated) {
  auto c = open();
  ASSERT_TRUE(run_on(rt, c.set_timeouts(1900us, 2500ms)));
  EXPECT_EQ(d2xx.setting("FT01", "read_timeout"), 1);
  EXPECT_EQ(d2xx.setting("FT01", "write_timeout"), 2500);
  for (auto bad : {std::chrono::nanoseconds(std::chrono::milliseconds(1LL << 32)), std::chrono::nanoseconds(-1)}) {
    auto r = run_on(rt, c.set_timeouts(bad, 5ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ConnectionError::ConfigureFailed);
  }
  ASSERT_TRUE(run_on(rt, c.set_timeouts(std::chrono::milliseconds(0xFFFFFFFFLL), 0ms)));
  EXPECT_EQ(d2xx.setting("FT01", "read_timeout"), 0xFFFFFFFFLL);
}

// After a refused call, the shared baud_rate and rts_cts_enabled keep their old values. A later
// success updates both the device, with flow 0x0100, and the reported flag.
TEST_F(D2xxTest, RefusedSettingsKeepTheReportedValues) {
  auto c = open("FT01", 9600);
  d2xx.fail("FT_SetBaudRate", 1);
  EXPECT_EQ(run_on(rt, c.set_baud_rate(115200)), std::unexpected(ConnectionError::ConfigureFailed));
  d2xx.fail("FT_SetFlowControl", 1);
  EXPECT_EQ(run_on(rt, c.set_flow_control_rts_cts(true)), std::unexpected(ConnectionError::ConfigureFailed));
  EXPECT_EQ(c.baud_rate->load(), 9600u);
  EXPECT_FALSE(c.rts_cts_enabled->load());
  ASSERT_TRUE(run_on(rt, c.set_flow_control_rts_cts(true)));
  EXPECT_EQ(d2xx.setting("FT01", "flow"), 0x0100);
  EXPECT_TRUE(c.rts_cts_enabled->load());
}

TEST_F(D2xxTest, ComPortFailureLeavesInfoWithoutIt) {
  auto c = open();
  d2xx.fail("FT_GetComPortNumber", 1);
  auto info = run_on(rt, c.info());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->com_port, std::nullopt);
}

// After the failed purge, the transmit count stays at 1. That shows the transmit purge is not
// attempted once the receive purge fails.
TEST_F(D2xxTest, ClearingStopsAtAFailedReceivePurge) {
  auto c = open();
  ASSERT_TRUE(run_on(rt, c.clear_buffers()));
  EXPECT_EQ(d2xx.setting("FT01", "purges_rx"), 1);
  EXPECT_EQ(d2xx.setting("FT01", "purges_tx"), 1);
  d2xx.fail("FT_Purge", 1);
  EXPECT_EQ(run_on(rt, c.clear_buffers()), std::unexpected(ConnectionError::Other));
  EXPECT_EQ(d2xx.setting("FT01", "purges_tx"), 1);
}

// With a limit of 3, the fake takes 3 of the 5 bytes. write reports that count and does not send
// the rest, and a failing FT_Write maps to Timeout.
TEST_F(D2xxTest, WritesAreOneCallPartialOrFailed) {
  auto c = open();
  d2xx.set_write_limit("FT01", 3);
  auto partial = run_on(rt, c.write(Bytes{1, 2, 3, 4, 5}));
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, 3u);
  EXPECT_EQ(written(d2xx, "FT01"), (Bytes{1, 2, 3}));
  d2xx.fail("FT_Write", 1);
  EXPECT_EQ(run_on(rt, c.write(Bytes{1})), std::unexpected(ConnectionError::Timeout));
}

// read is called directly rather than through the runtime. An idle device gives a successful read
// of zero bytes.
TEST_F(D2xxTest, AnIdleReadReturnsNothingAfterTheTimeout) {
  auto c = open();
  Bytes buffer(16384);
  auto n = c.read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  d2xx.fail("FT_Read", 1);
  EXPECT_FALSE(c.read(buffer));
}

// In loopback, what is written comes back through the reader. Chunks are gathered until their
// total reaches the bytes sent, because the reader may split or join commands; the comparison then
// checks that order is kept.
TEST_F(D2xxTest, TheWorkerSendsCommandsAndForwardsTheBoardStream) {
  auto [tx, rx] = workers::channel<workers::Bytes>();
  auto worker = workers::ConnectionWorker::create(std::move(tx));
  auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
  d2xx.set_loopback("FT01", 1);
  auto r = run_on(rt, worker.connect_d2xx("FT01", 115200));
  ASSERT_TRUE(r && *r);
  Bytes sent;
  for (int i = 0; i < 200; ++i) {
    Bytes command{0xAD, static_cast<std::uint8_t>(i), 0x00, 0x01};
    ASSERT_TRUE(run_on(rt, worker.send_command(command)).value().has_value());
    sent.insert(sent.end(), command.begin(), command.end());
  }
  Bytes got;
  while (got.size() < sent.size()) {
    auto chunk = rx.recv_blocking_for(5s);
    ASSERT_TRUE(chunk);
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(got, sent);
  // A failed connect is reported as ConnectionFailed inside a successful outer result.
  auto failed = run_on(rt, worker.connect_d2xx("NOPE", 9600));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::unexpected(workers::ConnectionWorkerError::ConnectionFailed));
  run_on(rt, worker.stop());
  running.wait();
}

// Board reads hold copies of the link; a disconnect ends them, so the device
// is free for the next connect at once. Six reads of 100 id-less commands to
// a board that never answers: one holds the turn, five wait for it.
TEST_F(D2xxTest, ADisconnectEndsTheReadsOfTheLinkAndFreesTheDevice) {
  auto [tx, rx] = workers::channel<workers::Bytes>();
  auto worker = workers::ConnectionWorker::create(std::move(tx));
  auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
  ASSERT_TRUE(run_on(rt, worker.connect_d2xx("FT01", 115200)).value().has_value());
  auto answers = workers::Answers::create(128);
  auto link = run_on(rt, worker.get_connection()).value();
  ASSERT_TRUE(link);
  std::vector<std::future<std::expected<std::vector<workers::Bytes>, workers::AnswerError>>> reads;
  for (std::uint8_t k = 0; k < 6; ++k) {
    std::vector<workers::Bytes> commands;
    for (std::uint8_t i = 0; i < 100; ++i) commands.push_back({0x01, k, i});
    // A limit of a minute: only the disconnect ends them within the wait below.
    reads.push_back(boost::asio::co_spawn(rt.executor(),
                                          workers::read_answers_with_timeout(answers, *link, commands, 60s),
                                          boost::asio::use_future));
  }
  // Dropping the test's copy leaves the six reads as the only holders of the link.
  link.reset();
  // The test waits until all six reads are queued for id zero and exactly one three-byte command
  // has gone out. This pins the state described above before the disconnect.
  ASSERT_TRUE(eventually([&] { return answers.id_zero_queue_length() == 6; }));
  Bytes sent;
  ASSERT_TRUE(eventually([&] {
    auto w = written(d2xx, "FT01");
    sent.insert(sent.end(), w.begin(), w.end());
    return sent.size() == 3;
  }));

  // before is taken ahead of the disconnect, so the 30 s bound below covers the disconnect, the
  // reconnect and the reads ending.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_on(rt, worker.disconnect()).value().has_value());
  // Reconnecting at once succeeds only if the disconnect freed the device.
  EXPECT_TRUE(run_on(rt, worker.connect_d2xx("FT01", 115200)).value().has_value());
  int timed_out = 0;
  for (auto& f : reads) {
    // Generous against a loaded machine; each would otherwise wait out its minute.
    ASSERT_EQ(f.wait_until(before + 30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    // The holder's first command went out and got no answer; the others
    // never wrote.
    if (r.error() == workers::AnswerError::ReceiveTimeout) ++timed_out;
    else EXPECT_EQ(r.error(), workers::AnswerError::SendFailed);
  }
  // Only the holder timed out. The empty write log after the reconnect shows that none of the
  // waiting reads sent anything.
  EXPECT_EQ(timed_out, 1);
  EXPECT_TRUE(written(d2xx, "FT01").empty());
  run_on(rt, worker.stop());
  running.wait();
}

}  // namespace
}  // namespace zederid_or::connection
