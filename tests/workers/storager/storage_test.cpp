// The storage worker against real acquisition directories.
#include "src/workers/storager/storage_worker.hpp"

#include "tests/support/data_support.hpp"
#include "tests/support/run_helpers.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include "logging/src/testing.hpp"
#include <atomic>
#include <future>
#include <iostream>

#include <signal.h>
#include <sys/resource.h>

namespace zederid_or::workers::storager {
namespace {

using namespace std::chrono_literals;
using zederid_or::workers::testing::eventually;
using vumi::testing::read_file;
using zederid_or::workers::testing::run_on;
using vumi::testing::TempRoot;
using vumiacq::acquisition::Acquisition;
namespace fs = std::filesystem;

Bytes event(std::size_t size, std::uint8_t seed) {
  Bytes e(size);
  for (std::size_t i = 0; i < size; ++i) e[i] = static_cast<std::uint8_t>(seed + i);
  return e;
}

// Holds both threads of a worker's file pool until `now()`, or at the latest
// until it goes, so that the worker can stop.
class HeldPool {
 public:
  template <class Pool>
  explicit HeldPool(Pool& pool) : released_(promise_.get_future().share()) {
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(pool, [released = released_, &held = held_] {
        ++held;
        released.wait();
      });
    }
  }
  ~HeldPool() { now(); }
  bool held() { return eventually([&] { return held_ == 2; }); }
  void now() {
    if (!std::exchange(done_, true)) promise_.set_value();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> released_;
  std::atomic<int> held_{0};
  bool done_ = false;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    if (HasFailure()) for (auto& e : capture_.events()) std::cerr << e.target << " " << e.message << "\n";
    if (running_) stop();
  }

  void start(WriterOptions options) {
    auto [tx, rx] = channel<Bytes>();
    events_tx_ = tx;
    worker_.emplace(StorageWorker::create(root_.path(), rx, options));
    worker_->set_request_timeout(2s);
    run_done_ = boost::asio::co_spawn(rt_.executor(), worker_->run(), boost::asio::use_future);
    running_ = true;
  }
  void stop() {
    run_on(rt_, worker_->stop());
    run_done_.get();
    running_ = false;
  }

  std::expected<void, StorageError> set_output(std::optional<std::string> name) {
    auto r = run_on(rt_, worker_->set_output(std::move(name)));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  std::optional<std::string> get_output() {
    auto r = run_on(rt_, worker_->get_output());
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::nullopt);
  }
  void send(const Bytes& e) { ASSERT_TRUE(events_tx_.send(e)); }

  // Waits until the acquisition holds `count` readable events.
  bool stored(const Acquisition& acq, std::uint64_t count) {
    return eventually([&] { return acq.len().value_or(0) == count; });
  }

  vlog::testing::Capture capture_;
  Runtime rt_{2};
  TempRoot root_;
  Sender<Bytes> events_tx_;
  std::optional<StorageWorker> worker_;
  std::future<void> run_done_;
  bool running_ = false;
};

TEST_F(StorageTest, FirstEventCreatesChunkZeroWithMetadata) {
  const fs::path dir = root_.make_acquisition("run1");
  ASSERT_EQ(get_output(), std::nullopt);
  ASSERT_TRUE(set_output("run1").has_value());
  EXPECT_EQ(get_output(), "run1");
  EXPECT_FALSE(fs::exists(dir / "0.bin"));  // nothing before the first event

  const Bytes e = event(100, 1);
  send(e);
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, 1));
  // The chunk is finalised once the events pause: header, metadata, event.
  const std::string meta = read_file(dir / "metadata.yml");
  ASSERT_TRUE(eventually([&] { return fs::file_size(dir / "0.bin") == 8 + meta.size() + e.size(); }));
  const std::string bin = read_file(dir / "0.bin");
  EXPECT_EQ(bin.substr(0, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(static_cast<unsigned char>(bin[4]), meta.size() & 0xff);
  EXPECT_EQ(bin.substr(8, meta.size()), meta);
  EXPECT_EQ(*acq.read_event(0), e);
}

// The name is read where the controller publishes it: a reader does not
// queue behind a switch under way, and sees the new name once the switch has
// answered.
TEST_F(StorageTest, OutputNameIsReadWhileTheControllerIsBusy) {
  root_.make_acquisition("before");
  root_.make_acquisition("after");
  ASSERT_TRUE(set_output("before").has_value());
  // Every thread of the worker's file pool is held: the switch waits there.
  HeldPool release(worker_->blocking_pool());
  ASSERT_TRUE(release.held());
  auto switching = boost::asio::co_spawn(rt_.executor(), worker_->set_output("after"), boost::asio::use_future);
  EXPECT_EQ(switching.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(get_output(), "before");  // a request would time out behind the switch
  release.now();
  auto switched = switching.get();
  ASSERT_TRUE(switched && *switched);
  EXPECT_EQ(get_output(), "after");
}

TEST_F(StorageTest, RollsOverToNextChunkWhenFull) {
  stop();
  start(WriterOptions{.chunk_capacity = 2000});
  const fs::path dir = root_.make_acquisition("small");
  ASSERT_TRUE(set_output("small").has_value());
  std::vector<Bytes> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(event(300, static_cast<std::uint8_t>(i)));
    send(sent.back());
  }
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, sent.size()));
  EXPECT_GT(acq.chunk_count(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*acq.read_event(i), sent[i]) << i;
  for (std::uint64_t c = 0; c < acq.chunk_count(); ++c) {
    EXPECT_LT(fs::file_size(vumiacq::acquisition::chunk_bin_path(dir, c)), 2000u);
  }
}

// Batches mixing events written from the batch's own memory (gathered) with
// buffered ones, rolled over in the middle of a batch, read back in order.
TEST_F(StorageTest, MixedEventSizesRollOverInOrder) {
  stop();
  start(WriterOptions{.chunk_capacity = 20000});
  const fs::path dir = root_.make_acquisition("mixed");
  ASSERT_TRUE(set_output("mixed").has_value());
  const std::size_t sizes[] = {100, 600, 1500, 511, 512, 9000, 40, 0, 3000, 8192};
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(event(sizes[i % std::size(sizes)], static_cast<std::uint8_t>(i)));
  for (const Bytes& e : sent) send(e);
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, sent.size()));
  EXPECT_GT(acq.chunk_count(), 10u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*acq.read_event(i), sent[i]) << i;
  for (std::uint64_t c = 0; c < acq.chunk_count(); ++c) {
    EXPECT_LT(fs::file_size(vumiacq::acquisition::chunk_bin_path(dir, c)), 20000u);
  }
}

TEST_F(StorageTest, IdleChunkIsFinalisedAndLaterEventsAppend) {
  const fs::path dir = root_.make_acquisition("idle");
  ASSERT_TRUE(set_output("idle").has_value());
  const std::uint64_t header = 8 + read_file(dir / "metadata.yml").size();
  send(event(10, 1));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "0.bin") && fs::file_size(dir / "0.bin") == header + 10; }));
  send(event(20, 2));
  ASSERT_TRUE(eventually([&] { return fs::file_size(dir / "0.bin") == header + 30; }));
  EXPECT_EQ(Acquisition::open(dir)->len().value(), 2u);
}

TEST_F(StorageTest, SettingTheSameOutputAgainContinuesAfterStoredChunks) {
  const fs::path dir = root_.make_acquisition("again");
  auto acq = *Acquisition::open(dir);
  std::vector<Bytes> sent;
  ASSERT_TRUE(set_output("again").has_value());
  for (int i = 0; i < 3; ++i) send(sent.emplace_back(event(50, static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(stored(acq, 3));
  ASSERT_TRUE(set_output("again").has_value());  // with its writer still running
  ASSERT_TRUE(set_output("again").has_value());
  for (int i = 3; i < 5; ++i) send(sent.emplace_back(event(50, static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(stored(acq, 5));
  EXPECT_EQ(acq.chunk_count(), 2u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*acq.read_event(i), sent[i]) << i;
}

TEST_F(StorageTest, StopFinalisesTheOpenChunk) {
  stop();
  // A long idle time: only the stop can finalise the chunk.
  start(WriterOptions{.idle_flush = std::chrono::hours(1)});
  const fs::path dir = root_.make_acquisition("stopped");
  ASSERT_TRUE(set_output("stopped").has_value());
  send(event(40, 9));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "0.bin") && fs::file_size(dir / "0.bin") > 1000; }));
  stop();  // waits for the writer to end
  const std::uint64_t header = 8 + read_file(dir / "metadata.yml").size();
  EXPECT_EQ(fs::file_size(dir / "0.bin"), header + 40);
  EXPECT_EQ(Acquisition::open(dir)->len().value(), 1u);
  // The stopped worker answers nothing more.
  worker_->set_request_timeout(50ms);
  EXPECT_FALSE(run_on(rt_, worker_->get_output()).has_value());
}

TEST_F(StorageTest, EventsWithoutOutputAreDiscarded) {
  const fs::path dir = root_.make_acquisition("late");
  send(event(10, 1));
  send(event(10, 2));
  ASSERT_TRUE(set_output("late").has_value());
  const Bytes after = event(10, 3);
  send(after);
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, 1));
  EXPECT_EQ(*acq.read_event(0), after);
}

TEST_F(StorageTest, ClearingTheOutputStopsStoring) {
  const fs::path dir = root_.make_acquisition("cleared");
  ASSERT_TRUE(set_output(std::nullopt).has_value());  // nothing set: fine
  ASSERT_TRUE(set_output("cleared").has_value());
  send(event(10, 1));
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, 1));
  ASSERT_TRUE(set_output(std::nullopt).has_value());
  EXPECT_EQ(get_output(), std::nullopt);
  send(event(10, 2));
  ASSERT_TRUE(set_output("cleared").has_value());
  send(event(10, 3));
  ASSERT_TRUE(stored(acq, 2));
  EXPECT_EQ(*acq.read_event(1), event(10, 3));
}

TEST_F(StorageTest, NamesThatDoNotOpenAreRefusedAndKeepTheOutput) {
  root_.make_acquisition("good");
  fs::create_directories(root_.path() / "plain_dir");
  TempRoot outside;
  outside.make_acquisition("elsewhere");
  fs::create_directory_symlink(outside.path() / "elsewhere", root_.path() / "link_out");
  ASSERT_TRUE(set_output("good").has_value());

  const std::vector<std::string> bad = {"missing", "plain_dir", "..", "../good", "/tmp", "",
                                        (outside.path() / "elsewhere").string(), "link_out",
                                        std::string("go\0od", 5), "."};
  auto open_errors = [&] {
    std::size_t n = 0;
    for (const auto& e : capture_.events()) {
      if (e.level == vlog::Level::Error && e.target == kStoragerTarget &&
          e.message.starts_with("Could not open acquisition for writing: ")) {
        ++n;
      }
    }
    return n;
  };
  for (const auto& name : bad) {
    const std::size_t errors_before = open_errors();
    auto r = set_output(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), StorageError::InvalidPath) << name;
    EXPECT_EQ(get_output(), "good") << name;
    EXPECT_EQ(open_errors(), errors_before + 1) << name;  // one ERROR line per refusal
  }
  EXPECT_FALSE(fs::exists(outside.path() / "elsewhere" / "0.bin"));
}

TEST_F(StorageTest, DeletingTheOutputClearsItAndRemovesTheDirectory) {
  const fs::path dir = root_.make_acquisition("doomed");
  const fs::path other = root_.make_acquisition("kept");
  ASSERT_TRUE(set_output("doomed").has_value());
  send(event(10, 1));
  ASSERT_TRUE(stored(*Acquisition::open(dir), 1));
  // The writer holds its name: the store refuses to take it away.
  EXPECT_EQ(worker_->names()->remove("doomed"),
            std::unexpected(vumiacq::acquisition::RootNames::RemoveRefusal::Held));

  for (const char* gone : {"", "..", "missing"}) {
    auto refused = run_on(rt_, worker_->delete_acquisition(gone));
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value()) << gone;
    EXPECT_EQ(refused->error(), StorageError::InvalidPath);
  }
  EXPECT_TRUE(fs::exists(dir));
  auto other_delete = run_on(rt_, worker_->delete_acquisition("kept"));
  ASSERT_TRUE(other_delete.has_value() && other_delete->has_value());
  EXPECT_EQ(get_output(), "doomed");

  auto r = run_on(rt_, worker_->delete_acquisition("doomed"));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(get_output(), std::nullopt);
  EXPECT_FALSE(worker_->names()->held("doomed"));
  send(event(10, 2));  // discarded, not written anywhere
  EXPECT_FALSE(fs::exists(dir));
  worker_->names()->remove_leftovers();
  // Nothing is left in the root, the removal place included. A sweep already
  // under way (the delete's own) returns this call at once and may still be
  // at it.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(root_.path()); }));
}

// The requester may stop waiting before the worker has taken the output's
// name out of the root: the worker's removal still has its files deleted,
// with no cleanup from the requester.
TEST_F(StorageTest, ARemovalWhoseRequesterGaveUpLeavesNoFiles) {
  const fs::path dir = root_.make_acquisition("doomed");
  ASSERT_TRUE(set_output("doomed").has_value());
  send(event(10, 1));
  ASSERT_TRUE(stored(*Acquisition::open(dir), 1));
  // Every thread of the worker's file pool is held, so the removal waits
  // until the request has failed.
  HeldPool release(worker_->blocking_pool());
  ASSERT_TRUE(release.held());
  worker_->set_request_timeout(10ms);
  auto r = run_on(rt_, worker_->delete_acquisition("doomed"));
  ASSERT_FALSE(r.has_value()) << "answered with the file pool held";
  release.now();
  worker_->set_request_timeout(2s);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(root_.path()); })) << "the removal place is left";
  EXPECT_EQ(get_output(), std::nullopt);
}

TEST_F(StorageTest, WriterEndingByItselfClearsTheOutput) {
  const fs::path dir = root_.make_acquisition("orphan");
  ASSERT_TRUE(set_output("orphan").has_value());
  send(event(10, 1));
  ASSERT_TRUE(stored(*Acquisition::open(dir), 1));
  events_tx_.reset();  // the last sender of the events channel is gone
  EXPECT_TRUE(eventually([&] { return !get_output().has_value(); }));
}

bool logged(const vlog::testing::Capture& capture, vlog::Level level, const std::string& text) {
  for (const auto& e : capture.events()) {
    if (e.level == level && e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(StorageTest, EventTooLargeForAChunkIsLoggedAndTheNextOnesAreStored) {
  stop();
  start(WriterOptions{.chunk_capacity = 2000});
  const fs::path dir = root_.make_acquisition("big");
  ASSERT_TRUE(set_output("big").has_value());
  send(event(2500, 1));
  ASSERT_TRUE(eventually([&] {
    return logged(capture_, vlog::Level::Error, "Failed to write data to chunk 0: FullChunk");
  }));
  const Bytes fits = event(100, 2);
  send(fits);
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, 1));
  EXPECT_EQ(*acq.read_event(0), fits);
}

TEST_F(StorageTest, UnreadableMetadataDropsTheBatchButNotTheWriter) {
  const fs::path dir = root_.make_acquisition("nometa");
  ASSERT_TRUE(set_output("nometa").has_value());
  const std::string meta = read_file(dir / "metadata.yml");
  fs::remove(dir / "metadata.yml");
  send(event(10, 1));
  ASSERT_TRUE(eventually([&] { return logged(capture_, vlog::Level::Error, "Failed to open next chunk file"); }));
  std::ofstream(dir / "metadata.yml") << meta;
  const Bytes later = event(10, 2);
  send(later);
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, 1));
  EXPECT_EQ(*acq.read_event(0), later);
  EXPECT_EQ(get_output(), "nometa");
}

// A chunk that cannot be built (here the header write passes a file-size
// limit after both files exist) leaves no files: the next batch builds the
// same number, and recording resumes by itself once writing works again.
TEST_F(StorageTest, FailedChunkBuildLeavesNoFilesAndTheNextBatchRetries) {
  ::signal(SIGXFSZ, SIG_IGN);
  const fs::path dir = root_.make_acquisition("limited");
  ASSERT_TRUE(set_output("limited").has_value());
  auto failures = [&] {
    std::size_t n = 0;
    for (const auto& e : capture_.events())
      n += e.level == vlog::Level::Error && e.message == "Failed to open next chunk file: CreationError";
    return n;
  };
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (std::uint8_t k = 1; k <= 2; ++k) {
    send(event(10, k));
    EXPECT_TRUE(eventually([&] { return failures() >= k; }));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(failures(), 2u);
  EXPECT_FALSE(fs::exists(dir / "0.bin"));
  EXPECT_FALSE(fs::exists(dir / "0.idx"));

  const Bytes later = event(10, 3);
  send(later);
  auto acq = *Acquisition::open(dir);
  ASSERT_TRUE(stored(acq, 1));
  EXPECT_EQ(*acq.read_event(0), later);
  EXPECT_EQ(vumiacq::acquisition::count_whole_chunks(dir), 1u);
  EXPECT_EQ(get_output(), "limited");
}

// Chunk files are never written through links placed in the acquisition,
// whether they dangle or point at a file; nothing outside the root changes.
TEST_F(StorageTest, LinksInPlaceOfChunkFilesAreNeverWrittenThrough) {
  TempRoot outside;
  std::ofstream(outside.path() / "existing") << "keep";
  struct Case {
    const char* name;
    const char* idx_target;  // inside `outside`
    const char* bin_target;
  };
  const Case cases[] = {
      {"dangling", "i", "b"},
      {"to_a_file", "existing", "existing"},
      {"bin_only", nullptr, "b"},
  };
  auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& e : capture_.events())
      n += e.level == vlog::Level::Error && e.message.find("Failed to open next chunk file") != std::string::npos;
    return n;
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_.make_acquisition(c.name);
    if (c.idx_target) fs::create_symlink(outside.path() / c.idx_target, dir / "0.idx");
    fs::create_symlink(outside.path() / c.bin_target, dir / "0.bin");
    ASSERT_TRUE(set_output(c.name).has_value());
    send(event(10, 1));
    ASSERT_TRUE(eventually([&] { return refusals() > seen; }));
    seen = refusals();
    EXPECT_FALSE(fs::exists(outside.path() / "i"));
    EXPECT_FALSE(fs::exists(outside.path() / "b"));
    EXPECT_EQ(read_file(outside.path() / "existing"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "0.bin"));
    ASSERT_TRUE(set_output(std::nullopt).has_value());
  }
}

TEST(StorageResponseText, DebugForms) {
  EXPECT_EQ(debug_text(StorageResponse{StorageResponse::OutputName{"a"}}), "OutputName(Some(\"a\"))");
  EXPECT_EQ(debug_text(StorageResponse{StorageResponse::OutputName{}}), "OutputName(None)");
  EXPECT_EQ(debug_text(StorageResponse{StorageResponse::None{}}), "None");
  EXPECT_EQ(debug_text(StorageError::InvalidPath), "InvalidPath");
}

}  // namespace
}  // namespace zederid_or::workers::storager

namespace zederid_or::workers::storager {
namespace {

// Setting an output is when a recording is said to come: the road's warm
// reserves are made ready (the reply waits for them), and given back once
// the output has been cleared for kReserveKeptAfterClear (`eventually`
// waits longer). A name refused makes nothing; a worker without output
// never does.
TEST(StorageWarmReserves, AreMadeReadyWhenAnOutputIsSetAndGivenBackOnceItIsCleared) {
  TempRoot root;
  root.make_acquisition("rec");
  Runtime rt(2);
  auto [tx, rx] = channel<Bytes>();
  auto [pool_tx, pool_rx] = channel<Bytes>();
  pool_tx.set_reuse_limit(1000, 1 << 20);
  (void)pool_tx.set_warm_reserve(64 * 1024, 1024);
  auto worker = StorageWorker::create(root.path(), rx, {}, nullptr, {WarmReserve<Bytes>(pool_tx)});
  auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
  EXPECT_EQ(pool_tx.kept_bytes(), 0u);
  auto refused = run_on(rt, worker.set_output("missing"));
  ASSERT_TRUE(refused.has_value() && !refused->has_value());
  EXPECT_EQ(pool_tx.kept_bytes(), 0u);
  auto set = run_on(rt, worker.set_output("rec"));
  ASSERT_TRUE(set.has_value() && set->has_value());
  EXPECT_TRUE(eventually([&] { return pool_tx.kept_bytes() == 64u * 1024; }));
  auto cleared = run_on(rt, worker.set_output(std::nullopt));
  ASSERT_TRUE(cleared.has_value() && cleared->has_value());
  EXPECT_TRUE(eventually([&] { return pool_tx.kept_bytes() == 0; }));
  EXPECT_FALSE(pool_tx.set_warm_reserve(64 * 1024, 1024)) << "still wanted once given back";
  run_on(rt, worker.stop());
  running.get();
}

// A runtime torn down while an output is set must not take the process with
// it; the writer finalises its chunk.
TEST(StorageTeardown, RuntimeDestroyedWithAWriterRunning) {
  TempRoot root;
  const fs::path dir = root.make_acquisition("torn");
  auto [tx, rx] = channel<Bytes>();
  {
    Runtime rt(1);
    auto worker = StorageWorker::create(root.path(), rx);
    boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::detached);
    auto set = run_on(rt, worker.set_output("torn"));
    ASSERT_TRUE(set.has_value() && set->has_value());
    tx.send(event(10, 1));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "0.bin"); }));
  }
  EXPECT_EQ(Acquisition::open(dir)->len().value_or(0), 1u);
}

}  // namespace
}  // namespace zederid_or::workers::storager
