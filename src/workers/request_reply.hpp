// Request and reply between callers and the command-driven workers
// (connection, package, storage).
//
// A caller takes a request id from REQUEST_COUNTER, registers it as awaited,
// sends (command, id) on the worker's command channel and waits until the
// reply carrying that id is delivered or the handler's `timeout` (5 s) has
// passed since the send. The worker answers each command it completes with
// exactly one (reply, id) on its reply channel; the reply channel hands the
// reply straight to the waiter registered under that id. A reply whose waiter
// has given up (or never existed) is dropped at once, so nothing piles up,
// and no waiter can take another's reply. Waits sleep on a notification
// raced against the deadline: a waiting request costs no CPU.
//
// A worker's loop holds `response_tx.serving()` while it runs. Once the
// loop has ended, a Stop request (`request_stop`) completes at once instead
// of waiting out the time limit: the worker counts as stopped. Other
// requests still wait for a reply that never comes, as before.
//
// Typical worker set-up (see make_worker_channels):
//   auto ch = make_worker_channels<MyCommand, MyReply>();
//   // keep ch.command_rx and ch.response_tx for the worker's loop,
//   // ch.response_handler for the request operations.
//   loop: while (auto msg = co_await command_rx.recv()) {
//           auto& [command, id] = *msg; ...; response_tx.send({reply, id}); }
#pragma once

#include "src/workers/channel.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zederid_or::workers {

// Board data, packages, events and answers travel as byte vectors.
using Bytes = std::vector<std::uint8_t>;

// Process-wide source of request ids: every request of every worker takes
// one by fetch-and-add; the first request of the process gets 0.
extern std::atomic<std::uint64_t> REQUEST_COUNTER;

// Takes the next request id.
std::uint64_t next_request_id() noexcept;

// The time limit of one worker request.
inline constexpr std::chrono::seconds kWorkerRequestTimeout{5};

// A request that got no reply: the command could not be delivered (no
// receiver of the command channel left) or no reply came within the time
// limit. `what` is the worker's fixed text, e.g. "connection worker request
// failed; the channels were dropped".
struct RequestFailed {
  std::string_view what;
};

inline constexpr std::string_view kConnectionRequestFailed =
    "connection worker request failed; the channels were dropped";
inline constexpr std::string_view kPackageRequestFailed =
    "package worker request failed; the channels were dropped";
inline constexpr std::string_view kStorageRequestFailed =
    "storage worker request failed; the channels were dropped";

namespace detail {

template <class Reply>
struct ReplyState {
  struct Waiter {
    std::shared_ptr<Notifier> notifier;
    std::optional<Reply> reply;
  };
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Waiter> waiting;  // registered ids only
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool worker_ended = false;  // the worker's loop ran and has ended

  // Nothing to do when a side goes: waiters give up at their deadline.
  void last_end_gone_locked(Side) {}

  void set_worker_ended(bool ended) {
    std::lock_guard lock(mutex);
    worker_ended = ended;
    if (ended)
      for (auto& [id, waiter] : waiting) waiter.notifier->notify();
  }
};

}  // namespace detail

template <class Reply>
class ReplySender;
template <class Reply>
class ReplyReceiver;
template <class Reply>
std::pair<ReplySender<Reply>, ReplyReceiver<Reply>> reply_channel();

// The worker's end of its reply channel.
template <class Reply>
class ReplySender : public detail::CountedEnd<detail::ReplyState<Reply>, detail::Side::Sending> {
  using End = detail::CountedEnd<detail::ReplyState<Reply>, detail::Side::Sending>;
  using End::state_;

 public:
  ReplySender() = default;

  // Delivers the reply to the waiter registered under its id, or drops it
  // when nobody waits for that id. False when no receiving end is left.
  bool send(std::pair<Reply, std::uint64_t> message) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    auto it = state_->waiting.find(message.second);
    if (it == state_->waiting.end()) return true;  // its waiter gave up
    it->second.reply = std::move(message.first);
    it->second.notifier->notify();
    return true;
  }

  // Held by the worker's loop while it runs; its end marks the worker as
  // ended and wakes every waiter, so pending Stop requests return.
  class Serving {
   public:
    explicit Serving(std::shared_ptr<detail::ReplyState<Reply>> s) : state_(std::move(s)) {
      if (state_) state_->set_worker_ended(false);
    }
    ~Serving() {
      if (state_) state_->set_worker_ended(true);
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    std::shared_ptr<detail::ReplyState<Reply>> state_;
  };
  [[nodiscard]] Serving serving() const { return Serving(state_); }

 private:
  friend std::pair<ReplySender<Reply>, ReplyReceiver<Reply>> reply_channel<Reply>();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<Reply>> s) : End(std::move(s)) {}
};

// The callers' end of a worker's reply channel: where waiters register.
template <class Reply>
class ReplyReceiver : public detail::CountedEnd<detail::ReplyState<Reply>, detail::Side::Receiving> {
  using End = detail::CountedEnd<detail::ReplyState<Reply>, detail::Side::Receiving>;
  using End::state_;

 public:
  ReplyReceiver() = default;

  // Registers `id` as awaited; replies for it are kept from now on.
  void expect(std::uint64_t id, std::shared_ptr<Notifier> notifier) const {
    std::lock_guard lock(state_->mutex);
    state_->waiting[id] = {std::move(notifier), std::nullopt};
  }
  // Takes the delivered reply for `id`, if any; the id stays registered.
  std::optional<Reply> take(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->waiting.find(id);
    if (it == state_->waiting.end() || !it->second.reply) return std::nullopt;
    auto r = std::move(it->second.reply);
    it->second.reply.reset();
    return r;
  }
  // Unregisters `id`; a reply that comes later is dropped.
  void forget(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->waiting.erase(id);
  }
  // The worker's loop ran and has ended.
  bool worker_ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->worker_ended;
  }
  // Number of registered ids (waiters in progress).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
  }

 private:
  friend std::pair<ReplySender<Reply>, ReplyReceiver<Reply>> reply_channel<Reply>();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<Reply>> s) : End(std::move(s)) {}
};

template <class Reply>
std::pair<ReplySender<Reply>, ReplyReceiver<Reply>> reply_channel() {
  auto s = std::make_shared<detail::ReplyState<Reply>>();
  return {ReplySender<Reply>(s), ReplyReceiver<Reply>(s)};
}

// One per command-driven worker; copies share the channels.
template <class Command, class Reply>
struct WorkerResponseHandler {
  Sender<std::pair<Command, std::uint64_t>> tx;
  ReplyReceiver<Reply> rx;
  Clock::duration timeout = kWorkerRequestTimeout;

  static WorkerResponseHandler create(Sender<std::pair<Command, std::uint64_t>> tx,
                                      ReplyReceiver<Reply> rx) {
    return WorkerResponseHandler{std::move(tx), std::move(rx), kWorkerRequestTimeout};
  }

  // Sends `command` and returns its reply; nullopt when the command channel
  // has no receiver or no reply came within `timeout` of the send. Logs
  // nothing. A reply ready when the waiter wakes after its deadline is
  // still returned.
  boost::asio::awaitable<std::optional<Reply>> request(Command command) const {
    // Copies: the coroutine must not depend on this handle outliving it.
    return request_impl(tx, rx, timeout, std::move(command), false);
  }

  // As `request`, for a Stop: nullopt at once when the worker's loop has
  // ended (before the send or while waiting), since nobody will answer.
  boost::asio::awaitable<std::optional<Reply>> request_stop(Command command) const {
    return request_impl(tx, rx, timeout, std::move(command), true);
  }

 private:
  static boost::asio::awaitable<std::optional<Reply>> request_impl(
      Sender<std::pair<Command, std::uint64_t>> tx, ReplyReceiver<Reply> rx,
      Clock::duration timeout, Command command, bool until_worker_ends) {
    const std::uint64_t id = next_request_id();
    auto notifier = co_await Notifier::here();
    rx.expect(id, notifier);
    struct Forget {
      const ReplyReceiver<Reply>& rx;
      std::uint64_t id;
      ~Forget() { rx.forget(id); }
    } forget{rx, id};
    // Checked after `expect`: the end of the loop wakes registered waiters.
    if (until_worker_ends && rx.worker_ended()) co_return std::nullopt;
    if (!tx.send({std::move(command), id})) co_return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto r = rx.take(id)) co_return r;
      if (until_worker_ends && rx.worker_ended()) co_return rx.take(id);
      const bool woken = co_await notifier->wait_until(deadline);
      if (!woken) co_return rx.take(id);
    }
  }
};

// The four channel ends of one command-driven worker.
template <class Command, class Reply>
struct WorkerChannels {
  Receiver<std::pair<Command, std::uint64_t>> command_rx;
  ReplySender<Reply> response_tx;
  WorkerResponseHandler<Command, Reply> response_handler;
};

// Creates a worker's command channel and reply channel and the request
// handler over them (timeout 5 s).
template <class Command, class Reply>
WorkerChannels<Command, Reply> make_worker_channels() {
  auto [command_tx, command_rx] = channel<std::pair<Command, std::uint64_t>>();
  auto [response_tx, response_rx] = reply_channel<Reply>();
  return {std::move(command_rx), std::move(response_tx),
          WorkerResponseHandler<Command, Reply>::create(std::move(command_tx),
                                                        std::move(response_rx))};
}

}  // namespace zederid_or::workers
