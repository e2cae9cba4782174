// The D3XX link over our fake libftd3xx.so: open and its retries, pipe
// time-outs, info, writes and reads, the reader's slices and its drops.
#include "src/workers/connection.hpp"
#include "src/workers/device_readers.hpp"
#include "tests/connection/ftdi_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace zederid_or::connection {
namespace {

using connection_test::Bytes;
using connection_test::FtdiTest;
using workers::testing::run_on;
using namespace std::chrono_literals;

struct D3xxTest : FtdiTest {
  D3xxTest() { d3xx.add_device("USB3A", "FT601 Vumi", -1); }
  D3xxConnection open(const char* serial = "USB3A") {
    auto c = run_on(rt, D3xxConnection::create(serial));
    if (!c) throw std::runtime_error("D3XX device did not open");
    return *c;
  }
};

TEST_F(D3xxTest, ConnectSetsFiveMillisecondPipesAndInfoNamesTheDevice) {
  d3xx.add_device("USB3B", "other", -1);
  auto c = open("USB3B");
  EXPECT_EQ(d3xx.setting("USB3B", "out_pipe_timeout"), 5);
  EXPECT_EQ(d3xx.setting("USB3B", "in_pipe_timeout"), 5);
  auto info = run_on(rt, c.info());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->serial_number, "USB3B");
  EXPECT_EQ(info->description, "other");
  d3xx.fail("FT_GetDeviceInfoList", 1);
  EXPECT_EQ(run_on(rt, c.info()), std::unexpected(ConnectionError::Other));
  d3xx.fail("FT_GetDeviceInfoDetail", 1);
  EXPECT_EQ(run_on(rt, c.info()), std::unexpected(ConnectionError::Other));
}

TEST_F(D3xxTest, InfoDescriptionThatIsNotUtf8IsEmpty) {
  d3xx.add_device("USB3C", "bad \xff\xfe text", -1);
  auto c = open("USB3C");
  auto info = run_on(rt, c.info());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->description, "");
}

TEST_F(D3xxTest, OpenFailuresAndTheirKinds) {
  EXPECT_EQ(run_on(rt, D3xxConnection::create("NOPE")), std::unexpected(ConnectionError::ConnectFailed));
  EXPECT_EQ(run_on(rt, D3xxConnection::create(std::string("USB\0" "3A", 6))),
            std::unexpected(ConnectionError::ConnectFailed));
  EXPECT_EQ(calls(d3xx, "FT_Create"), 1);  // the NUL never reached the library
  d3xx.fail("FT_SetPipeTimeout", 1);
  EXPECT_EQ(run_on(rt, D3xxConnection::create("USB3A")), std::unexpected(ConnectionError::ConfigureFailed));
  EXPECT_EQ(d3xx.is_open("USB3A"), 0);
}

TEST_F(D3xxTest, RetriesWaitThirtyMillisecondsMoreEachTimeUntilTheLimit) {
  d3xx.fail("FT_Create", -1);
  // Long enough that the first seven attempts (due by 630 ms) fit on a
  // loaded machine too.
  const auto start = std::chrono::steady_clock::now();
  auto r = run_on(rt, D3xxConnection::new_with_timeout("USB3A", 3000ms));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, std::unexpected(ConnectionError::ConnectFailed));
  // It waits on until the limit has passed, not only until the last retry
  // that fits before it.
  EXPECT_GE(elapsed, 3000ms);
  EXPECT_LT(elapsed, 3000ms + 5s);
  const auto t = call_times(d3xx, "FT_Create");
  ASSERT_GE(t.size(), 7u);
  // At once, then ~30, 90, 180, 300, 450, 630, 840, 1080, 1350, 1650, 1980,
  // 2340 and 2730 ms.
  ASSERT_LE(t.size(), 14u);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 30.0 * static_cast<double>(i) - 1);
  // No retry was due after the limit. On a loaded machine a retry may start
  // late, so its due time is bounded from below (the previous attempt's
  // start plus its wait) and the limit's end from above (2970 ms after the
  // first retry was due, which was before that retry started).
  const std::size_t n = t.size();
  EXPECT_LE(t[n - 2] + 30.0 * static_cast<double>(n - 1), t[1] + 2970.0 + 1);
}

TEST_F(D3xxTest, ADeviceThatAppearsDuringTheRetriesIsConnected) {
  d3xx.fail("FT_Create", 3);
  auto r = run_on(rt, D3xxConnection::new_with_timeout("USB3A", 60s));
  ASSERT_TRUE(r);
  EXPECT_EQ(calls(d3xx, "FT_Create"), 4);
}

TEST_F(D3xxTest, ALimitOfZeroTriesOnce) {
  d3xx.fail("FT_Create", -1);
  EXPECT_FALSE(run_on(rt, D3xxConnection::new_with_timeout("USB3A", 0ms)));
  EXPECT_EQ(calls(d3xx, "FT_Create"), 1);
}

TEST_F(D3xxTest, TimeoutsGoOutPipeFirstAndAreNeverTruncated) {
  auto c = open();
  ASSERT_TRUE(run_on(rt, c.set_timeouts(1500ms, 2ms)));
  EXPECT_EQ(d3xx.setting("USB3A", "out_pipe_timeout"), 2);
  EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), 1500);
  d3xx.fail("FT_SetPipeTimeout", 1);
  EXPECT_EQ(run_on(rt, c.set_timeouts(7ms, 7ms)), std::unexpected(ConnectionError::ConfigureFailed));
  EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), 1500);
  EXPECT_EQ(run_on(rt, c.set_timeouts(std::chrono::milliseconds(1LL << 32), 1ms)),
            std::unexpected(ConnectionError::ConfigureFailed));
  EXPECT_EQ(d3xx.setting("USB3A", "out_pipe_timeout"), 2);
}

TEST_F(D3xxTest, FailedWritesAndReadsAbortTheirPipe) {
  auto c = open();
  auto w = run_on(rt, c.write(Bytes{1, 2, 3}));
  ASSERT_TRUE(w);
  EXPECT_EQ(written(d3xx, "USB3A"), (Bytes{1, 2, 3}));
  d3xx.fail("FT_WritePipeEx", 1);
  EXPECT_EQ(run_on(rt, c.write(Bytes{1})), std::unexpected(ConnectionError::Timeout));
  EXPECT_EQ(d3xx.setting("USB3A", "aborts_out"), 1);

  Bytes buffer(16384);
  EXPECT_EQ(c.read(buffer), std::unexpected(ConnectionError::Timeout));  // idle: the time-out passes
  EXPECT_EQ(d3xx.setting("USB3A", "aborts_in"), 1);
}

TEST_F(D3xxTest, BytesMovedBeforeAFailedReadAreReturned) {
  auto c = open();
  const Bytes data{9, 8, 7, 6, 5, 4};
  d3xx.push("USB3A", data.data(), data.size());
  d3xx.fail_read_after("USB3A", 4);
  Bytes buffer(16384);
  auto n = c.read(buffer);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 4u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(d3xx.setting("USB3A", "aborts_in"), 1);
}

// The reader's slice: the client's read time-out cut to [1 ms, longest],
// set on the IN pipe only when it differs, while the link keeps reporting
// the client's value and a plain read, a write and set_timeouts use the
// client's.
TEST_F(D3xxTest, ReadSlicesCutTheInPipeTimeOutAndLeaveTheClientsValues) {
  struct Case {
    std::chrono::milliseconds client, longest;
    long long pipe;  // the IN pipe's time-out during the slices
  };
  for (const auto& [client, longest, pipe] : {Case{60s, 50ms, 50}, Case{20ms, 50ms, 20}, Case{5ms, 50ms, 5},
                                             Case{0ms, 50ms, 1}, Case{60s, 0ms, 1}, Case{60s, -5ms, 1},
                                             Case{std::chrono::milliseconds(4294967295), 50ms, 50}}) {
    SCOPED_TRACE(testing::Message() << client.count() << " ms cut to " << longest.count() << " ms");
    d3xx.reset();
    d3xx.add_device("USB3A", "FT601 Vumi", -1);
    auto c = open();
    ASSERT_TRUE(run_on(rt, c.set_timeouts(client, 7ms)));
    const int sets = calls(d3xx, "FT_SetPipeTimeout");
    Bytes buffer(16384);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_slice(buffer, longest), std::unexpected(ConnectionError::Timeout));  // silent board
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the client's minute
    EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), pipe);
    EXPECT_EQ(d3xx.setting("USB3A", "aborts_in"), 1);
    const Bytes data{1, 2, 3};
    d3xx.push("USB3A", data.data(), data.size());
    EXPECT_EQ(c.read_slice(buffer, longest), 3u);
    // Set once, and only when the slice differs from the client's value.
    EXPECT_EQ(calls(d3xx, "FT_SetPipeTimeout"), sets + (pipe == client.count() ? 0 : 1));
    EXPECT_EQ(c.read_timeout(), client);
    EXPECT_EQ(d3xx.setting("USB3A", "out_pipe_timeout"), 7);
    ASSERT_TRUE(run_on(rt, c.write(Bytes{4})));
    // A plain read gets the client's time-out back first.
    d3xx.push("USB3A", data.data(), data.size());
    EXPECT_EQ(c.read(buffer), 3u);
    EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), client.count());
    // set_timeouts sets both pipes even where a slice left the IN pipe at
    // the new value.
    (void)c.read_slice(buffer, longest);
    ASSERT_TRUE(run_on(rt, c.set_timeouts(std::chrono::milliseconds(pipe), 9ms)));
    EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), pipe);
    EXPECT_EQ(d3xx.setting("USB3A", "out_pipe_timeout"), 9);
  }
}

// A slice whose time-out is refused does not read: the pipe may still have
// the client's minute. The next slice sets it and the data is all there.
TEST_F(D3xxTest, ARefusedSliceReadsNothingAndLosesNothing) {
  auto c = open();
  ASSERT_TRUE(run_on(rt, c.set_timeouts(60s, 5ms)));
  const Bytes data{5, 6, 7, 8};
  d3xx.push("USB3A", data.data(), data.size());
  Bytes buffer(16384);
  d3xx.fail("FT_SetPipeTimeout", 1);
  EXPECT_EQ(c.read_slice(buffer, 50ms), std::unexpected(ConnectionError::Timeout));
  EXPECT_EQ(calls(d3xx, "FT_ReadPipe"), 0);
  EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), 60000);
  ASSERT_EQ(c.read_slice(buffer, 50ms), 4u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), data);
  EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), 50);
  // Likewise a plain read that cannot get the client's time-out back.
  d3xx.push("USB3A", data.data(), data.size());
  d3xx.fail("FT_SetPipeTimeout", 1);
  EXPECT_EQ(c.read(buffer), std::unexpected(ConnectionError::Timeout));
  EXPECT_EQ(calls(d3xx, "FT_ReadPipe"), 1);
  ASSERT_EQ(c.read(buffer), 4u);
  EXPECT_EQ(d3xx.setting("USB3A", "in_pipe_timeout"), 60000);
}

TEST_F(D3xxTest, TheReaderDropsShortReadsAndTheIdleWordOnly) {
  auto c = open();
  for (const Bytes& t : {Bytes{0xFA, 0xCE}, Bytes{0xCE, 0xFA}, Bytes{0x11}, Bytes{0xFA, 0xCE, 0x00, 0x00}})
    d3xx.push("USB3A", t.data(), t.size());
  auto [tx, rx] = workers::channel<workers::Bytes>();
  auto [ka_tx, ka_rx] = workers::channel<std::monostate>();
  std::thread loop(workers::d3xx_reader_loop, c, Bytes(workers::kDeviceReadBufferLen), tx, ka_rx);
  auto first = rx.recv_blocking_for(5s);
  auto second = rx.recv_blocking_for(5s);
  ka_tx.reset();
  loop.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (Bytes{0xCE, 0xFA}));
  EXPECT_EQ(*second, (Bytes{0xFA, 0xCE, 0x00, 0x00}));
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(D3xxTest, TheReaderStopsWithoutReadingWhenAlreadyReleased) {
  auto c = open();
  auto [tx, rx] = workers::channel<workers::Bytes>();
  auto [ka_tx, ka_rx] = workers::channel<std::monostate>();
  ka_tx.reset();
  workers::d3xx_reader_loop(c, Bytes(workers::kDeviceReadBufferLen), tx, ka_rx);
  EXPECT_EQ(calls(d3xx, "FT_ReadPipe"), 0);
}

TEST_F(D3xxTest, TheWorkerDropsTheOldLinkThenOpensWithRetries) {
  auto [tx, rx] = workers::channel<workers::Bytes>();
  auto worker = workers::ConnectionWorker::create(std::move(tx));
  auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
  d3xx.set_loopback("USB3A", 1);
  ASSERT_TRUE(run_on(rt, worker.connect_d3xx("USB3A")).value().has_value());
  // Reconnecting the same device: it opens once the old reader let go.
  ASSERT_TRUE(run_on(rt, worker.connect_d3xx("USB3A")).value().has_value());
  ASSERT_TRUE(run_on(rt, worker.send_command({0xAD, 0x00, 0x00, 0x02})).value().has_value());
  auto echoed = rx.recv_blocking_for(5s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->size(), 4u);
  auto failed = run_on(rt, worker.connect_d3xx("NOPE"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::unexpected(workers::ConnectionWorkerError::ConnectionFailed));
  auto none = run_on(rt, worker.get_connection());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  run_on(rt, worker.stop());
  running.wait();
}

}  // namespace
}  // namespace zederid_or::connection
