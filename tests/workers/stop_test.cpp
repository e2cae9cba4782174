// Stopping the worker set mid-stream: what the road has received is stored.
#include "src/workers/worker_set.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "tests/support/board_harness.hpp"
#include "tests/support/data_support.hpp"

#include <gtest/gtest.h>

namespace zederid_or::workers {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

const Bytes kEventStop = {0xFA, 0xFB};

// Event i: 60 bytes that carry i (neither stop word among them for i below
// 60000), then the stop word.
Bytes event(std::uint32_t i) {
  Bytes e(60, static_cast<std::uint8_t>(i * 7));
  for (int b = 0; b < 4; ++b) e[b] = static_cast<std::uint8_t>(i >> (8 * b));
  e.insert(e.end(), kEventStop.begin(), kEventStop.end());
  return e;
}

// The link's chunks are queued for the packager, its events for the writer,
// all at once with the stop right behind them: the stop stores every one,
// in order.
TEST(WorkerSetStop, EventsQueuedBetweenWorkersAreAllWritten) {
  constexpr std::uint32_t kEvents = 40000;
  constexpr std::size_t kChunkBytes = 1000;  // events cut across chunks
  vumi::testing::TempRoot root;
  Runtime rt{2};
  // The set of Workers::create, with the link's end of the raw-data channel
  // held here as a reader would.
  auto [raw_tx, raw_rx] = channel<Bytes>();
  auto [events_tx, events_rx] = channel<Bytes>();
  auto [answers_tx, answers_rx] = channel<Bytes>();
  Workers workers{ConnectionWorker::create(raw_tx),
                  packager::PackageWorker::create(raw_rx, events_tx, answers_tx),
                  storager::StorageWorker::create(root.path(), events_rx),
                  AnswerWorker::create(std::move(answers_rx), Answers::create(128))};
  auto running = boost::asio::co_spawn(rt.executor(), workers.run(), boost::asio::use_future);
  ASSERT_TRUE(run_on(rt, workers.package.start({"x", kEventStop, {0xFC, 0xFD}})));
  const auto dir = root.make_acquisition("run");
  auto set = run_on(rt, workers.storage.set_output("run"));
  ASSERT_TRUE(set && *set);

  Bytes stream;
  for (std::uint32_t i = 0; i < kEvents; ++i) {
    const Bytes e = event(i);
    stream.insert(stream.end(), e.begin(), e.end());
  }
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < stream.size(); at += kChunkBytes)
    chunks.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + kChunkBytes));
  ASSERT_TRUE(raw_tx.send_batch(chunks));
  run_on(rt, workers.stop());
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);

  auto acq = vumiacq::acquisition::Acquisition::open(dir);
  ASSERT_TRUE(acq);
  ASSERT_EQ(acq->len().value_or(0), kEvents);
  for (std::uint32_t i = 0; i < kEvents; ++i) ASSERT_EQ(acq->read_event(i), event(i)) << i;
}

}  // namespace
}  // namespace zederid_or::workers
