// End to end over the device links: a board streams framed events through
// the real road (device reader -> package worker -> storage writer) into an
// acquisition, which reads them back byte for byte.
#include "src/workers/worker_set.hpp"
#include "tests/connection/ftdi_fixture.hpp"
#include "tests/connection/pty.hpp"
#include "tests/support/data_support.hpp"
#include "tests/support/run_helpers.hpp"

#include <thread>

namespace {

using connection_test::Bytes;
using zederid_or::workers::testing::eventually;
using zederid_or::workers::testing::run_on;
using namespace std::chrono_literals;

const Bytes kStop = {0xFA, 0xFB};

// Event i: a counter, then varied bytes, then the stop word.
Bytes make_event(std::uint64_t i, std::size_t size) {
  Bytes e(size);
  for (std::size_t k = 0; k < size; ++k) e[k] = static_cast<std::uint8_t>((i * 31 + k * 7) % 0xF0);
  for (int b = 0; b < 8 && b < static_cast<int>(size); ++b) e[b] = static_cast<std::uint8_t>(i >> (8 * b));
  e.insert(e.end(), kStop.begin(), kStop.end());
  return e;
}

struct LinkRoad : connection_test::FtdiTest {
  LinkRoad() : workers(zederid_or::workers::Workers::create(root.path())) {
    // The road is judged here, not how long a request takes: room for a
    // loaded machine (setting the output makes the road's buffers ready
    // before it answers).
    workers.set_request_timeout(60s);
    running = boost::asio::co_spawn(rt.executor(), workers.run(), boost::asio::use_future);
    if (!run_on(rt, workers.package.start({"road", kStop, {0xAA, 0x55}})))
      throw std::runtime_error("no packager");
    root.make_acquisition("road");
    auto set = run_on(rt, workers.storage.set_output("road"));
    if (!set || !*set) throw std::runtime_error("no output");
  }
  ~LinkRoad() override {
    run_on(rt, workers.stop());
    running.get();
  }

  void expect_stored(const std::vector<Bytes>& events) {
    auto acq = *vumiacq::acquisition::Acquisition::open(root.path() / "road");
    ASSERT_TRUE(eventually([&] { return acq.len().value_or(0) == events.size(); }, 20s))
        << "stored " << acq.len().value_or(0) << " of " << events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto e = acq.read_event(i);
      ASSERT_TRUE(e) << i;
      ASSERT_EQ(*e, events[i]) << i;
    }
  }

  vumi::testing::TempRoot root;
  zederid_or::workers::Workers workers;
  std::future<void> running;
};

TEST_F(LinkRoad, D3xxEventsArriveByteEqual) {
  d3xx.add_device("ROAD", "FT601", -1);
  ASSERT_TRUE(run_on(rt, workers.connection.connect_d3xx("ROAD")).value().has_value());
  std::vector<Bytes> events;
  Bytes transfer;
  // Events cut across transfers of odd sizes, and the device's idle word
  // between them.
  for (std::uint64_t i = 0; i < 3000; ++i) {
    events.push_back(make_event(i, 100 + i % 900));
    transfer.insert(transfer.end(), events.back().begin(), events.back().end());
    if (transfer.size() > 5000 + i % 7000) {
      d3xx.push("ROAD", transfer.data(), transfer.size());
      const Bytes idle{0xFA, 0xCE};
      d3xx.push("ROAD", idle.data(), idle.size());
      transfer.clear();
    }
  }
  d3xx.push("ROAD", transfer.data(), transfer.size());
  expect_stored(events);
}

TEST_F(LinkRoad, SerialEventsArriveByteEqual) {
  connection_test::Pty pty;
  ASSERT_TRUE(run_on(rt, workers.connection.connect_serial(pty.path(), 115200)).value().has_value());
  std::vector<Bytes> events;
  for (std::uint64_t i = 0; i < 500; ++i) {
    events.push_back(make_event(i, 64 + i % 300));
    pty.write(events.back());
  }
  expect_stored(events);
}

TEST_F(LinkRoad, D2xxEventsArriveByteEqual) {
  d2xx.add_device("ROAD2", "FT232H", -1);
  ASSERT_TRUE(run_on(rt, workers.connection.connect_d2xx("ROAD2", 3000000)).value().has_value());
  std::vector<Bytes> events;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    events.push_back(make_event(i, 200 + i % 500));
    d2xx.push("ROAD2", events.back().data(), events.back().size());
  }
  expect_stored(events);
}

}  // namespace
