// What the board links, the connection worker, its readers and the
// connection routes write to the log: one table per layer, each row an
// action and the exact lines it logs (level, target, span path, message,
// `error` field), main paths and every error path we can bring about with
// the fake FTDI libraries, a pty, and loopback sockets.
#include "src/connection/d2xx.hpp"
#include "src/connection/d3xx.hpp"
#include "src/connection/serial.hpp"
#include "src/connection/udp.hpp"
#include "src/web_api/routes/connection.hpp"
#include "src/workers/connection.hpp"
#include "src/workers/worker_set.hpp"
#include "tests/connection/ftdi_fixture.hpp"
#include "tests/connection/log_lines.hpp"
#include "tests/connection/pty.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>

namespace zederid_or::connection {
namespace {

using connection_test::FtdiTest;
using connection_test::LogLine;
using connection_test::Pty;
using vlog::Level;
using workers::testing::eventually;
using workers::testing::run_on;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

// Log targets of the three layers: the device links, the connection worker, and the web routes.
// Every expected line names one of them, and each table's filter keeps or drops captured lines by
// comparing against these strings.
const std::string kConn = "zederid_or::connection";
const std::string kWorker = "zederid_or::workers::connection";
const std::string kApi = "zederid_or::web_api::connection";
// Texts expected in the `error` field: a link that could not be opened, a link that opened but
// refused a setting, and any other failure, such as a purge, a COM port query or a device list
// query.
const std::string kFailedToConnect = "failed to connect";
const std::string kConfigureFailed = "failed to configure connection";
const std::string kOther = "some other error";

// Builds a LogLine in field order. An error line passes an empty message and puts its text in
// `error`, as in `line(Level::Error, kConn, "outer:new", "", kFailedToConnect)`; other lines leave
// `error` at its empty default.
LogLine line(Level level, const std::string& target, std::string spans, std::string message,
             std::string error = {}) {
  return {level, target, std::move(spans), std::move(message), std::move(error)};
}

// The filter run_device_table uses, so only lines from the link layer are compared, whatever else
// the runtime logs.
bool of_target(const LogLine& l, const std::string& target) { return l.target == target; }

// ---- the device links: a call under a caller's span "outer" ---------------

template <class Link>
struct DeviceCase {
  // Shown by SCOPED_TRACE, so a failed comparison names its row.
  std::string name;
  bool opened;              // a link is opened before the capture starts
  const char* failing;      // entry point made to fail (once) before the action
  // How many calls of `failing` fail in a row. Most rows use 1; the D3XX retry row uses 2 so that
  // two opens fail before the third succeeds.
  int failures;
  // Receives the runtime, the link (empty unless `opened` is set) and the span "outer", which the
  // action passes as the parent of the link calls.
  std::function<void(zederid_or::Runtime&, std::optional<Link>&, const vlog::Span&)> action;
  // Lines of target kConn only, in the order they are logged; an empty list means the action must
  // log nothing at all.
  std::vector<LogLine> expected;
};

// Runs each row on its own link. The link is opened before the capture exists, so the open's own
// lines are not compared. The failure is armed after the open, so the open never takes it. The
// action runs under a fresh span "outer", which is why every expected span path begins with
// "outer".
template <class Link, class Open, class Fail>
void run_device_table(zederid_or::Runtime& rt, const std::vector<DeviceCase<Link>>& table, Open open, Fail fail) {
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::optional<Link> link;
    // `open` takes no span, so the lines it logs would only show up in a capture, and none is
    // running yet.
    if (c.opened) link = open();
    // Armed only now, so a row such as "set_baud_rate refused" fails the action's call and not the
    // open that came before it.
    if (c.failing) fail(c.failing, c.failures);
    std::vector<LogLine> got;
    {
      // Scoped to the braces so one row's lines never reach the next row's capture.
      vlog::testing::Capture capture;
      // A root span with target "test" and name "outer". The link calls open their own spans
      // beneath it, which gives paths such as "outer:new:set_baud_rate".
      vlog::Span outer({}, "test", "outer");
      c.action(rt, link, outer);
      // Read while the capture still exists, keeping only lines whose target is kConn.
      got = connection_test::log_lines(capture, [](const LogLine& l) { return of_target(l, kConn); });
    }
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. `link` is
    // destroyed at the end of each pass, so every row that opens a link gets a new one.
    EXPECT_EQ(got, c.expected);
  }
}

// A plain fixture without the FTDI fakes: serial links only need the pseudo-terminal `pty`.
struct SerialLogTest : ::testing::Test {
  zederid_or::Runtime rt{2};
  Pty pty;
};

TEST_F(SerialLogTest, SerialOperationsLogInTheirSpansUnderTheCaller) {
  using Case = DeviceCase<SerialConnection>;
  // Copied out so the lambdas can capture the path by value.
  const std::string path = pty.path();
  // The "new" row shows that create logs its attempt and then turns RTS/CTS off in a child span.
  // "/dev/null" opens as a file but is not a terminal, so create fails and logs kFailedToConnect
  // in its own span. A baud rate of 0 is refused with kConfigureFailed.
  std::vector<Case> table{
      {"new", false, nullptr, 0,
       [path](auto& rt, auto&, const auto& o) { ASSERT_TRUE(run_on(rt, SerialConnection::create(path, 9600, o))); },
       {line(Level::Info, kConn, "outer:new", "Attempting to connect serial device"),
        line(Level::Debug, kConn, "outer:new:set_flow_control_rts_cts", "Setting flow control (RTS/CTS) to false")}},
      {"new on a path that is no terminal", false, nullptr, 0,
       [](auto& rt, auto&, const auto& o) { ASSERT_FALSE(run_on(rt, SerialConnection::create("/dev/null", 9600, o))); },
       {line(Level::Info, kConn, "outer:new", "Attempting to connect serial device"),
        line(Level::Error, kConn, "outer:new", "", kFailedToConnect)}},
      {"set_baud_rate", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->set_baud_rate(115200, o))); },
       {line(Level::Info, kConn, "outer:set_baud_rate", "Setting baud rate")}},
      {"set_baud_rate refused", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_FALSE(run_on(rt, link->set_baud_rate(0, o))); },
       {line(Level::Info, kConn, "outer:set_baud_rate", "Setting baud rate"),
        line(Level::Error, kConn, "outer:set_baud_rate", "", kConfigureFailed)}},
      {"set_flow_control_rts_cts", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->set_flow_control_rts_cts(true, o))); },
       {line(Level::Debug, kConn, "outer:set_flow_control_rts_cts", "Setting flow control (RTS/CTS) to true")}},
      {"set_timeout, clear_buffers, write and read log nothing", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) {
         // Its result is not checked; the row only requires that nothing is logged.
         run_on(rt, link->set_timeout(3s, o));
         ASSERT_TRUE(run_on(rt, link->clear_buffers(o)));
         ASSERT_TRUE(run_on(rt, link->write(std::vector<std::uint8_t>{1, 2})));
         std::vector<std::uint8_t> buffer(16);
         (void)link->read(buffer);
       },
       {}},
  };
  // Every serial row has `failing` null, so the fail function is never called and may do nothing.
  run_device_table<SerialConnection>(
      rt, table, [&] { return run_on(rt, SerialConnection::create(path, 9600)).value(); }, [](const char*, int) {});
}

struct DeviceLogTest : FtdiTest {
  // Runs after FtdiTest has emptied both device tables, so each test sees exactly these two
  // devices.
  DeviceLogTest() {
    d2xx.add_device("FT01", "Vumi board A", 7);
    d3xx.add_device("USB3A", "FT601 Vumi", -1);
  }
};

TEST_F(DeviceLogTest, D2xxOperationsLogInTheirSpansUnderTheCaller) {
  using Case = DeviceCase<D2xxConnection>;
  // Opening a D2XX link logs these three lines in this order: the attempt, the baud rate in a
  // child span, and flow control turned off in a child span.
  const auto attempt = line(Level::Info, kConn, "outer:new", "Attempting to connect D2XX device");
  const auto baud = line(Level::Info, kConn, "outer:new:set_baud_rate", "Setting baud rate");
  const auto flow = line(Level::Debug, kConn, "outer:new:set_flow_control_rts_cts", "Setting flow control (RTS/CTS) to false");
  // Shared by the rows that arm a failure on one setup step of the open.
  auto create_fails = [](auto& rt, auto&, const auto& o) { ASSERT_FALSE(run_on(rt, D2xxConnection::create("FT01", 9600, o))); };
  // The failing-open rows show the order of setup. When 8N1 is refused, no baud line appears, so
  // 8N1 comes first. Then come the baud rate, the time-outs (which log nothing when they succeed)
  // and flow control. A failed step logs kConfigureFailed in its own span, and "new" then logs the
  // same error again.
  std::vector<Case> table{
      {"new", false, nullptr, 0,
       [](auto& rt, auto&, const auto& o) { ASSERT_TRUE(run_on(rt, D2xxConnection::create("FT01", 9600, o))); },
       {attempt, baud, flow}},
      {"new without such a device", false, nullptr, 0,
       [](auto& rt, auto&, const auto& o) { ASSERT_FALSE(run_on(rt, D2xxConnection::create("NOPE", 9600, o))); },
       {attempt, line(Level::Error, kConn, "outer:new", "", kFailedToConnect)}},
      {"new, 8N1 refused", false, "FT_SetDataCharacteristics", 1, create_fails,
       {attempt, line(Level::Error, kConn, "outer:new", "", kConfigureFailed)}},
      {"new, baud rate refused", false, "FT_SetBaudRate", 1, create_fails,
       {attempt, baud, line(Level::Error, kConn, "outer:new:set_baud_rate", "", kConfigureFailed),
        line(Level::Error, kConn, "outer:new", "", kConfigureFailed)}},
      {"new, time-outs refused", false, "FT_SetTimeouts", 1, create_fails,
       {attempt, baud, line(Level::Error, kConn, "outer:new:set_timeouts", "", kConfigureFailed),
        line(Level::Error, kConn, "outer:new", "", kConfigureFailed)}},
      {"new, flow control refused", false, "FT_SetFlowControl", 1, create_fails,
       {attempt, baud, flow, line(Level::Error, kConn, "outer:new:set_flow_control_rts_cts", "", kConfigureFailed),
        line(Level::Error, kConn, "outer:new", "", kConfigureFailed)}},
      {"info", true, nullptr, 0, [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->info(o))); },
       {}},
      {"info whose COM port query fails", true, "FT_GetComPortNumber", 1,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->info(o))); },
       {line(Level::Error, kConn, "outer:info:com_port", "", kOther)}},
      {"com_port fails", true, "FT_GetComPortNumber", 1,
       [](auto& rt, auto& link, const auto& o) { ASSERT_FALSE(run_on(rt, link->com_port(o))); },
       {line(Level::Error, kConn, "outer:com_port", "", kOther)}},
      {"set_baud_rate", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->set_baud_rate(115200, o))); },
       {line(Level::Info, kConn, "outer:set_baud_rate", "Setting baud rate")}},
      {"set_baud_rate refused", true, "FT_SetBaudRate", 1,
       [](auto& rt, auto& link, const auto& o) { ASSERT_FALSE(run_on(rt, link->set_baud_rate(115200, o))); },
       {line(Level::Info, kConn, "outer:set_baud_rate", "Setting baud rate"),
        line(Level::Error, kConn, "outer:set_baud_rate", "", kConfigureFailed)}},
      {"set_timeouts", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->set_timeouts(60s, 5ms, o))); }, {}},
      {"set_timeouts refused", true, "FT_SetTimeouts", 1,
       [](auto& rt, auto& link, const auto& o) { ASSERT_FALSE(run_on(rt, link->set_timeouts(5ms, 5ms, o))); },
       {line(Level::Error, kConn, "outer:set_timeouts", "", kConfigureFailed)}},
      {"set_timeouts beyond 32-bit milliseconds", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) {
         // No entry point is made to fail here, so the refusal comes from the value itself: 2^32
         // ms is one more than the largest count an unsigned 32-bit number holds.
         ASSERT_FALSE(run_on(rt, link->set_timeouts(std::chrono::milliseconds(1LL << 32), 5ms, o)));
       },
       {line(Level::Error, kConn, "outer:set_timeouts", "", kConfigureFailed)}},
      {"set_flow_control_rts_cts", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->set_flow_control_rts_cts(true, o))); },
       {line(Level::Debug, kConn, "outer:set_flow_control_rts_cts", "Setting flow control (RTS/CTS) to true")}},
      {"clear_buffers", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->clear_buffers(o))); }, {}},
      {"clear_buffers whose receive purge fails", true, "FT_Purge", 1,
       [](auto& rt, auto& link, const auto& o) { ASSERT_FALSE(run_on(rt, link->clear_buffers(o))); },
       {line(Level::Error, kConn, "outer:clear_input_buffer", "", kOther)}},
      {"write and read fail without a word", true, "FT_Write", 1,
       [this](auto& rt, auto& link, const auto&) {
         // FT_Write is made to fail, and the write returns failure without logging anything.
         ASSERT_FALSE(run_on(rt, link->write(std::vector<std::uint8_t>{1})));
         std::vector<std::uint8_t> buffer(16);
         // The table arms only one entry point per row, so the failure of the queue-status query
         // is armed here, and `this` is captured to reach `d2xx`.
         d2xx.fail("FT_GetQueueStatus", 1);
         // The read fails quietly as well, which is why the expected list is empty.
         EXPECT_FALSE(link->read_queued(buffer));
       },
       {}},
  };
  // The open used for `opened` rows, at 9600 baud and with no caller span.
  run_device_table<D2xxConnection>(
      rt, table, [&] { return run_on(rt, D2xxConnection::create("FT01", 9600)).value(); },
      [&](const char* entry, int times) { d2xx.fail(entry, times); });
}

TEST_F(DeviceLogTest, D3xxOperationsLogInTheirSpansUnderTheCaller) {
  using Case = DeviceCase<D3xxConnection>;
  // Opening a D3XX link logs only the attempt: no baud rate or flow-control lines follow, unlike
  // D2XX.
  const auto attempt = line(Level::Info, kConn, "outer:new", "Attempting to connect D3XX device");
  // new_with_timeout opens with `new` inside its own span, so each attempt logs under
  // "new_with_timeout:new".
  const auto retry = line(Level::Info, kConn, "outer:new_with_timeout:new", "Attempting to connect D3XX device");
  const auto retry_failed = line(Level::Error, kConn, "outer:new_with_timeout:new", "", kFailedToConnect);
  std::vector<Case> table{
      {"new", false, nullptr, 0,
       [](auto& rt, auto&, const auto& o) { ASSERT_TRUE(run_on(rt, D3xxConnection::create("USB3A", o))); },
       {attempt}},
      {"new without such a device", false, nullptr, 0,
       [](auto& rt, auto&, const auto& o) { ASSERT_FALSE(run_on(rt, D3xxConnection::create("NOPE", o))); },
       {attempt, line(Level::Error, kConn, "outer:new", "", kFailedToConnect)}},
      {"new, pipe time-out refused", false, "FT_SetPipeTimeout", 1,
       [](auto& rt, auto&, const auto& o) { ASSERT_FALSE(run_on(rt, D3xxConnection::create("USB3A", o))); },
       {attempt, line(Level::Error, kConn, "outer:new:set_timeouts", "", kConfigureFailed),
        line(Level::Error, kConn, "outer:new", "", kConfigureFailed)}},
      {"new_with_timeout that gives up", false, nullptr, 0,
       [](auto& rt, auto&, const auto& o) {
         // A zero time-out allows a single attempt: one attempt line, its failure, then the
         // give-up error in new_with_timeout's own span.
         ASSERT_FALSE(run_on(rt, D3xxConnection::new_with_timeout("NOPE", 0ms, o)));
       },
       {retry, retry_failed, line(Level::Error, kConn, "outer:new_with_timeout", "", kFailedToConnect)}},
      {"new_with_timeout whose third attempt opens", false, "FT_Create", 2,
       [](auto& rt, auto&, const auto& o) {
         // FT_Create fails twice. That gives two attempt-and-failure pairs, then a third attempt
         // that opens and logs nothing more, five lines in all.
         ASSERT_TRUE(run_on(rt, D3xxConnection::new_with_timeout("USB3A", 60s, o)));
       },
       {retry, retry_failed, retry, retry_failed, retry}},
      {"info", true, nullptr, 0, [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->info(o))); },
       {}},
      {"info without the device list", true, "FT_GetDeviceInfoList", 1,
       [](auto& rt, auto& link, const auto& o) { ASSERT_FALSE(run_on(rt, link->info(o))); },
       {line(Level::Error, kConn, "outer:info", "", kOther)}},
      {"set_timeouts", true, nullptr, 0,
       [](auto& rt, auto& link, const auto& o) { ASSERT_TRUE(run_on(rt, link->set_timeouts(60s, 5ms, o))); }, {}},
      {"set_timeouts refused", true, "FT_SetPipeTimeout", 1,
       [](auto& rt, auto& link, const auto& o) { ASSERT_FALSE(run_on(rt, link->set_timeouts(5ms, 5ms, o))); },
       {line(Level::Error, kConn, "outer:set_timeouts", "", kConfigureFailed)}},
      {"write and read fail without a word", true, "FT_WritePipeEx", 1,
       [](auto& rt, auto& link, const auto&) {
         ASSERT_FALSE(run_on(rt, link->write(std::vector<std::uint8_t>{1})));
         std::vector<std::uint8_t> buffer(16);
         EXPECT_FALSE(link->read(buffer));  // idle: the time-out passes
         // Reading a slice of 50 ms from the idle link also returns nothing and logs nothing.
         EXPECT_FALSE(link->read_slice(buffer, 50ms));
       },
       {}},
  };
  // Opens USB3A with no caller span, and D3XX failures are armed on the d3xx fake.
  run_device_table<D3xxConnection>(
      rt, table, [&] { return run_on(rt, D3xxConnection::create("USB3A")).value(); },
      [&](const char* entry, int times) { d3xx.fail(entry, times); });
}

// ---- the connection worker and its readers ---------------------------------

// A worker of its own per row: nothing of one row's links reaches the next.
struct WorkerRun {
  // The worker sends what it reads into `tx`. The test keeps the receiving end in `data_rx`, both
  // to see forwarded data and to drop it. The run coroutine is started at once, and its future is
  // kept so the destructor can wait for it.
  explicit WorkerRun(zederid_or::Runtime& runtime) : rt(runtime) {
    auto [tx, rx] = workers::channel<workers::Bytes>();
    data_rx = std::move(rx);
    worker.emplace(workers::ConnectionWorker::create(std::move(tx)));
    running = asio::co_spawn(rt.executor(), worker->run(), asio::use_future);
  }
  // Disconnects first and ignores the result, since a row may leave no link. It then stops the
  // worker and waits for its run coroutine, so no worker outlives its row.
  ~WorkerRun() {
    (void)run_on(rt, worker->disconnect());
    run_on(rt, worker->stop());
    running.wait();
  }

  // True only when the result is set and the value it holds is true as well. The bind-failure row
  // expects a set result holding false.
  bool ok(const workers::ConnectionRequestResult& r) { return r && *r; }
  // Receives on loopback port 0, so the system picks a free port for each row.
  bool connect_udp(udp::endpoint board) { return ok(run_on(rt, worker->connect_udp(board, loopback(0)))); }
  // Where the current UDP link receives.
  udp::endpoint receiver() {
    auto link = run_on(rt, worker->get_connection()).value();
    // std::get throws if the current link is not UDP, so this is only called after connect_udp has
    // succeeded.
    return std::get<BoardConnection::Udp>(link->value).socket->local_endpoint().value();
  }
  static udp::endpoint loopback(unsigned short port) { return {asio::ip::address_v4::loopback(), port}; }

  zederid_or::Runtime& rt;
  workers::Receiver<workers::Bytes> data_rx;
  // An optional so the worker can be built in the constructor body, after the channel it sends
  // into.
  std::optional<workers::ConnectionWorker> worker;
  std::future<void> running;
};

struct WorkerCase {
  std::string name;
  // Optional; it runs before the capture index is taken, so whatever it logs is not compared.
  std::function<void(WorkerRun&)> setup;
  // Receives the capture so it can wait for a line that a reader logs on its own thread.
  std::function<void(WorkerRun&, const vlog::testing::Capture&)> action;
  std::vector<LogLine> expected;
};

// Matches on the message alone, whatever the target or span. It is polled through `eventually` to
// wait for lines that readers write asynchronously.
bool logged(const vlog::testing::Capture& capture, const std::string& message) {
  for (const auto& e : capture.events())
    if (e.message == message) return true;
  return false;
}

// Built on DeviceLogTest so the fake devices FT01 and USB3A exist for the worker to open.
struct WorkerLogTest : DeviceLogTest {
  WorkerLogTest() {
    board.open(udp::v4());
    // Bound to a free loopback port and never read, so it serves both as a reachable board and as
    // a sender of datagrams.
    board.bind(WorkerRun::loopback(0));
  }

  void run_table(const std::vector<WorkerCase>& table, const std::function<bool(const LogLine&)>& keep) {
    for (const auto& c : table) {
      SCOPED_TRACE(c.name);
      // Capturing before the worker starts: spans opened while nothing
      // would show them are left out for good.
      vlog::testing::Capture capture;
      // Built after the capture, per the comment above, and destroyed before it at the end of each
      // pass.
      WorkerRun w(rt);
      if (c.setup) c.setup(w);
      // Lines logged before this index, including any from setup, are skipped by log_lines.
      const auto from = capture.events().size();
      c.action(w, capture);
      // Compared while `w` still exists, so the disconnect and stop in its destructor are never
      // compared.
      EXPECT_EQ(connection_test::log_lines(capture, keep, from), c.expected);
    }
  }

  // A loopback port nobody listens on.
  static unsigned short dead_port() {
    asio::io_context io;
    udp::socket s(io, WorkerRun::loopback(0));
    // The socket and its context are destroyed on return, which leaves the port it was given with
    // no listener.
    return s.local_endpoint().port();
  }

  asio::io_context io;
  udp::socket board{io};  // the board's end of UDP links
  Pty pty;
};

TEST_F(WorkerLogTest, TheWorkerLogsInItsSpanAndTheConstructorsSpansAreItsChildren) {
  // The worker's span. Lines from the link constructors it calls appear beneath it, as
  // "run_connection_task_controller:new".
  const std::string loop = "run_connection_task_controller";
  const auto board_at = board.local_endpoint();
  // What the system says when an IPv4 socket is pointed at an IPv6 board.
  std::string family_error;
  {
    udp::socket s(io, WorkerRun::loopback(0));
    boost::system::error_code ec;
    s.connect(udp::endpoint(asio::ip::make_address("::1"), 9), ec);
    // The platform's own text for this error, so the expected UDP line matches whatever the system
    // reports.
    family_error = ec.message();
  }
  const auto d2xx_new = std::vector<LogLine>{
      line(Level::Info, kConn, loop + ":new", "Attempting to connect D2XX device"),
      line(Level::Info, kConn, loop + ":new:set_baud_rate", "Setting baud rate"),
      line(Level::Debug, kConn, loop + ":new:set_flow_control_rts_cts", "Setting flow control (RTS/CTS) to false")};
  // Concatenates two lists of expected lines.
  auto with = [](std::vector<LogLine> a, const std::vector<LogLine>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto d2xx_connect = [](WorkerRun& w) { ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_d2xx("FT01", 9600)))); };
  // Per the rows: UDP logs "Dropping existing connection" even when there is no link, and before
  // it connects. Serial and D2XX log the drop only after the new link has opened, and not at all
  // when the open fails. D3XX logs the drop only when a link exists. Binding the receiver to the
  // board's own bound port yields a set result holding false and no lines. Commands are logged as
  // bracketed hex bytes.
  std::vector<WorkerCase> table{
      {"UDP connect", nullptr, [&](WorkerRun& w, auto&) { ASSERT_TRUE(w.connect_udp(board_at)); },
       {line(Level::Debug, kWorker, loop, "Dropping existing connection in order to connect UDP"),
        line(Level::Debug, kWorker, loop, "Connected to board: 127.0.0.1:" + std::to_string(board_at.port()) + " via UDP")}},
      {"UDP connect whose receiver cannot be bound", nullptr,
       [&](WorkerRun& w, auto&) {
         auto r = run_on(w.rt, w.worker->connect_udp(board_at, board_at));
         ASSERT_TRUE(r && !*r);
       },
       {}},
      {"UDP connect whose board cannot be reached", nullptr,
       [&](WorkerRun& w, auto&) {
         ASSERT_FALSE(w.connect_udp(udp::endpoint(asio::ip::make_address("::1"), 9)));
       },
       {line(Level::Debug, kWorker, loop, "Dropping existing connection in order to connect UDP"),
        line(Level::Error, kWorker, loop, "Failed to connect UDP due to: " + family_error)}},
      {"serial connect", nullptr,
       [&](WorkerRun& w, auto&) { ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_serial(pty.path(), 9600)))); },
       {line(Level::Info, kConn, loop + ":new", "Attempting to connect serial device"),
        line(Level::Debug, kConn, loop + ":new:set_flow_control_rts_cts", "Setting flow control (RTS/CTS) to false"),
        line(Level::Debug, kWorker, loop, "Dropping existing connection in order to connect serial")}},
      {"serial connect that fails", nullptr,
       [&](WorkerRun& w, auto&) { ASSERT_FALSE(w.ok(run_on(w.rt, w.worker->connect_serial("/dev/null", 9600)))); },
       {line(Level::Info, kConn, loop + ":new", "Attempting to connect serial device"),
        line(Level::Error, kConn, loop + ":new", "", kFailedToConnect)}},
      {"D2XX connect", nullptr, [&](WorkerRun& w, auto&) { d2xx_connect(w); },
       with(d2xx_new, {line(Level::Debug, kWorker, loop, "Dropping existing connection in order to connect D2XX")})},
      {"D2XX connect that fails", nullptr,
       [&](WorkerRun& w, auto&) { ASSERT_FALSE(w.ok(run_on(w.rt, w.worker->connect_d2xx("NOPE", 9600)))); },
       {line(Level::Info, kConn, loop + ":new", "Attempting to connect D2XX device"),
        line(Level::Error, kConn, loop + ":new", "", kFailedToConnect)}},
      {"D3XX connect without a link", nullptr,
       [&](WorkerRun& w, auto&) { ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_d3xx("USB3A")))); },
       {line(Level::Info, kConn, loop + ":new_with_timeout:new", "Attempting to connect D3XX device")}},
      {"D3XX connect over a link", d2xx_connect,
       [&](WorkerRun& w, auto&) { ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_d3xx("USB3A")))); },
       {line(Level::Debug, kWorker, loop, "Dropping existing connection in order to connect D3XX"),
        line(Level::Info, kConn, loop + ":new_with_timeout:new", "Attempting to connect D3XX device")}},
      {"send without a link", nullptr,
       [&](WorkerRun& w, auto&) { (void)run_on(w.rt, w.worker->send_command({0xAD, 0x01, 0x0F})); },
       {line(Level::Debug, kWorker, loop, "Sending command: [AD, 01, 0F]")}},
      {"send of nothing over a link", [&](WorkerRun& w) { ASSERT_TRUE(w.connect_udp(board_at)); },
       [&](WorkerRun& w, auto&) { ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->send_command({})))); },
       {line(Level::Debug, kWorker, loop, "Sending command: []")}},
      {"get the link, then disconnect", d2xx_connect,
       [&](WorkerRun& w, auto&) {
         ASSERT_TRUE(run_on(w.rt, w.worker->get_connection()).value());
         ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->disconnect())));
       },
       {}},
  };
  // Reader lines, which the next test compares; they are left out here so that reader timing
  // cannot change these rows.
  const std::set<std::string> reader_texts{"Running connection reader", "Received disconnect request; aborting...",
                                           "Output channel dropped; aborting..."};
  run_table(table, [&](const LogLine& l) {
    // Any line in the worker's span counts, link-layer lines included.
    if (l.spans.starts_with(loop)) return true;
    // Otherwise it must be a worker line from outside the readers: reader lines can carry the
    // reader span or none at all, so they are excluded both by span and by text.
    return l.target == kWorker && !l.spans.starts_with("run_reader_impl") && !reader_texts.contains(l.message);
  });
}

TEST_F(WorkerLogTest, TheReadersLogWhatTheyDropAndWhyTheyEnd) {
  const std::string reader = "run_reader_impl";
  // Every row expects this line first: each connect starts a reader.
  const auto running = line(Level::Debug, kWorker, reader, "Running connection reader");
  const auto board_at = board.local_endpoint();
  auto from_board = [&](WorkerRun& w, std::vector<std::uint8_t> datagram) {
    // Sent from the board socket to wherever the current UDP link receives.
    board.send_to(asio::buffer(datagram), w.receiver());
  };
  // A datagram that carries data, and its arrival: the reader read all
  // that came before it.
  auto data_arrives = [&](WorkerRun& w) {
    // Sixteen zero bytes, then one data byte. Only `{0x42}` is expected on the channel, so the
    // reader forwards what follows the first 16 bytes.
    std::vector<std::uint8_t> d(17, 0);
    d[16] = 0x42;
    from_board(w, d);
    // Waits at most five seconds. Loopback datagrams from the same socket are handled in order, so
    // once this arrives the datagram sent before it has been handled.
    auto chunk = w.data_rx.recv_blocking_for(5s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, std::vector<std::uint8_t>{0x42});
  };
  auto disconnect = [](WorkerRun& w) { ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->disconnect()))); };
  // Replacing the receiver drops the test's end of the channel, so the reader finds its output
  // gone.
  auto drop_data_channel = [](WorkerRun& w) { w.data_rx = {}; };
  // An empty datagram is logged as an error, yet the datagram after it is still forwarded. A
  // 16-byte datagram, a header with no data, is logged as malformed. D2XX, D3XX and serial readers
  // log how they end with an empty span path.
  std::vector<WorkerCase> table{
      {"UDP board silent, then disconnect", nullptr,
       [&](WorkerRun& w, auto&) {
         ASSERT_TRUE(w.connect_udp(board_at));
         disconnect(w);
       },
       {running}},
      {"UDP empty datagram", nullptr,
       [&](WorkerRun& w, auto&) {
         ASSERT_TRUE(w.connect_udp(board_at));
         from_board(w, {});
         data_arrives(w);  // no disconnect: one right after a forward may be logged
       },
       {running, line(Level::Error, kWorker, reader, "Error receiving data from the socket; aborting...")}},
      {"UDP datagram of the header only", nullptr,
       [&](WorkerRun& w, auto&) {
         ASSERT_TRUE(w.connect_udp(board_at));
         from_board(w, std::vector<std::uint8_t>(16, 0xEE));
         data_arrives(w);  // no disconnect: one right after a forward may be logged
       },
       {running, line(Level::Error, kWorker, reader, "Return package is malformed, check IP address and/or firmware.")}},
      {"UDP board not listening", nullptr,
       [&](WorkerRun& w, const auto& capture) {
         ASSERT_TRUE(w.connect_udp(WorkerRun::loopback(dead_port())));
         (void)run_on(w.rt, w.worker->send_command({0x01}));
         // The reader logs on its own, so the test waits for the line before it disconnects.
         ASSERT_TRUE(eventually([&] { return logged(capture, "Error receiving data from the socket; continuing. Error: Connection refused"); }));
         disconnect(w);
       },
       {running, line(Level::Error, kWorker, reader, "Error receiving data from the socket; continuing. Error: Connection refused")}},
      {"UDP data channel dropped", nullptr,
       [&](WorkerRun& w, const auto& capture) {
         ASSERT_TRUE(w.connect_udp(board_at));
         drop_data_channel(w);
         // Nothing else would tell the test when the reader has noticed the dropped channel.
         ASSERT_TRUE(eventually([&] { return logged(capture, "Output channel dropped; aborting..."); }));
       },
       {running, line(Level::Debug, kWorker, reader, "Output channel dropped; aborting...")}},
      {"D2XX disconnect", nullptr,
       [&](WorkerRun& w, auto&) {
         ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_d2xx("FT01", 9600))));
         disconnect(w);
       },
       {running, line(Level::Debug, kWorker, "", "Received disconnect request; aborting...")}},
      {"D2XX data channel dropped", nullptr,
       [&](WorkerRun& w, const auto& capture) {
         ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_d2xx("FT01", 9600))));
         drop_data_channel(w);
         // A dropped channel ends the D2XX reader with the same line as a disconnect.
         ASSERT_TRUE(eventually([&] { return logged(capture, "Received disconnect request; aborting..."); }));
       },
       {running, line(Level::Debug, kWorker, "", "Received disconnect request; aborting...")}},
      {"D3XX disconnect", nullptr,
       [&](WorkerRun& w, auto&) {
         ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_d3xx("USB3A"))));
         disconnect(w);
       },
       {running, line(Level::Debug, kWorker, "", "Received disconnect request; aborting...")}},
      {"serial disconnect", nullptr,
       [&](WorkerRun& w, auto&) {
         ASSERT_TRUE(w.ok(run_on(w.rt, w.worker->connect_serial(pty.path(), 9600))));
         disconnect(w);
       },
       {running, line(Level::Debug, kWorker, "", "Output channel dropped; aborting...")}},
  };
  // Only worker lines from the reader, that is in its span or with an empty span path.
  run_table(table, [&](const LogLine& l) {
    return l.target == kWorker && (l.spans.starts_with(reader) || l.spans.empty());
  });
}

// ---- the connection routes -------------------------------------------------

struct RouteLogTest : WorkerLogTest {
  // Before the workers start: their spans exist only if something shows them.
  vlog::testing::Capture capture;

  // Creates the server state over the temporary directory and the runtime's blocking pool, then
  // starts its workers. `capture`, declared first, already exists at this point.
  RouteLogTest() {
    state = web_api::ServerState::create(root.path(), rt.blocking_pool());
    running = asio::co_spawn(rt.executor(), state.workers->run(), asio::use_future);
  }
  ~RouteLogTest() override {
    // Stops the workers and waits for their run coroutine before the members are destroyed.
    run_on(rt, state.workers->stop());
    running.wait();
  }

  // Builds a request carrying only the query string and runs the handler on the runtime until it
  // answers.
  web_api::Response call(asio::awaitable<web_api::Response> (*handler)(const web_api::Request&, web_api::ServerState),
                         std::string query = {}) {
    web_api::Request request;
    request.query = std::move(query);
    return run_on(rt, handler(request, state));
  }

  vumi::testing::TempDir root;
  web_api::ServerState state;
  std::future<void> running;
};

TEST_F(RouteLogTest, DeviceOperationsAHandlerAwaitsLogInTheHandlersSpan) {
  using Handler = asio::awaitable<web_api::Response> (*)(const web_api::Request&, web_api::ServerState);
  struct Case {
    std::string name;
    std::string setup_query;  // PUT d2xx / d3xx / serial before the capture (empty: no link)
    // Null when the row needs no link; otherwise called with `setup_query` and required to answer
    // 200.
    Handler setup = nullptr;
    // Armed once, after the setup call, so the setup's own connect does not take the failure.
    const char* failing = nullptr;
    // Chooses the d3xx fake, rather than d2xx, for `failing`.
    bool d3 = false;
    Handler handler;
    std::string query;
    // The HTTP status the handler must answer: 200, 409 when there is no link, 500 when the link
    // fails.
    unsigned status;
    std::vector<LogLine> expected;
  };
  const std::string serial_query = "port=" + pty.path();
  // A connect logs nothing in the handler's span. A failed setting logs in the link's span under
  // the handler, then the route logs its own error. A failed COM port query still answers 200.
  // With no link, the route answers 409.
  std::vector<Case> table{
      {"connect D2XX", "", nullptr, nullptr, false, web_api::configure_d2xx, "serial_number=FT01", 200, {}},
      {"D2XX baud rate", "serial_number=FT01", web_api::configure_d2xx, nullptr, false, web_api::configure_d2xx,
       "baud_rate=9600", 200, {line(Level::Info, kConn, "configure_d2xx:set_baud_rate", "Setting baud rate")}},
      {"D2XX flow control", "serial_number=FT01", web_api::configure_d2xx, nullptr, false, web_api::configure_d2xx,
       "rts_cts=1", 200,
       {line(Level::Debug, kConn, "configure_d2xx:set_flow_control_rts_cts", "Setting flow control (RTS/CTS) to true")}},
      {"D2XX time-outs refused", "serial_number=FT01", web_api::configure_d2xx, "FT_SetTimeouts", false,
       web_api::configure_d2xx, "read_timeout_ms=1&write_timeout_ms=1", 500,
       {line(Level::Error, kConn, "configure_d2xx:set_timeouts", "", kConfigureFailed),
        line(Level::Error, kApi, "configure_d2xx", "", "failed to configure connection")}},
      {"D2XX without a link", "", nullptr, nullptr, false, web_api::configure_d2xx, "baud_rate=9600", 409,
       {line(Level::Error, kApi, "configure_d2xx", "", "there is no connection")}},
      {"clear whose purge fails", "serial_number=FT01", web_api::configure_d2xx, "FT_Purge", false,
       web_api::clear_buffers, "", 500,
       {line(Level::Error, kConn, "clear_buffers:clear_input_buffer", "", kOther),
        line(Level::Error, kApi, "clear_buffers", "", "unknown error occurred")}},
      {"info whose COM port query fails", "serial_number=FT01", web_api::configure_d2xx, "FT_GetComPortNumber",
       false, web_api::connection_info, "", 200,
       {line(Level::Error, kConn, "connection_info:info:com_port", "", kOther)}},
      {"list whose COM port query fails", "serial_number=FT01", web_api::configure_d2xx, "FT_GetComPortNumber",
       false, web_api::list_connections, "", 200,
       {line(Level::Error, kConn, "list_connections:com_port", "", kOther)}},
      {"D3XX time-outs refused", "serial_number=USB3A", web_api::connect_d3xx, "FT_SetPipeTimeout", true,
       web_api::connect_d3xx, "read_timeout_ms=1&write_timeout_ms=1", 500,
       {line(Level::Error, kConn, "connect_d3xx:set_timeouts", "", kConfigureFailed),
        line(Level::Error, kApi, "connect_d3xx", "", "failed to configure connection")}},
      {"D3XX info", "serial_number=USB3A", web_api::connect_d3xx, "FT_GetDeviceInfoList", true,
       web_api::connection_info, "", 500,
       {line(Level::Error, kConn, "connection_info:info", "", kOther),
        line(Level::Error, kApi, "connection_info", "", "unknown error occurred")}},
      {"serial baud rate refused", serial_query, web_api::configure_serial, nullptr, false,
       web_api::configure_serial, "baud_rate=0", 500,
       {line(Level::Info, kConn, "configure_serial:set_baud_rate", "Setting baud rate"),
        line(Level::Error, kConn, "configure_serial:set_baud_rate", "", kConfigureFailed),
        line(Level::Error, kApi, "configure_serial", "", "failed to configure connection")}},
      {"disconnect", "serial_number=FT01", web_api::configure_d2xx, nullptr, false, web_api::disconnect, "", 200, {}},
  };
  // Each row sets up, arms its failure, calls the handler and compares, then disconnects, so the
  // next row starts without a link.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    if (c.setup) {
      // ASSERT ends the test here, since without the link the row's lines would mean nothing.
      ASSERT_EQ(call(c.setup, c.setup_query).status, 200u);
    }
    if (c.failing) (c.d3 ? d3xx : d2xx).fail(c.failing, 1);
    // Lines from the setup call are before this index and are not compared.
    const auto from = capture.events().size();
    EXPECT_EQ(call(c.handler, c.query).status, c.status);
    // The connect itself logs in the worker's span; the machine's own
    // serial ports are not this test's to list.
    auto got = connection_test::log_lines(
        capture,
        [](const LogLine& l) {
          // Route and link lines only, leaving out the worker's span, where the connects
          // themselves log.
          return (l.target == kApi || l.target == kConn) && !l.spans.starts_with("run_connection_task_controller") &&
                 !l.spans.ends_with("list_serial_devices");
        },
        from);
    EXPECT_EQ(got, c.expected);
    // Disconnect answers 200 even where the row left no link, as after "D2XX without a link", or
    // had already disconnected.
    ASSERT_EQ(call(web_api::disconnect).status, 200u);
  }
}

}  // namespace
}  // namespace zederid_or::connection
