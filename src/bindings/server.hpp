// The `Server` object behind the Python class: its own runtime, the
// acquisition root as given, the address it serves, and the running server
// task. Calls block the calling thread; nothing here calls into Python but
// `Interrupted`, so the caller may let other threads run meanwhile. Calls on
// one object from several threads take turns; a call made from inside
// another one's `Interrupted` (a signal handler) never waits for that turn.
// Every task of every Server is known process-wide, for the end of the
// process and for a fork.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "src/runtime/runtime.hpp"

namespace zederid_or::bindings {

// How long `start` waits for its server to answer, from the moment the
// server has bound its address.
inline constexpr std::chrono::milliseconds kServerBringupTimeout{1000};
// How long `start` waits for its new server task to build its workers and
// bind: milliseconds, seconds only on a machine under heavy load, which
// must not make a server that would answer count as unresponsive.
inline constexpr std::chrono::seconds kServerBindWait{10};
// How long `stop` waits for the workers to end: as long as the storage
// worker's Stop request waits for its writer.
inline constexpr std::chrono::seconds kWorkersStopWait{5};
// Bound of the connection `is_running` makes to the server.
inline constexpr std::chrono::seconds kConnectTimeout{1};
// How often a wait asks whether to give up.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

// Asked between the slices of a wait, on the waiting thread: true gives the
// wait up (the caller has something to raise, such as Ctrl-C).
using Interrupted = std::function<bool()>;

enum class Waited { Ready, TimedOut, Interrupted };

enum class StartErrorKind { Logging, Bind, Unresponsive, Interrupted, Refused };
struct StartError {
  StartErrorKind kind;
  std::string message;
};

// Parses "host:port" built from the constructor's arguments: the host must
// be an IPv4 literal or an IPv6 literal in square brackets.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(const std::string& host,
                                                                                std::uint16_t port);

class Server {
 public:
  Server(boost::asio::ip::tcp::endpoint address, std::filesystem::path output);
  // Waits for a stopped task's storage writer (see `stop`), then drops the
  // runtime: every task of the server is cancelled, a running one's workers
  // with whatever they hold. Never while a call runs.
  ~Server();

  // Process-wide logging, as `start` needs it. Not thread-safe against other
  // threads reading the environment: its caller keeps them out.
  static std::expected<void, StartError> set_up_logging();

  // Stops every task of this process still running and waits, without a
  // bound, until every storage writer has stored what it holds and every
  // task has ended; from then on no task starts. For the end of the process.
  // `interrupted` (asked between slices, without any lock of ours) gives the
  // wait up: a warning names each writer's acquisition and the events it has
  // not stored, the writers are left as they are, and every Server released
  // from then on leaves its runtime alone. False then.
  static bool stop_all_at_exit(const Interrupted& interrupted = {});
  // Once per process: the locks of the registry and of the servers'
  // addresses are taken across a fork, so that a child never waits for a
  // thread it does not have.
  static void watch_forks();

  // Made in another process (we are a forked child): the object is inert,
  // every call is refused and its release leaves the parent's runtime,
  // writer and files alone.
  bool foreign() const noexcept { return ::getpid() != pid_; }
  // Called from inside a call of this thread on this object (from a signal
  // handler run in its wait).
  bool nested() const noexcept { return owner_.load() == std::this_thread::get_id(); }

  // Stops a running task first, waits for a stopped task's storage writer to
  // have stored what it holds (unbounded: never two writers on one
  // acquisition, and the port is free then), runs a new server task, waits
  // for our own bind, then for the server to answer. Interrupted (also when
  // its answer came in the same slice): the new task, if any, is stopped as
  // `stop` would, without the wait. Refused when nested or at the end of the
  // process.
  std::expected<void, StartError> start(const Interrupted& interrupted = {});
  // Closes the listener (at once; the open connections finish their request
  // in progress), stops the workers along the road and waits for them up to
  // kWorkersStopWait, then aborts the task. A storage writer still behind
  // then (or at an interruption) is left to store every event it holds: a
  // log line says so, and the next `start`, `stop` (up to kWorkersStopWait
  // again) or the destructor waits for it. False when interrupted. Nested:
  // only notes the stop, which the outer call carries out once back from its
  // wait (without a wait of its own when interrupted).
  bool stop(const Interrupted& interrupted = {}) noexcept;
  // False without a task; else whether a TCP connection to the address
  // opens. Nullopt when interrupted. Nested: answers without the turn.
  std::optional<bool> is_running(const Interrupted& interrupted = {}) noexcept;

  boost::asio::ip::tcp::endpoint address() const;
  const std::filesystem::path& output() const noexcept { return output_; }

  // One server task (its strand, its control), known to the registry.
  struct Task;

 private:
  class Turn;

  std::expected<void, StartError> start_in_turn(const Interrupted& interrupted);
  // Carries out a stop noted by a nested call. `interrupted_already`: no wait.
  bool honour_nested_stop(const Interrupted& interrupted, bool interrupted_already) noexcept;
  // Stops the running task without waiting: its writer is left as at a stop
  // that gave up on it.
  void leave_stopping();
  bool stop_in_turn(const Interrupted& interrupted) noexcept;
  // Not Ready: `stopped_` still holds the task.
  Waited wait_for_stopped(const Interrupted& interrupted, std::optional<std::chrono::steady_clock::duration> bound);

  const pid_t pid_;
  std::unique_ptr<Runtime> runtime_;
  std::filesystem::path output_;
  // Written by `start` while others may read it.
  mutable std::mutex address_mutex_;
  boost::asio::ip::tcp::endpoint address_;
  // Held through every call but the reads of address and output.
  std::timed_mutex calls_;
  std::atomic<std::thread::id> owner_{};
  // A nested stop, for the outer call; read and written by the turn's owner.
  bool stop_requested_ = false;
  std::shared_ptr<Task> handle_;
  // Stopped, with its storage writer still storing what it holds. Never set
  // together with `handle_`: a task starts only once the one before is down.
  std::shared_ptr<Task> stopped_;
};

}  // namespace zederid_or::bindings
