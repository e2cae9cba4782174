#include "src/bindings/server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "logging/src/lib.hpp"
#include "logging/src/log.hpp"
#include "src/connection/ftdi_library.hpp"
#include "src/network/socket_address.hpp"
#include "src/web_api/engine/server.hpp"
#include "src/workers/storager/storage_worker.hpp"

namespace zederid_or::bindings {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "zederid_or::bindings";

// Runs `ctx` until it runs out of work or until `deadline`, in slices.
Waited run_sliced(asio::io_context& ctx, Clock::time_point deadline, const Interrupted& interrupted) {
  while (!ctx.stopped()) {
    const auto now = Clock::now();
    if (now >= deadline) return Waited::TimedOut;
    ctx.run_for(std::min<Clock::duration>(kWaitSlice, deadline - now));
    if (!ctx.stopped() && interrupted && interrupted()) return Waited::Interrupted;
  }
  return Waited::Ready;
}

// Waits for `future` until `deadline` (none: no bound), in slices.
template <class Future>
Waited wait_sliced(const Future& future, std::optional<Clock::time_point> deadline, const Interrupted& interrupted) {
  while (true) {
    auto until = Clock::now() + kWaitSlice;
    if (deadline && *deadline < until) until = *deadline;
    if (future.wait_until(until) == std::future_status::ready) return Waited::Ready;
    if (deadline && Clock::now() >= *deadline) return Waited::TimedOut;
    if (interrupted && interrupted()) return Waited::Interrupted;
  }
}

// A GET to our own server on a private io_context of the calling thread,
// bounded by `deadline`. Ready when any response arrived. Environment
// proxies are never consulted: the connection goes straight to `to`.
Waited answers(const tcp::endpoint& to, std::string_view path, Clock::time_point deadline,
               const Interrupted& interrupted) {
  asio::io_context ctx;
  bool answered = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(ctx);
        co_await socket.async_connect(to, asio::use_awaitable);
        http::request<http::empty_body> req{http::verb::get, std::string(path), 11};
        req.set(http::field::host, network::endpoint_text(to));
        req.set(http::field::connection, "close");
        co_await http::async_write(socket, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(false);
        co_await http::async_read_header(socket, buffer, parser, asio::use_awaitable);
        answered = true;
      },
      [](std::exception_ptr) {});
  auto waited = run_sliced(ctx, deadline, interrupted);
  if (answered) return Waited::Ready;
  return waited == Waited::Interrupted ? waited : Waited::TimedOut;
}

std::optional<bool> connect_self(const tcp::endpoint& to, Clock::duration timeout, const Interrupted& interrupted) {
  asio::io_context ctx;
  bool connected = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(ctx);
        co_await socket.async_connect(to, asio::use_awaitable);
        connected = true;
      },
      [](std::exception_ptr) {});
  if (run_sliced(ctx, Clock::now() + timeout, interrupted) == Waited::Interrupted && !connected) return std::nullopt;
  return connected;
}

}  // namespace

struct Server::Task : std::enable_shared_from_this<Server::Task> {
  explicit Task(asio::io_context& io)
      : strand(asio::make_strand(io)), control(std::make_shared<web_api::ServerControl>(strand)) {}

  // Cancels the task at its next suspension point. Only once its workers
  // are down: cancelled, they would drop what they still hold.
  void abort() {
    asio::post(strand, [self = shared_from_this()] {
      if (!self->ended) self->cancel.emit(asio::cancellation_type::terminal);
    });
  }

  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<web_api::ServerControl> control;
  asio::cancellation_signal cancel;
  // Set on the strand when the task has ended: the signal must not be
  // emitted after that, since the spawned task's cancellation handler is
  // gone by then.
  std::atomic<bool> ended{false};
};

namespace {

// Every task of every Server of the process. A task stays listed until its
// Server goes (pruned earlier once ended), so that its runtime outlives
// every use made of it from here. Never destroyed: threads may still run
// at the process's end.
struct Registry {
  struct Entry {
    const Server* owner;
    pid_t pid;
    std::shared_ptr<Server::Task> task;
  };
  std::mutex mutex;
  std::atomic<bool> closed{false};  // the process is ending: no task starts
  // Its wait for the writers is running or was given up: a writer may never
  // end, so a Server released then waits for nothing.
  std::atomic<bool> leave_runtimes{false};
  std::vector<Entry> entries;
};

Registry& registry() {
  static auto* const r = new Registry;
  return *r;
}

}  // namespace

// Holds the turn and who holds it: a call from inside it (a signal handler
// run between the slices of its wait) must not wait for it.
class Server::Turn {
 public:
  Turn(Server& server, const Interrupted& interrupted) : server_(server), lock_(server.calls_, std::defer_lock) {
    while (!lock_.try_lock_for(kWaitSlice)) {
      if (interrupted && interrupted()) return;
    }
    server_.owner_.store(std::this_thread::get_id());
  }
  ~Turn() {
    if (lock_) server_.owner_.store(std::thread::id{});
  }
  explicit operator bool() const noexcept { return lock_.owns_lock(); }

 private:
  Server& server_;
  std::unique_lock<std::timed_mutex> lock_;
};

namespace {

// Once true, stays true, and the callback is asked no more: the exception
// it set is pending, and asking again would run handlers over it.
class Sticky {
 public:
  explicit Sticky(const Interrupted& interrupted) : interrupted_(interrupted) {}
  bool operator()() {
    if (!seen_ && interrupted_ && interrupted_()) seen_ = true;
    return seen_;
  }
  bool seen() const noexcept { return seen_; }

 private:
  const Interrupted& interrupted_;
  bool seen_ = false;
};

}  // namespace

std::expected<tcp::endpoint, std::string> parse_socket_address(const std::string& host, std::uint16_t port) {
  auto address = network::parse_ip_literal(host);
  if (!address) return std::unexpected("invalid socket address syntax");
  return tcp::endpoint(*address, port);
}

Server::Server(tcp::endpoint address, std::filesystem::path output)
    : pid_(::getpid()), runtime_(std::make_unique<Runtime>()), output_(std::move(output)), address_(address) {
  // Recorded only once an earlier `start` has set up logging.
  if (!connection::ftdi::load_d3xx_library())
    vlog::warn(kTarget, "The D3XX library could not be loaded: D3XX devices will not be usable.");
}

Server::~Server() {
  if (foreign() || registry().leave_runtimes.load()) {
    // A forked child has none of the runtime's threads; destroying the
    // io_context would write to descriptors it shares with the parent (its
    // epoll instance among them). At the end of the process, a writer that
    // was not waited for may never end, and the runtime's end waits for it.
    // Left as it is, as the registry is.
    (void)runtime_.release();
    new std::shared_ptr<Task>(std::move(handle_));
    new std::shared_ptr<Task>(std::move(stopped_));
    return;
  }
  // A stopped server's events all reach the disk, also when the process
  // ends right after its stop.
  try {
    wait_for_stopped({}, std::nullopt);
  } catch (...) {
  }
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [this](const Registry::Entry& e) { return e.owner == this; });
  }
  // The task's strand belongs to the runtime's io_context: release our hold
  // on it before the io_context goes. Dropping the runtime then cancels every
  // task of the server; no request is sent.
  handle_.reset();
  runtime_.reset();
}

bool Server::stop_all_at_exit(const Interrupted& interrupted) {
  auto& r = registry();
  // Held but while `interrupted` runs (Python code): no Server drops its
  // runtime under us meanwhile.
  std::unique_lock lock(r.mutex);
  r.closed = true;
  r.leave_runtimes = true;
  const pid_t self = ::getpid();
  std::vector<std::shared_ptr<Task>> running;
  bool writing = false;
  for (const auto& e : r.entries) {
    if (e.pid != self || e.task->ended.load()) continue;
    if (e.task->control->workers_down().wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      (void)e.task->control->stop();
      writing = true;
    }
    running.push_back(e.task);
  }
  if (writing) {
    vlog::info(kTarget, "Waiting for the storage writers to store the events they hold before the process ends");
  }
  for (const auto& task : running) {
    const auto down = task->control->workers_down();
    while (down.wait_for(kWaitSlice) != std::future_status::ready) {
      lock.unlock();
      const bool given_up = interrupted && interrupted();
      lock.lock();
      if (!given_up) continue;
      for (const auto& left : running) {
        if (left->control->workers_down().wait_for(std::chrono::seconds(0)) == std::future_status::ready) continue;
        const auto unstored = left->control->unstored();
        vlog::warn(kTarget, unstored ? fmt::format("The process ends without waiting for the storage writer: {} "
                                                   "events of the acquisition \"{}\" are not stored",
                                                   unstored->events, unstored->acquisition)
                                     : std::string("The process ends without waiting for the workers to stop"));
      }
      return false;
    }
  }
  // Then every task ends, so that none runs on (its end touches the
  // process's statics) while the process destroys them.
  for (const auto& task : running) task->abort();
  for (const auto& task : running) {
    while (!task->ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.leave_runtimes = false;
  return true;
}

// The registry and the address of each server of this process are taken
// across a fork: a child never finds them held by a thread it does not have.
// (The child's copies of the servers' sockets are the HTTP server's to
// close.)
void Server::watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr auto each_address = [](auto take) {
      const auto& entries = registry().entries;
      const pid_t self = ::getpid();
      for (auto e = entries.begin(); e != entries.end(); ++e) {
        if (e->pid != self) continue;  // a server of the parent's, maybe gone since
        const bool first = std::none_of(entries.begin(), e, [&](const Registry::Entry& o) {
          return o.pid == self && o.owner == e->owner;
        });
        if (first) take(e->owner->address_mutex_);
      }
    };
    static constexpr auto release = [] {
      each_address([](std::mutex& m) { m.unlock(); });
      registry().mutex.unlock();
    };
    ::pthread_atfork(
        [] {
          registry().mutex.lock();
          each_address([](std::mutex& m) { m.lock(); });
        },
        release, release);
  });
}

tcp::endpoint Server::address() const {
  std::lock_guard lock(address_mutex_);
  return address_;
}

Waited Server::wait_for_stopped(const Interrupted& interrupted, std::optional<Clock::duration> bound) {
  if (!stopped_) return Waited::Ready;
  auto down = stopped_->control->workers_down();
  if (down.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!bound) vlog::info(kTarget, "Waiting for the stopped server's storage writer to store the events it holds");
    std::optional<Clock::time_point> deadline;
    if (bound) deadline = Clock::now() + *bound;
    if (auto waited = wait_sliced(down, deadline, interrupted); waited != Waited::Ready) return waited;
  }
  std::exchange(stopped_, nullptr)->abort();
  return Waited::Ready;
}

std::expected<void, StartError> Server::set_up_logging() {
  if (auto logging = vlog::init_default_logging();
      !logging && logging.error().kind != vlog::LoggingErrorKind::SetGlobalDefault) {
    return std::unexpected(StartError{StartErrorKind::Logging, std::string(vlog::display_text(logging.error()))});
  }
  return {};
}

std::expected<void, StartError> Server::start(const Interrupted& interrupted_) {
  if (nested()) {
    return std::unexpected(StartError{StartErrorKind::Refused, "start() cannot run inside another call on this server"});
  }
  // Also from a signal handler run in the process's end, which holds what
  // the start would wait for.
  if (registry().closed) return std::unexpected(StartError{StartErrorKind::Refused, "the process is ending"});
  Sticky sticky(interrupted_);
  const Interrupted interrupted = std::ref(sticky);
  Turn turn(*this, interrupted);
  if (!turn) return std::unexpected(StartError{StartErrorKind::Interrupted, "interrupted"});
  auto started = start_in_turn(interrupted);
  if (!honour_nested_stop(interrupted, sticky.seen()) && started) {
    started = std::unexpected(StartError{StartErrorKind::Interrupted, "interrupted"});
  }
  return started;
}

std::expected<void, StartError> Server::start_in_turn(const Interrupted& interrupted) {
  const auto interruption = std::unexpected(StartError{StartErrorKind::Interrupted, "interrupted"});
  // A Ctrl-C that came before the call starts nothing.
  if (interrupted && interrupted()) return interruption;
  // Never leave a server running that nothing could stop any more.
  if (handle_ && !stop_in_turn(interrupted)) return interruption;
  // Nor two writers on one acquisition.
  if (wait_for_stopped(interrupted, std::nullopt) != Waited::Ready) return interruption;

  auto task = std::make_shared<Task>(runtime_->io());
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Once the process's end has waited for every writer, none may start.
    if (r.closed) return std::unexpected(StartError{StartErrorKind::Refused, "the process is ending"});
    std::erase_if(r.entries, [this](const Registry::Entry& e) { return e.owner == this && e.task->ended.load(); });
    r.entries.push_back({this, pid_, task});
  }
  auto bound = std::make_shared<std::promise<std::expected<tcp::endpoint, std::error_code>>>();
  auto bound_future = bound->get_future();
  asio::co_spawn(task->strand,
                 web_api::run_server(output_, address_, false,
                                     [bound](std::expected<tcp::endpoint, std::error_code> result) {
                                       bound->set_value(std::move(result));
                                     },
                                     task->control, runtime_->blocking_pool(), &runtime_->connections()),
                 asio::bind_cancellation_slot(task->cancel.slot(),
                                              [task](std::exception_ptr) { task->ended.store(true); }));
  handle_ = task;
  // Given up: the new task stops as at a stop whose writer is behind. A
  // task that has not bound yet never will; one that has closes its
  // listener on its strand at once.
  auto give_up = [this, &interruption] {
    leave_stopping();
    return interruption;
  };

  switch (wait_sliced(bound_future, Clock::now() + kServerBindWait, interrupted)) {
    case Waited::Ready:
      break;
    case Waited::Interrupted:
      return give_up();
    case Waited::TimedOut:
      if (!stop_in_turn(interrupted)) return interruption;
      return std::unexpected(StartError{StartErrorKind::Unresponsive, "Server is unresponsive"});
  }
  auto result = bound_future.get();
  if (!result) {
    std::string text = web_api::bind_error_text(address_, result.error());
    handle_.reset();  // the task has ended
    return std::unexpected(StartError{StartErrorKind::Bind, std::move(text)});
  }
  {
    std::lock_guard lock(address_mutex_);
    address_ = *result;
  }

  // Readiness: any answer to a GET counts; retry every 10 ms until the bound.
  const auto deadline = Clock::now() + kServerBringupTimeout;
  while (Clock::now() < deadline) {
    switch (answers(address_, "/the/route/does/not/matter", deadline, interrupted)) {
      case Waited::Ready:
        // A Ctrl-C up to here, even one that came with the answer, means
        // the call raises: then no server of it is left serving.
        if (interrupted && interrupted()) return give_up();
        return {};
      case Waited::Interrupted:
        return give_up();
      case Waited::TimedOut:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (interrupted && interrupted()) return give_up();
  }
  if (!stop_in_turn(interrupted)) return interruption;
  return std::unexpected(StartError{StartErrorKind::Unresponsive, "Server is unresponsive"});
}

void Server::leave_stopping() {
  if (!handle_) return;
  auto task = std::exchange(handle_, nullptr);
  (void)task->control->stop();
  stopped_ = std::move(task);
}

bool Server::honour_nested_stop(const Interrupted& interrupted, bool interrupted_already) noexcept {
  if (!std::exchange(stop_requested_, false)) return true;
  if (interrupted_already) {
    try {
      leave_stopping();
    } catch (...) {
    }
    return false;
  }
  return stop_in_turn(interrupted);
}

bool Server::stop(const Interrupted& interrupted_) noexcept {
  if (nested()) {
    stop_requested_ = true;
    return true;
  }
  try {
    Sticky sticky(interrupted_);
    const Interrupted interrupted = std::ref(sticky);
    Turn turn(*this, interrupted);
    if (!turn) return false;
    const bool stopped = stop_in_turn(interrupted);
    // A nested stop has nothing left to do: this one did it.
    stop_requested_ = false;
    return stopped && !sticky.seen();
  } catch (...) {
    return true;
  }
}

bool Server::stop_in_turn(const Interrupted& interrupted) noexcept {
  try {
    // A writer left behind by an earlier stop gets its wait again.
    if (!handle_) return wait_for_stopped(interrupted, kWorkersStopWait) != Waited::Interrupted;
    auto task = std::exchange(handle_, nullptr);
    const auto deadline = Clock::now() + kWorkersStopWait;
    auto waited = wait_sliced(task->control->stop(), deadline, interrupted);
    if (waited == Waited::Ready) waited = wait_sliced(task->control->workers_down(), deadline, interrupted);
    if (waited != Waited::Ready) {
      vlog::warn(kTarget,
                 "Stopped; the storage writer goes on storing the events it holds, and a start waits for it");
      stopped_ = std::move(task);
      return waited != Waited::Interrupted;
    }
    task->abort();
  } catch (...) {
  }
  return true;
}

std::optional<bool> Server::is_running(const Interrupted& interrupted_) noexcept {
  // A server of the parent does not run here.
  if (foreign()) return false;
  try {
    Sticky sticky(interrupted_);
    const Interrupted interrupted = std::ref(sticky);
    // Nested: what this thread's outer call has left, without its turn.
    if (nested()) {
      if (!handle_) return false;
      auto connected = connect_self(address(), kConnectTimeout, interrupted);
      if (sticky.seen()) return std::nullopt;
      return connected;
    }
    Turn turn(*this, interrupted);
    if (!turn) return std::nullopt;
    std::optional<bool> running = false;
    if (handle_) running = connect_self(address_, kConnectTimeout, interrupted);
    if (!honour_nested_stop(interrupted, sticky.seen()) || sticky.seen()) return std::nullopt;
    return running;
  } catch (...) {
    return false;
  }
}

}  // namespace zederid_or::bindings
