// A client may set FTDI read time-outs of a minute: the link keeps them,
// but the reader never holds the device for them, so every operation on an
// idle device gets it at once, board data still comes through within a
// short slice, and a disconnect closes the device before it answers.
#include "src/connection/device_list.hpp"
#include "src/workers/connection.hpp"
#include "tests/connection/ftdi_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>

namespace zederid_or::connection {
namespace {

using connection_test::Bytes;
using connection_test::FtdiTest;
using workers::testing::eventually;
using workers::testing::run_on;
using namespace std::chrono_literals;

// Generous against a loaded machine; a reader holding the device for its
// read time-out would take a minute.
constexpr auto kPrompt = 20s;

struct Kind {
  const char* name;
  const char* serial;
  const char* idle_call;  // the entry point the idle reader keeps calling
  bool d3;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

struct LongTimeoutTest : FtdiTest, ::testing::WithParamInterface<Kind> {
  LongTimeoutTest() {
    d2xx.add_device("FT01", "Vumi board A", 7);
    d3xx.add_device("USB3A", "FT601 Vumi", -1);
  }
  fake_ftdi::Control& lib() { return GetParam().d3 ? d3xx : d2xx; }

  bool connect() {
    auto r = GetParam().d3 ? run_on(rt, worker.connect_d3xx(GetParam().serial))
                           : run_on(rt, worker.connect_d2xx(GetParam().serial, 115200));
    return r && *r;
  }

  // How long `step` took; it must succeed.
  std::chrono::steady_clock::duration timed(const std::function<bool()>& step) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(step());
    return std::chrono::steady_clock::now() - start;
  }

  workers::Receiver<workers::Bytes> data_rx;
  workers::ConnectionWorker worker = [this] {
    auto [tx, rx] = workers::channel<workers::Bytes>();
    data_rx = std::move(rx);
    return workers::ConnectionWorker::create(std::move(tx));
  }();
  std::future<void> running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);

  ~LongTimeoutTest() override {
    run_on(rt, worker.stop());
    running.wait();
  }
};

TEST_P(LongTimeoutTest, AMinuteReadTimeOutNeverHoldsTheDevice) {
  const auto& kind = GetParam();
  ASSERT_TRUE(connect());
  auto link = run_on(rt, worker.get_connection()).value().value();
  auto set_timeouts = [&] {
    if (kind.d3) return run_on(rt, std::get<BoardConnection::D3xx>(link.value).connection.set_timeouts(60s, 5ms)).has_value();
    return run_on(rt, std::get<BoardConnection::D2xx>(link.value).connection.set_timeouts(60s, 5ms)).has_value();
  };
  ASSERT_TRUE(set_timeouts());
  if (kind.d3) {
    // The link keeps the client's time-outs; the reader runs the IN pipe
    // at its slice, and writes keep the OUT pipe's.
    EXPECT_EQ(std::get<BoardConnection::D3xx>(link.value).connection.read_timeout(), 60s);
    EXPECT_TRUE(eventually([&] { return lib().setting(kind.serial, "in_pipe_timeout") == 50; }));
    EXPECT_EQ(lib().setting(kind.serial, "out_pipe_timeout"), 5);
  } else {
    EXPECT_EQ(lib().setting(kind.serial, "read_timeout"), 60000);
  }
  // The reader is idle under the new time-out.
  const int polls = calls(lib(), kind.idle_call);
  ASSERT_TRUE(eventually([&] { return calls(lib(), kind.idle_call) >= polls + 2; }));

  std::vector<std::pair<const char*, std::function<bool()>>> steps{
      {"info", [&] { return run_on(rt, link.info()).has_value(); }},
      {"set_timeouts", set_timeouts},
      {"send a command", [&] { auto r = run_on(rt, worker.send_command({0xAD, 0x00, 0x00, 0x01})); return r && *r; }},
      {"list entry", [&] { return kind.d3 || run_on(rt, list_entry(link)).has_value(); }},
  };
  if (!kind.d3) {
    const auto& d2 = std::get<BoardConnection::D2xx>(link.value).connection;
    steps.push_back({"set_baud_rate", [&] { return run_on(rt, d2.set_baud_rate(9600)).has_value(); }});
    steps.push_back({"clear_buffers", [&] { return run_on(rt, d2.clear_buffers()).has_value(); }});
  }
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    EXPECT_LT(timed(step), kPrompt);
  }

  // Board data comes through within a slice, not after the time-out.
  const Bytes data{0x11, 0x22, 0x33, 0x44};
  const auto sent_at = std::chrono::steady_clock::now();
  lib().push(kind.serial, data.data(), data.size());
  auto chunk = data_rx.recv_blocking_for(kPrompt);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, data);
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, kPrompt);

  // The disconnect answers once the reader has let go: nothing holds the
  // device open any more, and it opens again at once.
  link = BoardConnection(BoardConnection::Udp{});
  EXPECT_LT(timed([&] { auto r = run_on(rt, worker.disconnect()); return r && *r; }), kPrompt);
  EXPECT_EQ(lib().is_open(kind.serial), 0);
  EXPECT_TRUE(connect());
}

INSTANTIATE_TEST_SUITE_P(Ftdi, LongTimeoutTest,
                         ::testing::Values(Kind{"D2xx", "FT01", "FT_GetQueueStatus", false},
                                           Kind{"D3xx", "USB3A", "FT_ReadPipe", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zederid_or::connection
