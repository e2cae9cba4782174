// Channels between the server's tasks and threads. Their waits are those
// of Notifier (src/runtime/notifier.hpp).
//
// `Channel<T>`: an unbounded multi-producer, multi-consumer queue with shared,
// reference-counted ends. The channel is closed for receivers when no
// `Sender` is left (queued messages can still be taken), and a send fails
// when no `Receiver` is left. Receivers can wait asynchronously (coroutines
// on any executor), with a deadline, block a plain thread with a time limit,
// take one message without waiting, or take everything queued in one step.
// Every waiting form suspends or sleeps: nothing spins.
//
// A channel can be put in discarding mode: sends then succeed (while a
// receiver exists) but drop the message. The data channels use it while
// nobody wants the data, so nothing piles up.
//
// Batches: `send_batch` queues many messages under one lock with one
// wake-up, `drain_into` takes many. Reuse: a sender that sets a reuse limit
// gets spent messages back (`give_back` by receivers, and what discarding
// drops from `send_batch`), up to that many, to fill again instead of
// allocating (`take_reusable`). For buffers (a T with a capacity) the limit
// may also bound the bytes kept: a road that freed its buffers in bulk would
// have the memory given back to the system and faulted in again each pass.
// Once a road has gone quiet, what is kept can be cut back to a warm reserve
// (`give_back_kept`; `drop_reusable` at once on the calling thread).
//
// Warm reserve: the sender that keeps buffers may name how many bytes of
// fresh buffers, of which length, it wants in hand before a stream starts
// (`set_warm_reserve`); whoever learns that a stream is coming (a recording
// set up) has them made through a `WarmReserve` handle, which is no end of
// the channel, and has them given back when it is no longer coming. Without
// it the stream's first tenths of a second run on memory fetched fresh from
// the system. Making a reserve faults in every page of it (tenths of a
// second for tens of MiB where the first touch of a page is slow), and
// giving it back frees and trims the heap: both run on the pool the handle
// names (`make_on`, the blocking pool), never on the thread that sets the
// reserve or says a stream comes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "src/runtime/notifier.hpp"

namespace zederid_or::workers {

// Gives the heaps' free memory back to the system. Under AddressSanitizer
// the program's memory is the sanitizer's, not glibc's, and glibc's trim
// of its own heaps was seen to abort there.
inline void trim_heaps() noexcept {
#if !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#endif
}

// A set of waiting notifiers; `notify_all` wakes every registered one.
class WaiterList {
 public:
  void add(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(n);
  }
  void remove(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, n);
  }
  void notify_all() {
    std::lock_guard lock(mutex_);
    for (auto& w : waiters_) w->notify();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Notifier>> waiters_;
};

// Why a receive returned without a message.
enum class RecvError { Timeout, Closed };

namespace detail {

enum class Side { Sending, Receiving };

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;  // blocking receivers
  std::deque<T> queue;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool discarding = false;
  std::vector<std::shared_ptr<Notifier>> waiters;  // asynchronous receivers
  std::vector<T> reusable;  // spent messages kept for senders to refill
  std::size_t reuse_limit = 0;
  std::size_t reuse_byte_limit = SIZE_MAX;  // buffers only: capacity kept
  std::size_t reusable_bytes = 0;
  std::size_t warm_bytes = 0;  // buffers only: the warm reserve
  std::size_t warm_len = 0;    // in buffers of this length
  bool ready_wanted = false;   // a stream is coming: keep the reserve ready
  // Where the reserve is made and given back (none: on the calling thread).
  boost::asio::thread_pool* reserve_pool = nullptr;
  std::mutex reserve_work;  // one making or giving back at a time
  std::atomic<std::uint64_t> let_go{0};  // times the reserve stopped being wanted

  static std::size_t bytes_of(const T& v) noexcept {
    if constexpr (requires { v.capacity(); }) return v.capacity() * sizeof(*v.data());
    else return 0;
  }

  void wake_all_locked() {
    for (auto& w : waiters) w->notify();
    cv.notify_all();
  }
  void wake_one_locked() {
    for (auto& w : waiters) w->notify();
    cv.notify_one();
  }

  // Keeps spent values for reuse up to the limit; what is left in `spent`
  // the caller frees after unlocking (a backlog's worth of buffers must not
  // be freed while senders wait for the lock).
  void keep_reusable_locked(std::vector<T>& spent) {
    for (auto& v : spent) {
      if (reusable.size() >= reuse_limit) break;
      const std::size_t bytes = bytes_of(v);
      if (bytes > reuse_byte_limit - reusable_bytes) continue;
      reusable_bytes += bytes;
      reusable.push_back(std::move(v));
    }
  }
  // Moves the kept values over the limits to `dropped`.
  void trim_reusable_locked(std::vector<T>& dropped) {
    while (!reusable.empty() && (reusable.size() > reuse_limit || reusable_bytes > reuse_byte_limit)) {
      reusable_bytes -= bytes_of(reusable.back());
      dropped.push_back(std::move(reusable.back()));
      reusable.pop_back();
    }
  }
  // Kept values go (freed outside the lock) until at most `keep_bytes` of
  // capacity are left; all of them for 0. The limits stay.
  void drop_reusable(std::size_t keep_bytes) {
    std::vector<T> dropped;
    std::lock_guard lock(mutex);
    while (!reusable.empty() && (keep_bytes == 0 || reusable_bytes > keep_bytes)) {
      reusable_bytes -= bytes_of(reusable.back());
      dropped.push_back(std::move(reusable.back()));
      reusable.pop_back();
    }
  }

  // Tops the kept buffers up to the warm reserve (within the reuse limits)
  // while it is wanted, with fresh ones, zero-filled outside the lock so
  // that their pages are in hand; returns how many were added. A reserve no
  // longer wanted by the time they are made is freed again.
  std::size_t make_ready() {
    if constexpr (requires(std::size_t n) { T(n); std::declval<T&>().capacity(); }) {
      const std::lock_guard serial(reserve_work);
      std::size_t count = 0, len = 0;
      {
        std::lock_guard lock(mutex);
        len = warm_len;
        if (!ready_wanted || len == 0 || warm_bytes <= reusable_bytes || reuse_limit <= reusable.size()) return 0;
        count = std::min((warm_bytes - reusable_bytes) / len, reuse_limit - reusable.size());
      }
      std::vector<T> fresh;
      fresh.reserve(count);
      for (std::size_t i = 0; i < count; ++i) fresh.emplace_back(len);
      std::size_t added = 0;
      bool unwanted = false;
      {
        std::lock_guard lock(mutex);
        unwanted = !ready_wanted;
        // Buffers given back meanwhile count against the reserve too.
        for (auto& v : fresh) {
          if (unwanted || reusable.size() >= reuse_limit ||
              reusable_bytes + bytes_of(v) > std::min(warm_bytes, reuse_byte_limit))
            break;
          reusable_bytes += bytes_of(v);
          reusable.push_back(std::move(v));
          ++added;
        }
      }
      fresh.clear();
      if (unwanted) trim_heaps();
      return added;
    } else {
      return 0;
    }
  }

  // Gives the kept values beyond the warm reserve back to the system (all of
  // them while the reserve is not wanted): freed outside the lock, then the
  // heaps trimmed. Kept buffers are small blocks freed in between live ones
  // in the arenas of many threads, and malloc gives memory back on its own
  // only from the top of a heap.
  void give_back_kept() {
    const std::lock_guard serial(reserve_work);
    std::vector<T> dropped;
    {
      std::lock_guard lock(mutex);
      const std::size_t keep = ready_wanted ? warm_bytes : 0;
      while (!reusable.empty() && (keep == 0 || reusable_bytes > keep)) {
        reusable_bytes -= bytes_of(reusable.back());
        dropped.push_back(std::move(reusable.back()));
        reusable.pop_back();
      }
    }
    dropped.clear();
    trim_heaps();
  }

  std::size_t kept_bytes() {
    std::lock_guard lock(mutex);
    return reusable_bytes;
  }

  // The kept buffers already hold the warm reserve (make_ready would add
  // none).
  bool reserve_in_hand_locked() const {
    const std::size_t target = std::min(warm_bytes, reuse_byte_limit);
    return warm_len == 0 || reusable.size() >= reuse_limit || target <= reusable_bytes ||
           target - reusable_bytes < warm_len;
  }

  // The last sender gone closes the channel; the last receiver gone drops the queue.
  void last_end_gone_locked(Side side) {
    if (side == Side::Sending) wake_all_locked();
    else queue.clear();
  }

  // Discarding mode on or off; switching it on also drops what is queued.
  void set_discarding(bool on) {
    std::deque<T> dropped;
    std::lock_guard lock(mutex);
    discarding = on;
    if (on) dropped.swap(queue);
  }
};

// Runs `work` on the state's reserve pool (on the calling thread when none
// was named), then `done`, also when the channel is gone by then.
template <class T, class Work>
void reserve_job(const std::shared_ptr<ChannelState<T>>& state, Work work, std::function<void()> done = {}) {
  boost::asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(state->mutex);
    pool = state->reserve_pool;
  }
  auto job = [weak = std::weak_ptr<ChannelState<T>>(state), work, done = std::move(done)] {
    if (auto s = weak.lock()) work(*s);
    if (done) done();
  };
  if (pool) boost::asio::post(*pool, std::move(job));
  else job();
}

}  // namespace detail

namespace detail {

// What a sending and a receiving end share: a reference to the channel
// state that counts as one user of its side; the state's
// last_end_gone_locked(side) runs when the last user of a side goes. The
// reply channel (request_reply.hpp) counts its ends with it too.
template <class State, Side kSide>
class CountedEnd {
 public:
  CountedEnd() = default;
  CountedEnd(const CountedEnd& o) : state_(o.state_) { acquire(); }
  CountedEnd(CountedEnd&& o) noexcept : state_(std::move(o.state_)) {}
  CountedEnd& operator=(CountedEnd o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~CountedEnd() { release(); }

  // Drops this end now (as destruction would).
  void reset() {
    release();
    state_.reset();
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 protected:
  explicit CountedEnd(std::shared_ptr<State> s) : state_(std::move(s)) { acquire(); }
  std::shared_ptr<State> state_;

 private:
  std::size_t& users() const {
    if constexpr (kSide == Side::Sending) return state_->senders;
    else return state_->receivers;
  }
  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++users();
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--users() == 0) state_->last_end_gone_locked(kSide);
  }
};

template <class T, Side kSide>
using ChannelEnd = CountedEnd<ChannelState<T>, kSide>;

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class WarmReserve;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender : public detail::ChannelEnd<T, detail::Side::Sending> {
 public:
  Sender() = default;

  // Queues `value`; false (value dropped) when no receiver is left or this
  // end is empty. In discarding mode the value is dropped and true returned.
  bool send(T value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    if (state_->discarding) return true;
    state_->queue.push_back(std::move(value));
    state_->wake_one_locked();
    return true;
  }

  // Queues every value of `values`, in order, with one wake-up, and leaves
  // `values` empty. False (all dropped) when no receiver is left or this end
  // is empty. In discarding mode the values are dropped (or kept for reuse)
  // and true returned.
  bool send_batch(std::vector<T>& values) const {
    if (!state_) {
      values.clear();
      return false;
    }
    std::unique_lock lock(state_->mutex);
    if (state_->receivers == 0) {
      values.clear();
      return false;
    }
    if (state_->discarding) {
      state_->keep_reusable_locked(values);
      lock.unlock();
      values.clear();
      return true;
    }
    if (values.empty()) return true;
    for (auto& v : values) state_->queue.push_back(std::move(v));
    values.clear();
    state_->wake_one_locked();
    return true;
  }

  // How many spent messages the channel keeps for this side to refill, and
  // for buffers how many bytes of capacity at most; a limit of 0 (the
  // default) keeps none and drops those kept.
  void set_reuse_limit(std::size_t limit, std::size_t byte_limit = SIZE_MAX) const {
    if (!state_) return;
    std::vector<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->reuse_limit = limit;
    state_->reuse_byte_limit = byte_limit;
    state_->trim_reusable_locked(dropped);
  }
  // Drops the spent messages kept for reuse beyond `keep_bytes` of capacity
  // (all for 0); the limits stay.
  void drop_reusable(std::size_t keep_bytes = 0) const {
    if (state_) state_->drop_reusable(keep_bytes);
  }
  // The warm reserve: `bytes` of buffers of `len` bytes (within the reuse
  // limits) to have in hand when a stream is coming; 0 for none. When a
  // stream is already said to be coming (WarmReserve::want), it is made on
  // the reserve's pool, and true is returned.
  bool set_warm_reserve(std::size_t bytes, std::size_t len) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      state_->warm_bytes = bytes;
      state_->warm_len = len;
      if (!state_->ready_wanted || bytes == 0) return false;
    }
    detail::reserve_job(state_, [](detail::ChannelState<T>& s) { (void)s.make_ready(); });
    return true;
  }
  // Gives the kept buffers beyond the warm reserve (all of them while no
  // stream is said to come) back to the system, on the reserve's pool: for a
  // road that has gone quiet.
  void give_back_kept() const {
    if (state_) detail::reserve_job(state_, [](detail::ChannelState<T>& s) { s.give_back_kept(); });
  }
  // How often the reserve has stopped being wanted: a sender that holds kept
  // buffers of its own hands them back when this changes.
  std::uint64_t reserve_let_go() const { return state_ ? state_->let_go.load(std::memory_order_acquire) : 0; }
  // Bytes of capacity kept for reuse now.
  std::size_t kept_bytes() const { return state_ ? state_->kept_bytes() : 0; }
  // Keeps this side's own spent messages for reuse, within the limits (the
  // rest is freed); leaves `spent` empty.
  void keep_reusable(std::vector<T>& spent) const {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->keep_reusable_locked(spent);
    }
    spent.clear();
  }
  // Moves up to `count` kept spent messages to the end of `out`.
  void take_reusable(std::vector<T>& out, std::size_t count) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    while (count-- > 0 && !state_->reusable.empty()) {
      state_->reusable_bytes -= state_->bytes_of(state_->reusable.back());
      out.push_back(std::move(state_->reusable.back()));
      state_->reusable.pop_back();
    }
  }

  // Messages queued and not yet taken.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // No receiving end is left (a plain read of the state, no waiting).
  bool receivers_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

  // Discarding mode on or off; switching it on also drops what is queued.
  void set_discarding(bool on) const {
    if (state_) state_->set_discarding(on);
  }


 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  friend class WarmReserve<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s)
      : detail::ChannelEnd<T, detail::Side::Sending>(std::move(s)) {}
  using detail::ChannelEnd<T, detail::Side::Sending>::state_;
};

// Reuse for as long as the scope lives (a filling loop, or a worker across
// its tasks): sets the sender's reuse limits and warm reserve (made at once
// on the reserve's pool when a stream is said to come) and drops the kept
// messages again at its end.
template <class T>
class ReuseScope {
 public:
  ReuseScope(const Sender<T>& tx, std::size_t limit, std::size_t byte_limit = SIZE_MAX, std::size_t warm_bytes = 0,
             std::size_t warm_len = 0)
      : tx_(tx) {
    tx_.set_reuse_limit(limit, byte_limit);
    if (warm_bytes > 0) (void)tx_.set_warm_reserve(warm_bytes, warm_len);
  }
  ~ReuseScope() {
    (void)tx_.set_warm_reserve(0, 0);
    tx_.set_reuse_limit(0);
  }
  ReuseScope(const ReuseScope&) = delete;
  ReuseScope& operator=(const ReuseScope&) = delete;

 private:
  const Sender<T> tx_;  // the scope may go with the thread that fills
};

template <class T>
class Receiver : public detail::ChannelEnd<T, detail::Side::Receiving> {
 public:
  Receiver() = default;

  // One queued message, without waiting.
  std::optional<T> try_recv() const {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }

  // Takes the messages queued at this moment (at most `max`), appending
  // them to `out` in queue order; returns how many were taken.
  std::size_t drain_into(std::vector<T>& out, std::size_t max = SIZE_MAX) const {
    std::lock_guard lock(state_->mutex);
    const std::size_t n = std::min(max, state_->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    return n;
  }
  // Takes the messages queued at this moment, in queue order, until those
  // taken hold at least `max_bytes` (buffers count their size; one message
  // is taken whenever any is queued), appending them to `out`; returns how
  // many were taken. Bounds a batch by the work it carries.
  std::size_t drain_bytes_into(std::vector<T>& out, std::size_t max_bytes) const
    requires requires(const T& v) { v.size(); }
  {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0, bytes = 0;
    while (!state_->queue.empty() && (n == 0 || bytes < max_bytes)) {
      bytes += state_->queue.front().size() * sizeof(*state_->queue.front().data());
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
      ++n;
    }
    return n;
  }
  // Hands spent messages back for the senders to refill (when they asked for
  // reuse; dropped otherwise); leaves `spent` empty.
  void give_back(std::vector<T>& spent) const {
    {
      std::lock_guard lock(state_->mutex);
      state_->keep_reusable_locked(spent);
    }
    spent.clear();
  }
  // Takes and drops every message queued at this moment, freed once the lock
  // is let go: senders do not wait while a backlog is freed.
  std::size_t discard_queued() const {
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->queue);
    return dropped.size();
  }

  // Waits for the next message; nullopt once the channel is closed and empty.
  boost::asio::awaitable<std::optional<T>> recv() const {
    auto r = co_await recv_until(Clock::time_point::max());
    if (r) co_return std::move(*r);
    co_return std::nullopt;
  }

  // Waits for the next message until `deadline`.
  boost::asio::awaitable<std::expected<T, RecvError>> recv_until(Clock::time_point deadline) const {
    if (auto v = try_take()) co_return std::move(*v);
    auto n = co_await Notifier::here();
    Registration reg(state_, n);
    for (;;) {
      if (auto v = try_take()) co_return std::move(*v);
      if (closed_and_empty()) co_return std::unexpected(RecvError::Closed);
      const bool woken = co_await n->wait_until(deadline);
      // Without a deadline only a cancellation wakes without notification;
      // the next wait then ends the coroutine.
      if (!woken && deadline != Clock::time_point::max()) {
        if (auto v = try_take()) co_return std::move(*v);
        co_return std::unexpected(closed_and_empty() ? RecvError::Closed : RecvError::Timeout);
      }
    }
  }
  boost::asio::awaitable<std::expected<T, RecvError>> recv_for(Clock::duration timeout) const {
    return recv_until(Clock::now() + timeout);
  }

  // Blocks the calling (non-runtime) thread for at most `timeout`.
  std::expected<T, RecvError> recv_blocking_for(Clock::duration timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout,
                        [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
      T v = std::move(state_->queue.front());
      state_->queue.pop_front();
      return v;
    }
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
  }

  // No sending end is left (a plain read of the state, no waiting).
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  void set_discarding(bool on) const { state_->set_discarding(on); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s)
      : detail::ChannelEnd<T, detail::Side::Receiving>(std::move(s)) {}
  using detail::ChannelEnd<T, detail::Side::Receiving>::state_;

  struct Registration {
    Registration(std::shared_ptr<detail::ChannelState<T>> s, std::shared_ptr<Notifier> n)
        : state(std::move(s)), notifier(std::move(n)) {
      std::lock_guard lock(state->mutex);
      state->waiters.push_back(notifier);
    }
    ~Registration() {
      std::lock_guard lock(state->mutex);
      std::erase(state->waiters, notifier);
    }
    std::shared_ptr<detail::ChannelState<T>> state;
    std::shared_ptr<Notifier> notifier;
  };

  std::optional<T> try_take() const { return try_recv(); }
  bool closed_and_empty() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }
};

// A handle on a channel's warm reserve that is no end of the channel (it
// keeps it neither open nor wanted): given to whoever learns that a stream
// is coming.
template <class T>
class WarmReserve {
 public:
  WarmReserve() = default;
  explicit WarmReserve(const Sender<T>& tx) : state_(tx.state_) {}

  // The pool on which the channel's reserve is made and given back, from
  // now on (the blocking pool, which outlives the jobs posted to it).
  void make_on(boost::asio::thread_pool& pool) const {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mutex);
      s->reserve_pool = &pool;
    }
  }

  // On: a stream is coming; the reserve the sender set is made ready on the
  // pool (up to its bytes, within the reuse limits), and a sender that sets
  // one later has it made there too. Off: no longer wanted; the kept
  // buffers are given back on the pool, and the sender is told to hand back
  // those it holds (Sender::reserve_let_go). `done` is called once that job
  // has ended (at once when there is none: the channel is gone, the reserve
  // was not wanted, or it was wanted and is in hand).
  void want(bool on, std::function<void()> done = {}) const {
    auto s = state_.lock();
    bool was_wanted = false;
    bool in_hand = false;
    if (s) {
      std::lock_guard lock(s->mutex);
      was_wanted = s->ready_wanted;
      if (!on && was_wanted) s->let_go.fetch_add(1, std::memory_order_release);
      s->ready_wanted = on;
      in_hand = on && was_wanted && s->reserve_in_hand_locked();
    }
    if (!s || (!on && !was_wanted) || in_hand) {
      if (done) done();
      return;
    }
    if (on) detail::reserve_job(s, [](detail::ChannelState<T>& st) { (void)st.make_ready(); }, std::move(done));
    else detail::reserve_job(s, [](detail::ChannelState<T>& st) { st.give_back_kept(); }, std::move(done));
  }

  // Bytes of capacity the channel keeps for reuse now (the reserve, once
  // made); 0 when the channel is gone.
  std::size_t kept_bytes() const {
    auto s = state_.lock();
    return s ? s->kept_bytes() : 0;
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> state_;
};

// A new open channel with one sending and one receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zederid_or::workers
