// The package worker: cuts the board's raw byte stream into answer packages
// (to the answer store, or the answer worker's channel) and event packages
// (to the storage worker).
//
// It keeps the packager configuration and at most one packaging task.
// Start (re)starts the task with a new configuration, Clear restarts it with
// the stored one, Stop ends the worker once the task has cut and passed on
// the chunks queued then. A restart ends the old task first
// (its uncut bytes are dropped), drops the raw chunks queued until then, and
// the new task, starting from an empty buffer, gets every chunk that arrives
// after the reply. Until the first Start, and after Stop, raw data is
// discarded as it arrives.
//
// For the Vindel board models the event packages are joined into whole
// events by key (packager/vindel.hpp).
#pragma once

#include "src/workers/packager/config.hpp"
#include "src/workers/packager/split.hpp"
#include "src/workers/packager/vindel.hpp"
#include "src/workers/request_reply.hpp"
#include "logging/src/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace zederid_or::workers::packager {


inline constexpr std::string_view kPackagerTarget = "zederid_or::workers::packager";
inline constexpr std::string_view kVindelTarget = "zederid_or::workers::packager::vindel";

// How long a receive step waits for raw data.
inline constexpr std::chrono::milliseconds kPackageReceiveTimeout{50};
// A receive step stops taking queued chunks once those taken hold this much;
// the rest waits for the next pass, which follows at once.
inline constexpr std::size_t kPackagePassBytes = std::size_t{4} << 20;
// Spent event buffers kept for the next events: without them a full-rate
// road frees and faults in its memory again on every pass, and after a
// backlog again at the next one. They are kept while data comes.
inline constexpr std::size_t kReusedEvents = 262144;
inline constexpr std::size_t kReusedEventBytes = std::size_t{256} << 20;
// Receive steps in a row without data after which the road counts as quiet
// and the kept buffers beyond a warm reserve go back to the system. The
// reserve is what the next stream's first tenths of a second take at
// gigabit rates, kept across quiet spells and packager restarts while a
// recording is set up, and given back once none is.
inline constexpr int kQuietStepsBeforeRelease = 5;
inline constexpr std::size_t kWarmEventBytes = std::size_t{32} << 20;
// The reserve is also made ready before a first stream, when a recording is
// set up (WarmReserve; on the blocking pool, after the reply to a Start), in
// buffers of this length: events up to it are copied into them in place;
// longer ones get buffers of their own.
inline constexpr std::size_t kWarmEventLen = 1024;

struct PackagerCommand {
  struct Start {
    PackagerConfig config;
  };
  struct Clear {};
  struct Stop {};
  std::variant<Start, Clear, Stop> value;
};

// A Clear before any Start.
enum class PackagerError { NotInitialized };
std::string_view debug_text(PackagerError error) noexcept;  // "NotInitialized"

using PackagerReply = std::expected<void, PackagerError>;
// The worker's reply, or RequestFailed (kPackageRequestFailed) when none came.
using PackagerRequestResult = std::expected<PackagerReply, RequestFailed>;

// Where the packaging task's answer packages go: the packages of one pass,
// in order, in one call, which leaves the vector empty. It runs on the
// packaging task's thread.
using AnswerFiler = std::function<void(std::vector<Bytes>&)>;

// The monotonic clock of the Vindel quiet close; replaceable in tests.
using PackagerClock = std::function<Clock::time_point()>;

class PackageWorker {
 public:
  // Creates the command and reply channels. Raw data is discarded until the
  // first Start. Never fails.
  static PackageWorker create(Receiver<Bytes> data_rx, Sender<Bytes> events_tx,
                              Sender<Bytes> answers_tx, PackagerClock clock = Clock::now);
  // As above, the answer packages handed to `file_answers` (e.g. filed in the
  // answer store at once, without a channel between).
  static PackageWorker create(Receiver<Bytes> data_rx, Sender<Bytes> events_tx, AnswerFiler file_answers,
                              PackagerClock clock = Clock::now);

  // The controller loop, in the calling coroutine, until Stop. Packaging
  // tasks are spawned on the calling executor.
  boost::asio::awaitable<void> run() const;

  // Start always succeeds; only a missing reply fails.
  boost::asio::awaitable<std::expected<void, RequestFailed>> start(PackagerConfig config) const;
  boost::asio::awaitable<PackagerRequestResult> clear() const;
  // Sends Stop and waits for the reply (or the time limit; no wait once the
  // loop has ended); outcome discarded.
  boost::asio::awaitable<void> stop() const;

  // How long a request waits for the controller's reply.
  void set_request_timeout(Clock::duration timeout) { response_handler_.timeout = timeout; }

 private:
  PackageWorker(WorkerChannels<PackagerCommand, PackagerReply> channels, Receiver<Bytes> data_rx,
                Sender<Bytes> events_tx, AnswerFiler file_answers, PackagerClock clock);

  boost::asio::awaitable<PackagerRequestResult> request(PackagerCommand command) const;

  Receiver<std::pair<PackagerCommand, std::uint64_t>> command_rx_;
  ReplySender<PackagerReply> response_tx_;
  Sender<Bytes> events_tx_;
  AnswerFiler file_answers_;
  Receiver<Bytes> data_rx_;
  WorkerResponseHandler<PackagerCommand, PackagerReply> response_handler_;
  PackagerClock clock_;
};

}  // namespace zederid_or::workers::packager
