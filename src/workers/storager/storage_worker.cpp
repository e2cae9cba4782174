#include "src/workers/storager/storage_worker.hpp"

#include "logging/src/log.hpp"
#include "text/debug_quote.hpp"
#include "vumiacq/src/acquisition/error.hpp"
#include "src/runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zederid_or::workers::storager {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vumiacq::acquisition::Acquisition;
using vumiacq::acquisition::AcquisitionError;

std::string debug_text(const StorageResponse& response) {
  if (const auto* out = std::get_if<StorageResponse::OutputName>(&response.value)) {
    if (!out->name) return "OutputName(None)";
    return fmt::format("OutputName(Some({}))", vumi::text::debug_quote(*out->name));
  }
  return "None";
}

std::string_view debug_text(StorageError error) noexcept {
  return error == StorageError::InvalidPath ? "InvalidPath" : "DeleteFailed";
}

// A writer that ends by itself clears the output only while it is still the
// current one. `serving` is set while the controller loop answers GetOutput
// from here (cleared when Stop comes).
struct OutputState {
  std::mutex mutex;
  std::optional<Acquisition> output;
  std::uint64_t generation = 0;
  bool serving = false;
  // The acquisition a writer runs for, until it has ended, and the events it
  // took off the channel that a reader does not see yet: with the queue,
  // what `unstored` tells.
  std::optional<std::string> writing;
  std::atomic<std::size_t> in_hand{0};
};

namespace {

// What the controller asks of a writer: go on, end, or end once the events
// queued at that moment are written.
enum class WriterEnd { None, Now, AfterQueued };
using EndFlag = std::shared_ptr<std::atomic<WriterEnd>>;

struct WriterThread {
  EndFlag shutdown;
  std::shared_ptr<Notifier> done;  // notified once the loop has ended
  std::thread thread;
  std::string name;  // held by the thread until it is over
};

// The writer loop: one per output, on a thread of its own.
void run_storager_impl(Acquisition acquisition, Receiver<Bytes> events_rx,
                       EndFlag shutdown, std::shared_ptr<OutputState> state,
                       std::uint64_t generation, WriterOptions options, std::shared_ptr<Notifier> done) {
  const vlog::Span span(vlog::Span{}, kStoragerTarget, "run_storager_impl");
  bool ended_by_itself = false;
  bool failed = false;
  try {
    vlog::emit(vlog::Level::Debug, kStoragerTarget, span,
               fmt::format("Running storager for root: {}", acquisition.name().value_or("")));
    ChunkWriter writer(acquisition, options, span, Clock::now());
    std::vector<Bytes> batch;
    // What a reader would not find if the writer stopped here: the batch
    // in hand, and the written events whose index entries wait.
    auto write = [&](std::vector<Bytes>& events) {
      state->in_hand.store(events.size() + writer.unindexed_events(), std::memory_order_relaxed);
      writer.write_batch(events, Clock::now());
      state->in_hand.store(writer.unindexed_events(), std::memory_order_relaxed);
    };
    for (;;) {
      if (const WriterEnd end = shutdown->load(std::memory_order_acquire); end != WriterEnd::None) {
        vlog::emit(vlog::Level::Debug, kStoragerTarget, span, "Received shutdown request for storager worker");
        // Bounded by what is queued now: events that keep coming cannot hold it.
        for (std::size_t left = end == WriterEnd::AfterQueued ? events_rx.size() : 0; left > 0;) {
          events_rx.give_back(batch);
          const std::size_t taken = events_rx.drain_bytes_into(batch, options.batch_bytes);
          if (taken == 0) break;
          left -= std::min(left, taken);
          write(batch);
        }
        break;
      }
      if (events_rx.senders_gone()) {
        ended_by_itself = true;
        break;
      }
      events_rx.give_back(batch);
      if (events_rx.drain_bytes_into(batch, options.batch_bytes) == 0) {
        if (!writer.idle(Clock::now())) {
          ended_by_itself = failed = true;
          break;
        }
        state->in_hand.store(writer.unindexed_events(), std::memory_order_relaxed);
        // Wait a little for the next event instead of sleeping blind.
        auto event = events_rx.recv_blocking_for(std::chrono::milliseconds(5));
        if (!event) continue;
        const std::size_t first = event->size();
        batch.push_back(std::move(*event));
        if (first < options.batch_bytes) events_rx.drain_bytes_into(batch, options.batch_bytes - first);
      }
      write(batch);
    }
    writer.close();
  } catch (const std::exception& e) {
    vlog::emit(vlog::Level::Error, kStoragerTarget, span, "Storage writer failed", {{"error", e.what()}});
    ended_by_itself = failed = true;
  }
  {
    // One writer at a time: the next starts once this one has ended.
    std::lock_guard lock(state->mutex);
    state->writing.reset();
    state->in_hand.store(0, std::memory_order_relaxed);
  }
  if (ended_by_itself) {
    std::lock_guard lock(state->mutex);
    if (state->generation == generation) {
      state->output.reset();
      ++state->generation;
      events_rx.set_discarding(true);
      if (failed) {
        vlog::emit(vlog::Level::Error, kStoragerTarget, span,
                   fmt::format("Storage writer for {} ended; output cleared", acquisition.name().value_or("")));
      }
    }
  }
  done->notify();
}

// Asks the current writer to end and waits until it has (its chunk is
// finalised and its name released then).
asio::awaitable<void> end_writer(std::optional<WriterThread>& writer, WriterEnd how = WriterEnd::Now) {
  if (!writer) co_return;
  writer->shutdown->store(how, std::memory_order_release);
  co_await writer->done->wait();
  writer->thread.join();
  writer.reset();
}

}  // namespace

namespace {

using Hold = vumiacq::acquisition::RootNames::Hold;
using vumiacq::acquisition::NameRefusal;
using vumiacq::acquisition::RootNames;

// What one command asks for. The controller does the steps in this order,
// awaiting the file work on the blocking pool and the ending writer, so the
// coroutine below awaits only at its top level.
struct Plan {
  StorageReply reply = StorageResponse{StorageResponse::None{}};
  std::optional<std::string> claim;      // hold this name for a new output
  bool end_writer = false;               // end the current writer
  std::optional<Hold> start;             // then start a writer on this
  std::optional<std::string> remove;     // or take this name out of the root
  bool stop = false;                     // then end the controller
};

class Controller {
 public:
  Controller(Receiver<Bytes> events_rx, WriterOptions options, asio::any_io_executor executor,
             std::shared_ptr<OutputState> state, std::vector<WarmReserve<Bytes>> ready_at_output)
      : events_rx_(std::move(events_rx)),
        options_(options),
        executor_(std::move(executor)),
        span_(vlog::Span{}, kStoragerTarget, "run_storager_task_controller"),
        state_(std::move(state)),
        ready_at_output_(std::move(ready_at_output)) {}

  // Only reached without an orderly end when the runtime is torn down with
  // the controller suspended: the writer still finalises its chunk.
  ~Controller() {
    serve(false);
    if (!writer_) return;
    writer_->shutdown->store(WriterEnd::Now, std::memory_order_release);
    if (writer_->thread.joinable()) writer_->thread.join();
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::optional<WriterThread>& writer() { return writer_; }
  const std::vector<WarmReserve<Bytes>>& ready_at_output() const { return ready_at_output_; }

  Plan plan(const StorageCommand& command) {
    Plan p;
    if (const auto* set = std::get_if<StorageCommand::SetOutput>(&command.value)) {
      if (set->name) {
        vlog::emit(vlog::Level::Debug, kStoragerTarget, span_,
                   fmt::format("Changing output acquisition to: {}", *set->name));
        // The queued events are discarded once the previous writer has ended
        // (start_writer): discarding now, while it still writes, would cut a
        // gap into the old acquisition, and a refused name would lose them.
        p.claim = *set->name;
      } else {
        vlog::emit(vlog::Level::Debug, kStoragerTarget, span_, "Stopping acquisition output");
        clear_output();
        p.end_writer = true;
      }
    } else if (std::holds_alternative<StorageCommand::GetOutput>(command.value)) {
      std::lock_guard lock(state_->mutex);
      p.reply = StorageResponse{StorageResponse::OutputName{state_->output ? state_->output->name() : std::nullopt}};
    } else if (const auto* del = std::get_if<StorageCommand::DeleteAcquisition>(&command.value)) {
      bool is_output;
      {
        std::lock_guard lock(state_->mutex);
        is_output = state_->output && state_->output->name() == del->name;
      }
      if (is_output) {
        vlog::emit(vlog::Level::Debug, kStoragerTarget, span_, "Stopping acquisition output");
        clear_output();
      }
      // Also a writer that ended by itself still holds the name until it is
      // joined.
      p.end_writer = is_output || (writer_ && writer_->name == del->name);
      p.remove = del->name;
    } else {
      vlog::emit(vlog::Level::Debug, kStoragerTarget, span_, "Stopping storage worker");
      // Nobody answers a request from Stop on: neither does the state. The
      // output is cleared once the writer has written what is queued.
      serve(false);
      p.end_writer = true;
      p.stop = true;
    }
    return p;
  }

  // The outcome of RootNames::hold for a SetOutput.
  void claimed(Plan& p, std::expected<Hold, NameRefusal> held) {
    if (!held) {
      vlog::emit(vlog::Level::Error, kStoragerTarget, span_,
                 fmt::format("Could not open acquisition for writing: {}",
                             AcquisitionError(AcquisitionError::InvalidPath).debug_text()));
      p.reply = std::unexpected(StorageError::InvalidPath);
      return;
    }
    // The previous writer ends (chunk finalised) before the next one starts,
    // so the new one sees every chunk on disk and goes on after.
    p.end_writer = true;
    p.start.emplace(std::move(*held));
  }

  // The outcome of RootNames::remove for a DeleteAcquisition.
  void removed(Plan& p, std::expected<void, RootNames::RemoveRefusal> removal) {
    if (removal) return;
    switch (removal.error()) {
      case RootNames::RemoveRefusal::Held:
      case RootNames::RemoveRefusal::Failed:
        vlog::emit(vlog::Level::Error, kStoragerTarget, span_, "Could not delete acquisition");
        p.reply = std::unexpected(StorageError::DeleteFailed);
        return;
      default: p.reply = std::unexpected(StorageError::InvalidPath);
    }
  }

  // The part of a command that comes after the previous writer has ended.
  void finish(Plan& p) {
    if (p.start) start_writer(std::move(*p.start));
  }

  // The reserves stay for kReserveKeptAfterClear (give_back_due) unless
  // `give_back_now`.
  void clear_output(bool give_back_now = false) {
    {
      std::lock_guard lock(state_->mutex);
      state_->output.reset();
      ++state_->generation;
      events_rx_.set_discarding(true);
    }
    if (give_back_now) give_back_reserves();
    else if (reserves_wanted_ && !give_back_at_) give_back_at_ = Clock::now() + kReserveKeptAfterClear;
  }

  // A recording is set up: the reserves are wanted, and a pending give-back
  // is off.
  void reserves_wanted() {
    reserves_wanted_ = true;
    give_back_at_.reset();
  }
  // When the reserves are to be given back (max: not pending).
  Clock::time_point give_back_due() const { return give_back_at_.value_or(Clock::time_point::max()); }
  void give_back_reserves() {
    give_back_at_.reset();
    if (!std::exchange(reserves_wanted_, false)) return;
    for (const auto& reserve : ready_at_output_) reserve.want(false);
  }

  // Whether GetOutput is answered from the published state.
  void serve(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->serving = on;
  }

 private:
  void start_writer(Hold hold) {
    Acquisition acquisition = hold.acquisition();
    std::uint64_t generation;
    {
      std::lock_guard lock(state_->mutex);
      state_->output = acquisition;
      state_->writing = hold.name();
      generation = ++state_->generation;
      // Events queued up to the switch belong to no output; those that come
      // after the reply all go to the new writer.
      events_rx_.discard_queued();
      events_rx_.set_discarding(false);
    }
    auto shutdown = std::make_shared<std::atomic<WriterEnd>>(WriterEnd::None);
    auto done = std::make_shared<Notifier>(executor_);
    std::string name = hold.name();
    // The name stays held until the writer's thread is over.
    std::thread thread([acquisition = std::move(acquisition), rx = events_rx_, shutdown, state = state_, generation,
                        options = options_, done, hold = std::move(hold)]() mutable {
      const Hold held = std::move(hold);
      run_storager_impl(std::move(acquisition), std::move(rx), std::move(shutdown), std::move(state), generation,
                        options, std::move(done));
    });
    writer_.emplace(WriterThread{std::move(shutdown), std::move(done), std::move(thread), std::move(name)});
  }

  Receiver<Bytes> events_rx_;
  WriterOptions options_;
  asio::any_io_executor executor_;
  vlog::Span span_;
  std::shared_ptr<OutputState> state_;
  std::optional<WriterThread> writer_;
  std::vector<WarmReserve<Bytes>> ready_at_output_;
  bool reserves_wanted_ = false;                 // since a set, until given back
  std::optional<Clock::time_point> give_back_at_;  // pending give-back
};

}  // namespace

namespace {

// How long the reply to a SetOutput waits at most for the road's reserves.
constexpr auto kReserveWait = std::chrono::seconds(1);

// The road's reserves are made on the blocking pool, all at once, and the
// reply waits for them, so that a stream started on it finds them; past
// kReserveWait (a host slow to fault pages in) it goes on without them.
asio::awaitable<void> want_reserves(const std::vector<WarmReserve<Bytes>>& reserves) {
  if (reserves.empty()) co_return;
  auto made = co_await Notifier::here();
  auto left = std::make_shared<std::atomic<std::size_t>>(reserves.size());
  for (const auto& reserve : reserves)
    reserve.want(true, [made, left] {
      if (left->fetch_sub(1) == 1) made->notify();
    });
  (void)co_await made->wait_until(Clock::now() + kReserveWait);
}

// The controller loop (run by StorageWorker::run).
asio::awaitable<void> run_storager_task_controller(std::shared_ptr<RootNames> names, asio::thread_pool& blocking,
                                                   Receiver<std::pair<StorageCommand, std::uint64_t>> command_rx,
                                                   ReplySender<StorageReply> response_tx,
                                                   Receiver<Bytes> events_rx, WriterOptions options,
                                                   std::shared_ptr<OutputState> output,
                                                   std::vector<WarmReserve<Bytes>> ready_at_output) {
  const auto serving = response_tx.serving();
  Controller controller(std::move(events_rx), options, co_await asio::this_coro::executor, std::move(output),
                        std::move(ready_at_output));
  controller.serve(true);
  for (;;) {
    // Also when commands keep coming (clears) past the due time.
    if (Clock::now() >= controller.give_back_due()) controller.give_back_reserves();
    auto message = co_await command_rx.recv_until(controller.give_back_due());
    if (!message && message.error() == RecvError::Timeout) {
      controller.give_back_reserves();
      continue;
    }
    if (!message) break;
    Plan plan = controller.plan(message->first);
    if (plan.claim) {
      auto job = [names, name = *plan.claim] { return names->hold(name); };
      auto held = co_await spawn_blocking(blocking, std::move(job));
      controller.claimed(plan, std::move(held));
    }
    if (plan.end_writer)
      co_await end_writer(controller.writer(), plan.stop ? WriterEnd::AfterQueued : WriterEnd::Now);
    if (plan.remove) {
      auto job = [names, name = *plan.remove] { return names->remove(name); };
      auto removal = co_await spawn_blocking(blocking, std::move(job));
      // Its files go here, whether or not the requester still waits.
      if (removal) asio::post(blocking, [names] { names->remove_leftovers(); });
      controller.removed(plan, removal);
    }
    // A recording comes (the previous writer has ended, so it cannot let
    // the reserves go any more).
    if (plan.start) {
      controller.reserves_wanted();
      co_await want_reserves(controller.ready_at_output());
    }
    controller.finish(plan);
    if (!response_tx.send({std::move(plan.reply), message->second}) || plan.stop) break;
  }
  controller.serve(false);
  controller.clear_output(true);
  co_await end_writer(controller.writer());
}

}  // namespace

StorageWorker::StorageWorker(fs::path root, WorkerChannels<StorageCommand, StorageReply> channels,
                             Receiver<Bytes> events_rx, WriterOptions options, asio::thread_pool* blocking,
                             std::vector<WarmReserve<Bytes>> ready_at_output)
    : root_(std::move(root)),
      command_rx_(std::move(channels.command_rx)),
      response_tx_(std::move(channels.response_tx)),
      events_rx_(std::move(events_rx)),
      response_handler_(std::move(channels.response_handler)),
      options_(options),
      // Its log lines are the storage worker's: they belong in the server's log.
      names_(std::make_shared<RootNames>(root_, std::string(kStoragerTarget))),
      output_(std::make_shared<OutputState>()),
      own_pool_(blocking ? nullptr : std::make_shared<asio::thread_pool>(2)),
      blocking_(blocking ? blocking : own_pool_.get()),
      ready_at_output_(std::move(ready_at_output)) {
  for (const auto& reserve : ready_at_output_) reserve.make_on(*blocking_);
}

StorageWorker StorageWorker::create(fs::path root, Receiver<Bytes> events_rx, WriterOptions options,
                                    asio::thread_pool* blocking, std::vector<WarmReserve<Bytes>> ready_at_output) {
  // Nothing is stored until an output is set: keep nothing for nobody.
  events_rx.set_discarding(true);
  return StorageWorker{std::move(root), make_worker_channels<StorageCommand, StorageReply>(), std::move(events_rx),
                       options, blocking, std::move(ready_at_output)};
}

asio::awaitable<void> StorageWorker::run() const {
  // However the worker ends, a removal in progress ends with it (within an
  // entry): the rest goes at the next start, and a stop or an exit does not
  // wait for it.
  struct EndRemovals {
    std::shared_ptr<RootNames> names;
    ~EndRemovals() { names->stop_removals(); }
  } const end_removals{names_};
  asio::post(*blocking_, [names = names_] { names->remove_leftovers(); });
  co_await run_storager_task_controller(names_, *blocking_, command_rx_, response_tx_, events_rx_, options_, output_,
                                        ready_at_output_);
}

asio::awaitable<StorageRequestResult> StorageWorker::request(StorageCommand command) const {
  auto reply = co_await response_handler_.request(std::move(command));
  if (!reply) co_return std::unexpected(RequestFailed{kStorageRequestFailed});
  co_return std::move(*reply);
}

asio::awaitable<std::expected<std::expected<void, StorageError>, RequestFailed>> StorageWorker::set_output(
    std::optional<std::string> name) const {
  StorageCommand command{StorageCommand::SetOutput{std::move(name)}};
  auto r = co_await request(std::move(command));
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::expected<void, StorageError>(std::unexpected(r->error()));
  co_return std::expected<void, StorageError>{};
}

asio::awaitable<std::expected<std::optional<std::string>, RequestFailed>> StorageWorker::get_output() const {
  {
    std::lock_guard lock(output_->mutex);
    if (output_->serving) co_return output_->output ? output_->output->name() : std::nullopt;
  }
  StorageCommand command{StorageCommand::GetOutput{}};
  auto r = co_await request(std::move(command));
  if (!r) co_return std::unexpected(r.error());
  // The controller answers GetOutput only with OutputName.
  if (!*r) co_return std::unexpected(RequestFailed{"failed to get current output"});
  if (const auto* out = std::get_if<StorageResponse::OutputName>(&(*r)->value)) co_return out->name;
  co_return std::optional<std::string>{};
}

asio::awaitable<std::expected<std::expected<void, StorageError>, RequestFailed>> StorageWorker::delete_acquisition(
    std::string name) const {
  StorageCommand command{StorageCommand::DeleteAcquisition{std::move(name)}};
  auto r = co_await request(std::move(command));
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::expected<void, StorageError>(std::unexpected(r->error()));
  co_return std::expected<void, StorageError>{};
}

std::optional<Unstored> StorageWorker::unstored() const {
  std::lock_guard lock(output_->mutex);
  if (!output_->writing) return std::nullopt;
  return Unstored{*output_->writing, events_rx_.size() + output_->in_hand.load(std::memory_order_relaxed)};
}

asio::awaitable<void> StorageWorker::stop() const {
  StorageCommand command{StorageCommand::Stop{}};
  (void)co_await response_handler_.request_stop(std::move(command));
}

}  // namespace zederid_or::workers::storager
