#include "src/workers/packager/package_worker.hpp"

#include "logging/src/log.hpp"
#include "text/byte_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace zederid_or::workers::packager {

namespace asio = boost::asio;

std::string_view debug_text(PackagerError) noexcept { return "NotInitialized"; }

namespace {

// Set to ask a packaging task to end; it looks at it after every receive step.
// Drain: it ends once it has cut and passed on the chunks queued then.
enum class TaskEnd { None, Cancel, Drain };
using CancelFlag = std::shared_ptr<std::atomic<TaskEnd>>;

enum class ReceiveOutcome { Data, Timeout, Closed };

// Sends every package, in order, as its own message, all with one wake-up;
// a failed send drops them.
void send_packages(std::vector<Bytes>&& packages, const Sender<Bytes>& tx) {
  (void)tx.send_batch(packages);
}

// Chunks taken from the raw-data channel per lock.
constexpr std::size_t kChunksPerTake = 64;

// One receive step: waits up to `timeout` for a chunk; when one comes, also
// takes the chunks queued at that moment (until they hold kPackagePassBytes)
// and cuts them all in order, straight from the chunks, into `out`, events
// into the buffers of `spare` first (topped up from `events_tx` once the data
// is there, when the writer has given back the most, up to what the pass can
// use). The spent chunks go back to the channel for the reader to refill. Its
// log events lie in `span` (the packaging task's).
asio::awaitable<ReceiveOutcome> package_receive_timeout(const Receiver<Bytes>& data_rx, PackageBuffer& buffer,
                                                        const PackagerConfig& config, SplitResult& out,
                                                        std::vector<Bytes>* spare, const Sender<Bytes>& events_tx,
                                                        Clock::duration timeout, const vlog::Span& span) {
  auto first = co_await data_rx.recv_for(timeout);
  if (!first) {
    if (first.error() == RecvError::Closed) {
      vlog::emit(vlog::Level::Warn, kPackagerTarget, span, "Channel disconnected");
      co_return ReceiveOutcome::Closed;
    }
    co_return ReceiveOutcome::Timeout;
  }
  std::vector<Bytes> taken;
  std::size_t bytes = first->size();
  taken.push_back(std::move(*first));
  // Take what is queued, up to a bound per pass: a backlog is worked off in
  // cache-sized passes.
  while (bytes < kPackagePassBytes) {
    const std::size_t from = taken.size();
    if (data_rx.drain_into(taken, kChunksPerTake) == 0) break;
    for (std::size_t i = from; i < taken.size(); ++i) bytes += taken[i].size();
  }
  if (spare) {
    // As many as the pass can cut events (each holds at least the stop word):
    // a lone answer must not wait while the whole warm reserve is moved.
    const std::size_t most = (buffer.size() + bytes) / std::max<std::size_t>(config.event_stop_word.size(), 1);
    const std::size_t wanted = std::min(kReusedEvents, most);
    if (spare->size() < wanted) events_tx.take_reusable(*spare, wanted - spare->size());
  }
  for (const Bytes& chunk : taken) buffer.split_chunk(chunk, config, out, spare);
  data_rx.give_back(taken);
  co_return ReceiveOutcome::Data;
}

// Gives the memory of a stream back once the road has gone quiet: the event
// buffers kept for reuse are cut back to the warm reserve (to none while no
// recording is set up) and the heaps trimmed, on the reserve's pool
// (Sender::give_back_kept). The reserve (and the raw chunks the reader
// keeps, bounded on its side) stays while a recording is set up: a stream
// that starts on memory fetched fresh from the system is slower for its
// first tenths of a second, long enough for the socket to overflow at full
// rate. Once the recording is no longer set up, the task hands back the
// buffers it holds at its next step, busy or not, and they go too.
class QuietRelease {
 public:
  explicit QuietRelease(const Sender<Bytes>& events_tx) : let_go_(events_tx.reserve_let_go()) {}

  // After each receive step; `spare` is the task's own kept event buffers.
  void after(ReceiveOutcome outcome, std::vector<Bytes>* spare, const Sender<Bytes>& events_tx) {
    if (const std::uint64_t let_go = events_tx.reserve_let_go(); let_go != let_go_) {
      let_go_ = let_go;
      if (spare) events_tx.keep_reusable(*spare);
      events_tx.give_back_kept();
    }
    if (outcome == ReceiveOutcome::Data) {
      quiet_steps_ = 0;
      held_ = true;
      released_ = false;
      return;
    }
    if (!held_ || ++quiet_steps_ < kQuietStepsBeforeRelease) return;
    // A writer still working off a backlog hands its buffers back later:
    // the release is done again once it has taken the last event.
    const bool writer_done = events_tx.queued() == 0;
    if (released_ && !writer_done) return;
    if (spare) events_tx.keep_reusable(*spare);
    events_tx.give_back_kept();
    released_ = !writer_done;
    held_ = !writer_done;
  }

 private:
  std::uint64_t let_go_;   // the reserve's let-go count last seen
  int quiet_steps_ = 0;
  bool held_ = false;      // data came since the last full release
  bool released_ = false;  // released once while the writer had events left
};

// For a draining task, after a step that brought data: whether the chunks
// queued when the drain was first seen are all taken now (each step takes at
// least one), so a link that still streams cannot keep the task alive.
bool drained(const Receiver<Bytes>& data_rx, std::optional<std::size_t>& steps_left) {
  if (!steps_left) steps_left = data_rx.size();
  if (*steps_left == 0) return true;
  --*steps_left;
  return false;
}

// Drops a buffer that grew past the limit without a single cut.
void guard_uncut(PackageBuffer& buffer, const vlog::Span& span) {
  if (buffer.uncut() < kMaxUncutBytes) return;
  vlog::emit(vlog::Level::Warn, kPackagerTarget, span,
             fmt::format("No stop word in {} MiB of board data; dropping the packager buffer",
                         kMaxUncutBytes >> 20));
  buffer.clear();
}

asio::awaitable<void> run_default_packager(const Receiver<Bytes>& data_rx, const AnswerFiler& file_answers,
                                           const Sender<Bytes>& events_tx, const PackagerConfig& config,
                                           const CancelFlag& cancel, const vlog::Span& span) {
  PackageBuffer buffer;
  // Events are copied into buffers the storage writer gave back; those in
  // hand go back to the channel when the task ends, for the next task.
  std::vector<Bytes> spare;
  struct KeepSpare {
    std::vector<Bytes>& spare;
    const Sender<Bytes>& tx;
    ~KeepSpare() { tx.keep_reusable(spare); }
  } keep_spare{spare, events_tx};
  QuietRelease quiet(events_tx);
  std::optional<std::size_t> drain_steps;
  while (!data_rx.senders_gone()) {
    // Let other ready tasks run before each pass (deferred: queued behind
    // them without waking another thread for it).
    co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
    SplitResult r;
    const auto outcome = co_await package_receive_timeout(data_rx, buffer, config, r, &spare, events_tx,
                                                          kPackageReceiveTimeout, span);
    const TaskEnd end = cancel->load(std::memory_order_acquire);
    if (end == TaskEnd::Cancel) co_return;
    quiet.after(outcome, &spare, events_tx);
    if (outcome != ReceiveOutcome::Data) {
      if (end == TaskEnd::Drain) co_return;
      continue;
    }
    guard_uncut(buffer, span);
    // The answers are filed before their lines are written: writing a line
    // costs more than filing, and a waiting read should not wait for it.
    std::vector<std::string> answer_lines;
    if (!r.answers.empty() && vlog::enabled(vlog::Level::Debug, kPackagerTarget)) {
      for (const Bytes& a : r.answers) answer_lines.push_back("Answer: " + vumi::text::decimal_byte_list(a));
    }
    if (!r.answers.empty()) file_answers(r.answers);
    for (const std::string& line : answer_lines) vlog::emit(vlog::Level::Debug, kPackagerTarget, span, line);
    send_packages(std::move(r.events), events_tx);
    if (end == TaskEnd::Drain && drained(data_rx, drain_steps)) co_return;
  }
  vlog::emit(vlog::Level::Debug, kPackagerTarget, span, "Package worker stopped");
}

asio::awaitable<void> run_vindel_packager(const Receiver<Bytes>& data_rx, const AnswerFiler& file_answers,
                                          const Sender<Bytes>& events_tx, const PackagerConfig& config,
                                          const CancelFlag& cancel, const PackagerClock& clock,
                                          const vlog::Span& span) {
  PackageBuffer buffer;
  VindelAssembler assembler;
  const EventSink to_storage = [&](Bytes&& event) { (void)events_tx.send(std::move(event)); };
  Clock::time_point last_pass = clock();
  QuietRelease quiet(events_tx);
  std::optional<std::size_t> drain_steps;
  // A drain passes on the event in hand too: no later package can join it.
  const auto pass_on_pending = [&] {
    if (!assembler.pending_event.empty()) to_storage(std::exchange(assembler.pending_event, Bytes{}));
  };
  while (!data_rx.senders_gone()) {
    SplitResult r;
    const auto outcome =
        co_await package_receive_timeout(data_rx, buffer, config, r, nullptr, events_tx, kPackageReceiveTimeout, span);
    const TaskEnd end = cancel->load(std::memory_order_acquire);
    if (end == TaskEnd::Cancel) co_return;
    quiet.after(outcome, nullptr, events_tx);
    vindel_quiet_test(assembler, last_pass, clock(), to_storage);
    last_pass = clock();
    if (outcome != ReceiveOutcome::Data) {
      if (end == TaskEnd::Drain) {
        pass_on_pending();
        co_return;
      }
      continue;
    }
    guard_uncut(buffer, span);
    assemble_vindel_events(std::move(r.events), assembler, to_storage);
    if (!r.answers.empty()) file_answers(r.answers);
    if (end == TaskEnd::Drain && drained(data_rx, drain_steps)) {
      pass_on_pending();
      co_return;
    }
  }
  vlog::emit(vlog::Level::Debug, kVindelTarget, span, "Vindel packager stopped");
}

// One packaging task: runs the Vindel or the default packager from an
// empty buffer until the raw-data channel closes or `cancel` is set (seen
// after the current receive step); notifies `done` when it has ended.
asio::awaitable<void> run_packager_impl(Receiver<Bytes> data_rx, AnswerFiler file_answers,
                                        Sender<Bytes> events_tx, PackagerConfig config, CancelFlag cancel,
                                        PackagerClock clock, std::shared_ptr<Notifier> done) {
  struct Done {
    std::shared_ptr<Notifier> n;
    ~Done() {
      if (n) n->notify();
    }
  } notify_end{std::move(done)};
  const vlog::Span span(vlog::Span{}, kPackagerTarget, "run_packager_impl");
  try {
    vlog::emit(vlog::Level::Debug, kPackagerTarget, span,
               "Running package worker with config: " + debug_text(config));
    if (is_vindel_model(config.model)) {
      vlog::emit(vlog::Level::Debug, kPackagerTarget, span, "SELECTING VINDEL PACKAGER");
      co_await run_vindel_packager(data_rx, file_answers, events_tx, config, cancel, clock, span);
    } else {
      vlog::emit(vlog::Level::Debug, kPackagerTarget, span, "SELECTING DEFAULT PACKAGER");
      co_await run_default_packager(data_rx, file_answers, events_tx, config, cancel, span);
    }
  } catch (const std::exception& e) {
    vlog::emit(vlog::Level::Error, kPackagerTarget, span, "Packaging task failed", {{"error", e.what()}});
  }
}

struct PackagingTask {
  CancelFlag cancel;
  std::shared_ptr<Notifier> done;
};

// Asks the running task to end and waits until it has (Cancel: at most one
// receive step, so it cannot take data meant for its successor).
asio::awaitable<void> end_task(std::optional<PackagingTask>& task, TaskEnd how = TaskEnd::Cancel) {
  if (!task) co_return;
  task->cancel->store(how, std::memory_order_release);
  co_await task->done->wait();
  task.reset();
}

// The controller loop (run by PackageWorker::run).
asio::awaitable<void> run_packager_task_controller(
    Receiver<std::pair<PackagerCommand, std::uint64_t>> command_rx, ReplySender<PackagerReply> response_tx,
    Receiver<Bytes> data_rx, AnswerFiler file_answers, Sender<Bytes> events_tx, PackagerClock clock) {
  const vlog::Span span(vlog::Span{}, kPackagerTarget, "run_packager_task_controller");
  const auto serving = response_tx.serving();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<PackagerConfig> config;
  std::optional<PackagingTask> task;
  // Spent event buffers come back for the default packager to fill again,
  // across its restarts (each task would otherwise start on fresh memory);
  // the Vindel packager sends events it built itself.
  std::optional<ReuseScope<Bytes>> event_reuse;

  for (;;) {
    std::optional<std::pair<PackagerCommand, std::uint64_t>> message = co_await command_rx.recv();
    if (!message) break;
    const PackagerCommand& command = message->first;
    const std::uint64_t id = message->second;
    PackagerReply reply{};
    bool restart = false;
    bool stop = false;

    if (const auto* start = std::get_if<PackagerCommand::Start>(&command.value)) {
      vlog::emit(vlog::Level::Debug, kPackagerTarget, span, "Starting packager: " + debug_text(start->config));
      config = start->config;
      restart = true;
    } else if (std::holds_alternative<PackagerCommand::Clear>(command.value)) {
      data_rx.discard_queued();
      if (config) {
        restart = true;
      } else {
        reply = std::unexpected(PackagerError::NotInitialized);
      }
    } else {
      vlog::emit(vlog::Level::Debug, kPackagerTarget, span, "Trying to stop package worker");
      stop = true;
    }

    // A stop ends the task once it has passed on what it has received.
    if (restart || stop) co_await end_task(task, stop ? TaskEnd::Drain : TaskEnd::Cancel);
    if (restart) {
      // Chunks queued up to now belong to no task; those that come after the
      // reply all go to the new one.
      data_rx.discard_queued();
      data_rx.set_discarding(false);
      if (is_vindel_model(config->model)) {
        event_reuse.reset();
      } else if (!event_reuse) {
        // A recording set up before the first start has the reserve made
        // now, on the reserve's pool: the reply does not wait for it.
        event_reuse.emplace(events_tx, kReusedEvents, kReusedEventBytes, kWarmEventBytes, kWarmEventLen);
      }
      task = PackagingTask{std::make_shared<std::atomic<TaskEnd>>(TaskEnd::None),
                           std::make_shared<Notifier>(executor)};
      asio::co_spawn(executor,
                     run_packager_impl(data_rx, file_answers, events_tx, *config, task->cancel, clock, task->done),
                     asio::detached);
    }
    if (stop) data_rx.set_discarding(true);
    if (!response_tx.send({std::move(reply), id}) || stop) break;
  }
  // Ended without Stop: a running task goes on until its raw-data channel closes.
}

}  // namespace

PackageWorker::PackageWorker(WorkerChannels<PackagerCommand, PackagerReply> channels, Receiver<Bytes> data_rx,
                             Sender<Bytes> events_tx, AnswerFiler file_answers, PackagerClock clock)
    : command_rx_(std::move(channels.command_rx)),
      response_tx_(std::move(channels.response_tx)),
      events_tx_(std::move(events_tx)),
      file_answers_(std::move(file_answers)),
      data_rx_(std::move(data_rx)),
      response_handler_(std::move(channels.response_handler)),
      clock_(std::move(clock)) {}

PackageWorker PackageWorker::create(Receiver<Bytes> data_rx, Sender<Bytes> events_tx,
                                    Sender<Bytes> answers_tx, PackagerClock clock) {
  // One message per package, all of a pass with one wake-up; a failed send
  // drops them.
  AnswerFiler send = [answers_tx = std::move(answers_tx)](std::vector<Bytes>& packages) {
    send_packages(std::move(packages), answers_tx);
  };
  return create(std::move(data_rx), std::move(events_tx), std::move(send), std::move(clock));
}

PackageWorker PackageWorker::create(Receiver<Bytes> data_rx, Sender<Bytes> events_tx, AnswerFiler file_answers,
                                    PackagerClock clock) {
  // Nothing is packaged before the first Start: keep nothing for nobody.
  data_rx.set_discarding(true);
  return PackageWorker{make_worker_channels<PackagerCommand, PackagerReply>(), std::move(data_rx),
                       std::move(events_tx), std::move(file_answers),
                       clock ? std::move(clock) : PackagerClock(Clock::now)};
}

asio::awaitable<void> PackageWorker::run() const {
  co_await run_packager_task_controller(command_rx_, response_tx_, data_rx_, file_answers_, events_tx_, clock_);
}

asio::awaitable<PackagerRequestResult> PackageWorker::request(PackagerCommand command) const {
  auto reply = co_await response_handler_.request(std::move(command));
  if (!reply) co_return std::unexpected(RequestFailed{kPackageRequestFailed});
  co_return std::move(*reply);
}

asio::awaitable<std::expected<void, RequestFailed>> PackageWorker::start(PackagerConfig config) const {
  PackagerCommand command{PackagerCommand::Start{std::move(config)}};
  auto r = co_await request(std::move(command));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, RequestFailed>{};
}

asio::awaitable<PackagerRequestResult> PackageWorker::clear() const {
  PackagerCommand command{PackagerCommand::Clear{}};
  co_return co_await request(std::move(command));
}

asio::awaitable<void> PackageWorker::stop() const {
  PackagerCommand command{PackagerCommand::Stop{}};
  (void)co_await response_handler_.request_stop(std::move(command));
}

}  // namespace zederid_or::workers::packager
