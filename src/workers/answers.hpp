// The answer store, the answer worker and the board command exchange.
//
// Every answer package from the package worker is filed in a bounded store
// under its 16-bit answer id (bytes 4-5, big-endian, of an answer of at least
// 6 bytes led by 0xAD; any other answer under id 0): in the worker set by the
// packaging task itself, on its own thread, which wakes the waiting reads at
// once (store_answers); else by the answer worker from its channel.
//
// `read_answers` stamps a fresh command id into each command (bytes 2-3,
// big-endian, of a command of at least 4 bytes led by 0xAD), writes it to the
// board from the calling coroutine's own thread (a UDP link sends there and
// then) and takes the answer with that id out of the store. Commands without
// room for an id all wait for id 0, so the store hands out turns to wait on
// it: one at a time, server-wide, in the order asked. An id-less answer
// cannot be told from another, so once an id-less command is written the
// turn stays with it until an id-0 answer is filed or kIdlessAnswerTime
// from its write has passed, even when its read has ended meanwhile: only a
// later answer can reach the next holder.
//
// Order. A read's commands reach the link in list order: each goes out only
// after every earlier one of the same read. Commands with ids go out back to
// back and wait together; an id-less command first waits for the turn, and
// the rest of its read waits until its answer came or its wait ended. A
// read keeps the turn from its first id-less command until its last one has
// ended. A read whose commands all have ids never waits for another read.
//
// Limit. A read of n commands has the limit answer_timeout(n) = 50 ms x
// min(n, 100), counted from the end of its first write; a read that must
// first wait for the turn counts the wait too: its limit runs from its
// arrival. When the limit passes, a command with an id that waits for its
// answer ends with ReceiveTimeout; the read's commands with ids not yet
// written still go out, without waiting, and its id-less ones do not (an
// answer to one could reach the next holder of the turn). An id-less command
// written in time waits until the limit or kIdlessAnswerTime from its own
// write, whichever is later: a read ends at the latest kIdlessAnswerTime
// after its limit.
//
// Ending early. A read whose caller has gone (its stop token) or whose link
// has been dropped (BoardConnection::drop, the connection worker letting the
// link go) ends at once, at most after a write under way: it writes nothing
// more, leaves its place for the turn and lets go of its copy of the link.
// Its commands end as on a dropped link: written and unanswered,
// ReceiveTimeout; not written, SendFailed; answered, with their answer.
//
// Cost. No polling: a read sleeps until the store changes, the turn comes,
// a wait ends or it is ended; every filing wakes every read in progress,
// and each wake-up looks in the store once for each of the read's written
// commands that waits.
#pragma once

#include "src/connection/board_connection.hpp"
#include "src/workers/request_reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zederid_or::workers {

// A map of at most `capacity` entries that evicts the key filed longest ago
// when a new key arrives while full. Re-filing a key makes it the newest;
// looking it up does not. `order` holds the keys, newest first.
template <class K, class V>
class BoundedHashMap {
 public:
  explicit BoundedHashMap(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    map_.reserve(capacity_);
    order_.reserve(capacity_);
  }

  void insert(K key, V value) {
    auto it = std::find(order_.begin(), order_.end(), key);
    if (it != order_.end()) {
      order_.erase(it);
    } else if (map_.size() >= capacity_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    order_.insert(order_.begin(), key);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  bool contains_key(const K& key) const { return map_.contains(key); }
  std::optional<V> remove(const K& key) {
    std::erase(order_, key);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  void clear() {
    map_.clear();
    order_.clear();
  }
  std::size_t size() const noexcept { return map_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  const std::vector<K>& order() const noexcept { return order_; }

 private:
  std::size_t capacity_;
  std::unordered_map<K, V> map_;
  std::vector<K> order_;
};

// The answer id an answer package is filed under.
std::uint16_t answer_id(std::span<const std::uint8_t> package) noexcept;

// The answer store; copies share one store. Every change wakes the waiters
// registered with `watch`.
class Answers {
 public:
  static Answers create(std::size_t capacity);

  // Files `package` under its answer id (replacing, or evicting the oldest).
  void store_answer(Bytes package) const;
  // Files every package of `packages`, in order, as store_answer does, under
  // one lock and with one wake-up; leaves `packages` empty.
  void store_answers(std::vector<Bytes>& packages) const;
  // Empties the store; the capacity stays.
  void clear_answers() const;
  // Takes the answer under `id` out of the store, in one locked step.
  std::optional<Bytes> take(std::uint16_t id) const;
  // Drops the answer under `id`, if any.
  void remove(std::uint16_t id) const;
  bool contains(std::uint16_t id) const;
  std::size_t size() const;

  // Registers a notifier woken on every store change.
  void watch(const std::shared_ptr<Notifier>& n) const { state_->waiters.add(n); }
  void unwatch(const std::shared_ptr<Notifier>& n) const { state_->waiters.remove(n); }

 private:
  struct Turns;

 public:
  // A place in the queue for the turn to wait on id 0. The turn goes to the
  // places in the order they were asked for; the holder's notifier is woken
  // when its place comes to the head. Leaving (or destroying the place,
  // also when its task is abandoned) hands the turn on. An empty place
  // (default-made or left) holds nothing.
  class IdZeroTurn {
   public:
    IdZeroTurn() = default;
    IdZeroTurn(IdZeroTurn&& other) noexcept
        : turns_(std::move(other.turns_)), ticket_(std::exchange(other.ticket_, 0)) {}
    IdZeroTurn& operator=(IdZeroTurn&& other) noexcept {
      if (this != &other) {
        leave();
        turns_ = std::move(other.turns_);
        ticket_ = std::exchange(other.ticket_, 0);
      }
      return *this;
    }
    ~IdZeroTurn() { leave(); }

    bool queued() const noexcept { return ticket_ != 0; }
    // True while this place is at the head: no other place waits on id 0.
    bool held() const;
    // Until when the id-less command last written under the turn may still
    // be answered, while no id-0 answer has been filed since its write;
    // nothing once the holder may write.
    std::optional<Clock::time_point> answer_due() const;
    // The holder's id-less command goes out now: the turn stays with it,
    // whatever this place does, until an id-0 answer is filed or `until`.
    void sending(Clock::time_point until);
    // Its write has ended: its answer is due by `until`.
    void sent(Clock::time_point until);
    void leave();

   private:
    friend class Answers;
    std::shared_ptr<Turns> turns_;
    std::uint64_t ticket_ = 0;
  };

  // Queues for the turn to wait on id 0; `notifier` is woken when it is
  // granted (at once when nobody holds or waits for it).
  IdZeroTurn queue_for_id_zero(std::shared_ptr<Notifier> notifier) const;
  // Places queued or holding the turn.
  std::size_t id_zero_queue_length() const;

 private:
  // Kept apart from the map's lock: asking for or handing on a turn never
  // waits for filing. The head of `queue` holds the turn: an answer filed
  // under id 0 is for it, or for the command last written under the turn
  // while that one is due an answer (before `due`, nothing filed under id 0
  // since `filed_at_write`); the head writes nothing meanwhile.
  struct Turns {
    std::mutex mutex;
    std::uint64_t next_ticket = 1;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<Notifier>>> queue;
    std::atomic<std::uint64_t> id_zero_filed{0};  // answers filed under id 0 so far
    std::uint64_t filed_at_write = 0;
    Clock::time_point due{};
  };
  struct State {
    explicit State(std::size_t capacity) : map(capacity), turns(std::make_shared<Turns>()) {}
    mutable std::mutex mutex;
    BoundedHashMap<std::uint16_t, Bytes> map;
    WaiterList waiters;
    std::shared_ptr<Turns> turns;
  };
  std::shared_ptr<State> state_;
};

// The answer worker's handle: files every package from `answers_rx` into
// its answer store.
class AnswerWorker {
 public:
  static AnswerWorker create(Receiver<Bytes> answers_rx, Answers answers);

  // Starts the loop as a detached task on the calling executor and returns
  // at once. The loop files every package and ends, with a DEBUG line, when
  // the answers channel closes.
  boost::asio::awaitable<void> run() const;

  // The store the loop files into (shared with every copy of the handle).
  const Answers& answers() const noexcept { return answers_; }

 private:
  AnswerWorker(Receiver<Bytes> answers_rx, Answers answers)
      : answers_rx_(std::move(answers_rx)), answers_(std::move(answers)) {}

  Receiver<Bytes> answers_rx_;
  Answers answers_;
};

// The failure of one command exchange.
enum class AnswerError { ReceiveTimeout = 0, SendFailed = 1 };
std::string_view debug_text(AnswerError error) noexcept;

// Process-wide 16-bit command id counter; ids run 1..65535 and wrap, 0 is
// skipped. Every command takes one, with or without room for it.
extern std::atomic<std::uint16_t> COMMAND_COUNTER;
std::uint16_t next_command_id() noexcept;

// The time-out of a read of `n` commands: 50 ms x min(n, 100).
std::chrono::milliseconds answer_timeout(std::size_t n) noexcept;
// How long an id-less command written in time waits for its answer at the
// least, and keeps the turn at the most once its read has ended.
inline constexpr std::chrono::milliseconds kIdlessAnswerTime{50};

// Writes each command to the board and returns the answers in command
// order, or the error of the first failed command in command order (after
// every exchange has ended): order, limit and early end as told above. Each
// command drops a stale answer under its wait id before its write; a write
// that fails ends that command with SendFailed. At most one command in the
// server waits on id 0 (the turn's holder), so an id-0 answer goes to it.
// Nothing is logged.
boost::asio::awaitable<std::expected<std::vector<Bytes>, AnswerError>> read_answers(
    Answers answers, connection::BoardConnection connection, std::vector<Bytes> commands,
    std::stop_token client_gone = {});

// As read_answers with an explicit time-out.
boost::asio::awaitable<std::expected<std::vector<Bytes>, AnswerError>> read_answers_with_timeout(
    Answers answers, connection::BoardConnection connection, std::vector<Bytes> commands,
    std::chrono::milliseconds timeout, std::stop_token client_gone = {});

// One exchange.
boost::asio::awaitable<std::expected<Bytes, AnswerError>> send_command_await_answer(
    Bytes command, connection::BoardConnection connection, Answers answers,
    std::chrono::milliseconds timeout);

}  // namespace zederid_or::workers
