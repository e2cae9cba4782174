/*
 * Runs one API server as a coroutine: it builds the state and router, binds an HttpServer, then
 * awaits serving, the shutdown signal, the workers and the optional docs opener together. A
 * ServerControl stops it from elsewhere by posting to its strand, where the HttpServer is drained
 * and the StopFlag fired; a Ctrl-C fires the same flag through an interrupt subscription. On
 * either, the workers are stopped before the drain begins. The control's down future becomes ready
 * once the workers end or the task returns, whichever comes first.
 */
#include "src/web_api/engine/server.hpp"

#include <spawn.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/src/log.hpp"
#include "src/network/socket_address.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/engine/interrupt.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/routes/routes.hpp"
#include "src/web_api/state.hpp"
#include "src/workers/worker_set.hpp"

// The process's environment, passed on unchanged to the spawned opener.
extern char** environ;

namespace zederid_or::web_api {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "zederid_or::web_api";
// Waits with this token return their error in a tuple instead of throwing, so a cancelled StopFlag
// timer resumes its waiter normally.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Wakes the server task on Ctrl-C or on its owner's stop; the first reason
// holds. On the task's strand.
struct StopFlag {
  enum class Reason { None, Interrupt, Stop };
  // The expiry is the clock's maximum, so the timer never fires by itself; only the cancel() in
  // fire() wakes the waiter.
  explicit StopFlag(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  void fire(Reason why) {
    // A later reason, such as a stop after a Ctrl-C, changes nothing.
    if (reason != Reason::None) return;
    reason = why;
    timer.cancel();
  }
  asio::steady_timer timer;
  Reason reason = Reason::None;
};

namespace {

// However the task ends (a bind failure, an abort, the end of serving), its
// workers have ended by then.
struct MarkDownAtEnd {
  std::shared_ptr<ServerControl> control;
  // Harmless after run_workers has already marked it, since mark_down sets the promise once.
  ~MarkDownAtEnd() { control->mark_down(); }
};

asio::awaitable<void> shutdown_signal(std::shared_ptr<StopFlag> flag, ServerState state,
                                      std::shared_ptr<HttpServer> http) {
  // The cancellation check lets an abort of the task, or a failure of `http->run()` beside it, end
  // this wait; kTuple turns that cancelled wait into no exception.
  while (flag->reason == StopFlag::Reason::None) {
    co_await flag->timer.async_wait(kTuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }
  // On the owner's stop the listener is closed already: nothing new comes
  // in while the workers stop.
  const bool interrupted = flag->reason == StopFlag::Reason::Interrupt;
  if (interrupted) vlog::warn(kTarget, "Interrupted. Cleaning up...");
  // On an interrupt the listener stays open until begin_drain below, so connections may still be
  // accepted while the workers stop.
  co_await state.workers->stop();
  if (interrupted) vlog::debug(kTarget, "Cleanup successful");
  http->begin_drain();
}

asio::awaitable<void> run_workers(ServerState state, std::shared_ptr<ServerControl> control) {
  co_await state.workers->run();
  // The down future can thus be ready while connections still drain.
  control->mark_down();
}

asio::awaitable<void> open_docs_task(bool open_docs, tcp::endpoint address) {
  if (!open_docs) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(asio::use_awaitable);
  // No shell: the URL goes to the opener as one argument.
  std::string url = fmt::format("http://{}/api", network::endpoint_text(address));
  char opener[] = "xdg-open";
  char* argv[] = {opener, url.data(), nullptr};
  pid_t pid = 0;
  // A spawn failure is only logged; serving goes on either way.
  if (::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) {
    vlog::warn(kTarget, "Could not open the documentation page");
  }
}

}  // namespace

ServerControl::ServerControl(asio::any_io_executor strand)
    : strand_(std::move(strand)), down_future_(down_.get_future().share()) {}

std::future<void> ServerControl::stop() {
  auto closed = std::make_shared<std::promise<void>>();
  auto future = closed->get_future();
  // The future is ready once stop_on_strand has run, not when the server has ended; the down
  // future tells that.
  asio::post(strand_, [self = shared_from_this(), closed] {
    self->stop_on_strand();
    closed->set_value();
  });
  return future;
}

void ServerControl::stop_on_strand() {
  // Set first, so an attach that comes later refuses and the task ends without binding.
  stop_asked_ = true;
  // On the server's strand the drain closes the listener before it returns.
  if (auto http = http_.lock()) http->begin_drain();
  if (auto flag = flag_.lock()) flag->fire(StopFlag::Reason::Stop);
}

bool ServerControl::attach(std::shared_ptr<HttpServer> http, std::shared_ptr<StopFlag> flag) {
  if (stop_asked_) return false;
  http_ = http;
  flag_ = flag;
  return true;
}

void ServerControl::attach_workers(const std::shared_ptr<workers::Workers>& workers) {
  // Under the lock because unstored() reads the same pointer from whatever thread calls it.
  std::lock_guard lock(workers_mutex_);
  workers_ = workers;
}

std::optional<workers::storager::Unstored> ServerControl::unstored() const {
  std::shared_ptr<workers::Workers> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers = workers_.lock();
  }
  // Empty when no workers were attached or they are already gone.
  if (!workers) return std::nullopt;
  return workers->storage.unstored();
}

void ServerControl::mark_down() {
  // Reached both when the workers end and when run_server returns; call_once keeps the promise
  // from being set twice.
  std::call_once(down_once_, [this] { down_.set_value(); });
}

std::string bind_error_text(const tcp::endpoint& address, const std::error_code& error) {
  return fmt::format("error binding to {}: {} (os error {})", network::endpoint_text(address), std::strerror(error.value()),
                     error.value());
}

asio::awaitable<void> run_server(std::filesystem::path root, tcp::endpoint address, bool open_docs,
                                 BindCallback on_bound, std::shared_ptr<ServerControl> control,
                                 asio::thread_pool& blocking, ConnectionContexts* connections) {
  const MarkDownAtEnd down_at_end{control};
  std::error_code ec;
  // When the path cannot be resolved, the root is kept as given.
  auto canonical = std::filesystem::canonical(root, ec);
  if (!ec) root = std::move(canonical);

  vlog::info(kTarget, "Creating server");
  ServerState state = ServerState::create(root, blocking);
  control->attach_workers(state.workers);

  auto router = std::make_shared<Router>();
  register_all_routes(*router);

  auto executor = co_await asio::this_coro::executor;
  auto http = std::make_shared<HttpServer>(executor, router, state, ConnectionLimits{}, connections);
  auto flag = std::make_shared<StopFlag>(executor);
  // Nothing suspends from here to the bind: a stop comes before or after both.
  if (!control->attach(http, flag)) {
    if (on_bound) on_bound(std::unexpected(std::make_error_code(std::errc::operation_canceled)));
    co_return;
  }
  auto bound = http->bind(address);
  if (!bound) {
    std::string text = bind_error_text(address, bound.error());
    // Printed to stderr as well as reported, so a caller with no callback still sees the reason.
    std::fprintf(stderr, "%s\n", text.c_str());
    if (on_bound) on_bound(std::unexpected(bound.error()));
    co_return;
  }
  if (on_bound) on_bound(*bound);

  std::optional<InterruptSubscription> subscription;
  if (auto installed = install_interrupt_handler(); installed) {
    // This runs on the interrupt thread and must not block, so it only posts to the server's
    // executor; through the weak pointer, a Ctrl-C after the task has ended does nothing.
    subscription.emplace([weak = std::weak_ptr<StopFlag>(flag), executor] {
      asio::post(executor, [weak] {
        if (auto f = weak.lock()) f->fire(StopFlag::Reason::Interrupt);
      });
    });
  } else {
    vlog::warn(kTarget, "failed to install interrupt handler", {{"error", installed.error()}});
  }

  vlog::info(kTarget, fmt::format("Running server on {}", network::endpoint_text(address)));

  // Built before the co_await: no parameter temporaries live across it.
  auto serving = http->run() && shutdown_signal(flag, state, http);
  auto workers = run_workers(state, control);
  // Given the bound endpoint, so port 0 yields the real port in the page's URL.
  auto docs = open_docs_task(open_docs, *bound);
  // The task ends only when serving, the workers and the docs opener have all finished.
  auto all = std::move(serving) && std::move(workers) && std::move(docs);
  co_await std::move(all);
}

}  // namespace zederid_or::web_api
