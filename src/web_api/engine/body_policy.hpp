// The one place that holds the bodies in flight: an arriving body to its
// route's policy (BodyPolicy, body.hpp) and to the
// process's memory budget for request bodies; and a file answer's body read
// from its file a piece at a time, its descriptor held only while it must
// be. HTTP/1 and HTTP/2 feed their body bytes through `BodyIntake::take` and
// send file answers through `FileBodyReader`, so both versions keep, drop,
// refuse, wait and send alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/web_api/body.hpp"
#include "src/web_api/router.hpp"

namespace boost::asio {
class thread_pool;
}

namespace zederid_or {
class Notifier;
}

namespace zederid_or::web_api {

// Bytes of request bodies kept in memory at once, over all connections:
// room for three of the largest calibration uploads, and beside it a part
// that only bodies of at most kDefaultBodyLimit may use, so that small
// bodies never wait behind large ones.
inline constexpr std::size_t kLargeBodyRoom = std::size_t{768} << 20;
inline constexpr std::size_t kSmallBodyRoom = std::size_t{64} << 20;
inline constexpr std::size_t kBodyBudget = kLargeBodyRoom + kSmallBodyRoom;
// How long the bodies may go without room before the youngest waiting one
// is refused.
inline constexpr std::chrono::seconds kBodyRoomWait{5};

// The memory of the request bodies being kept, counted as their bytes
// arrive (not as they are announced), shared by all connections.
// Thread-safe.
//
// A body takes room for each part that arrives, at once when there is room
// and no older body waits. A body that finds no room waits for room for
// the rest of it (its announced length), bodies served oldest first (the
// order in which they first took room). A body that has waited `room_wait`
// is refused and gives all its room back; but before it goes, the younger
// bodies that wait too are refused, youngest first, until that makes room
// for it. So bodies that together need more than there is
// do not all stall half-way and then all fail: the older ones finish. No
// body waits longer than `room_wait`.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `small_reserve` bytes of `total` are for small bodies only.
  BodyBudget(std::size_t total, std::size_t small_reserve, Clock::duration room_wait) noexcept
      : total_(total), small_reserve_(small_reserve), room_wait_(room_wait) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The process's budget: kBodyBudget bytes, kSmallBodyRoom of them for
  // small bodies, kBodyRoomWait (never destroyed).
  static BodyBudget& shared();

  // One body's room, given back when it goes. Move-only; not moved while
  // the body waits in grow().
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept
        : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)), age_(other.age_) {}
    Grant& operator=(Grant&& other) noexcept;
    ~Grant() { release(); }
    std::size_t bytes() const noexcept { return bytes_; }
    void release() noexcept;

   private:
    friend class BodyBudget;
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t age_ = 0;  // 0: no room taken yet
  };

  // Adds `bytes` to `grant`. Without room at once, waits for room for
  // `need` bytes (at least `bytes`: what the body still needs to be whole)
  // and adds those. False when the body was refused: `grant` then holds
  // nothing. A `large` body (one that is longer than kDefaultBodyLimit)
  // cannot use the small bodies' reserve. A caller that goes away while
  // waiting leaves the queue; its grant keeps what it held.
  boost::asio::awaitable<bool> grow(Grant& grant, std::size_t bytes, std::size_t need, bool large);
  // As grow() when there is room at once; else false, and nothing changes.
  bool try_grow(Grant& grant, std::size_t bytes, bool large);

  std::size_t total() const noexcept { return total_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  std::size_t room_for(bool large) const noexcept;  // under mutex_
  void take_age(Grant& grant) noexcept;             // under mutex_
  bool older_waits(std::uint64_t age, bool large) const noexcept;  // under mutex_
  void give_back(std::size_t bytes) noexcept;
  void serve() noexcept;  // under mutex_

  const std::size_t total_;
  const std::size_t small_reserve_;
  const Clock::duration room_wait_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::uint64_t next_age_ = 1;
  std::vector<Waiter*> waiters_;  // oldest body first
};

// One request body as it arrives, held to its route's policy. Its memory
// is reserved when its length is announced (address space only: pages are
// touched, and the budget is asked, as the bytes arrive), so a body that
// announced its length is kept in one allocation.
class BodyIntake {
 public:
  explicit BodyIntake(BodyPolicy policy = BodyPolicy::lenient()) noexcept : policy_(policy) {}

  // A length announced before the body is sent (Content-Length): a body
  // known to be too long is judged before a byte of it is read.
  void announce(std::uint64_t length);
  // Bytes of the budget to add to share() before `more` bytes of body can
  // be kept; 0 when the share covers them, or the body is not kept
  // (discarded, dropped, refused). A body without an announced length asks
  // for room in growing steps (the capacity it grows to).
  std::size_t wanted(std::size_t more) const noexcept;
  // What the body still needs to be whole, for a body that must wait for
  // room (at least wanted(more)).
  std::size_t need(std::size_t more) const noexcept;
  // The body is longer than kDefaultBodyLimit (or will be, by its length).
  bool large(std::size_t more) const noexcept;
  BodyBudget::Grant& share() noexcept { return share_; }
  // The next part of the body: `data` as the handler would see it, carried
  // by `wire_bytes` on the connection (more than data.size() where chunk
  // framing adds its own). The bytes on the wire count toward the limit.
  // Its room must have been added (wanted() is 0).
  void take(std::string_view data, std::size_t wire_bytes);
  // No room could be had: the body is let go and answered 503.
  void no_room() noexcept;

  // The route refuses this body: answer 413 without running the handler.
  bool refused() const noexcept { return state_ == State::Refused; }
  // The body passed the kept length and was dropped; the handler runs with
  // `Request::body_too_large` set.
  bool dropped() const noexcept { return state_ == State::Dropped; }
  // The budget had no room for it: answer 503 without running the handler.
  bool unroomed() const noexcept { return state_ == State::NoRoom; }
  // What was kept (empty when dropped, refused or discarded).
  std::string& body() noexcept { return body_; }
  // Gives back the budget share; the body taken out of body() must be gone.
  void release() noexcept { share_.release(); }

 private:
  enum class State { Open, Dropped, Refused, NoRoom };
  bool kept() const noexcept { return state_ == State::Open && !policy_.is_discarded(); }
  bool announced() const noexcept { return announced_ <= policy_.limit(); }
  void judge(std::uint64_t length) noexcept;
  void let_go() noexcept;

  BodyPolicy policy_;
  State state_ = State::Open;
  std::uint64_t wire_ = 0;
  std::uint64_t announced_ = std::numeric_limits<std::uint64_t>::max();
  std::string body_;
  BodyBudget::Grant share_;
};

// 503 "Failed to buffer the request body: no room for it now".
Response body_room_refusal();
// 400 "Failed to buffer the request body: it arrived too slowly".
Response body_pace_refusal();

// Answers sent from files, over all connections: the places of those that
// keep their descriptor open while the client takes them, and the memory of
// the short ones read whole at once. Bounded so that accepting and
// answering new clients keeps descriptors and memory to spare, and shared
// out so that a few connections cannot take all the places. An answer that
// finds them taken waits for them, oldest first, as a body waits for room;
// the pace lets go of those held by clients that do not take their
// answers. Thread-safe.
class AnswerFiles {
 public:
  using Clock = std::chrono::steady_clock;
  // The most places one connection holds at once.
  static constexpr std::size_t kPlacesPerConnection = 32;
  // Bytes of short answers held whole at once.
  static constexpr std::size_t kMemory = std::size_t{64} << 20;

  // At most `limit` places at once; 0: a quarter of the process's
  // descriptor limit (RLIMIT_NOFILE, read at each ask), and at least 16.
  // Short answers held whole take at most `memory` bytes. An answer waits
  // at most `wait` for a place or for memory.
  explicit AnswerFiles(std::size_t limit = 0, std::size_t memory = kMemory,
                       Clock::duration wait = kBodyRoomWait) noexcept
      : limit_(limit), wait_(wait), memory_(memory, 0, wait) {}
  AnswerFiles(const AnswerFiles&) = delete;
  AnswerFiles& operator=(const AnswerFiles&) = delete;

  // The process's own (never destroyed).
  static AnswerFiles& shared();

  // The places one connection holds. Its slots share it, as they may
  // outlive the connection's own objects.
  struct Share {
    std::size_t held = 0;  // under the AnswerFiles' mutex
  };

  // One answer's place, given back when it goes. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : files_(std::exchange(other.files_, nullptr)), share_(std::move(other.share_)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release() noexcept;

   private:
    friend class AnswerFiles;
    Slot(AnswerFiles* files, std::shared_ptr<Share> share) noexcept : files_(files), share_(std::move(share)) {}
    AnswerFiles* files_ = nullptr;
    std::shared_ptr<Share> share_;
  };

  // A place for one answer of the connection that holds `share`, waiting
  // for one while all are taken or the connection holds its most; after
  // the wait, the 503 to answer instead. A caller that goes away while it
  // waits leaves the queue.
  boost::asio::awaitable<std::expected<Slot, Response>> take(const std::shared_ptr<Share>& share);
  // A place at once, when one is free for it.
  std::optional<Slot> try_take(const std::shared_ptr<Share>& share);
  std::size_t in_use() const;
  std::size_t limit() const;
  std::size_t waiting() const;

  // Adds `bytes` of a short answer held whole to `grant`, waiting for room
  // (BodyBudget::grow); false, and nothing changes, when none came.
  boost::asio::awaitable<bool> hold(BodyBudget::Grant& grant, std::size_t bytes) {
    return memory_.grow(grant, bytes, bytes, false);
  }
  // As hold(), when there is room at once; else false, and nothing changes.
  bool try_hold(BodyBudget::Grant& grant, std::size_t bytes) { return memory_.try_grow(grant, bytes, false); }
  std::size_t memory_in_use() const { return memory_.in_use(); }

 private:
  struct Waiter;
  bool fits(const Share& share, std::size_t bound) const noexcept;  // under mutex_
  void serve(std::size_t bound) noexcept;                           // under mutex_

  const std::size_t limit_;
  const Clock::duration wait_;
  BodyBudget memory_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::vector<Waiter*> waiters_;  // oldest first
};

// Reads a FileBody a piece at a time for one connection to send: one piece
// of at most kPieceSize bytes in memory, whatever the body's size. The
// reads run on `pool` (inline when null), not on the connection's thread.
// The file is let go (its descriptor closed, with the last copy of the
// FileBody) once its last piece is read or the reader goes.
class FileBodyReader {
 public:
  static constexpr std::size_t kPieceSize = std::size_t{256} << 10;

  // How a file answer starts: an answer of at most one piece is read at
  // once, into the memory `files` has for short answers, so its file is let
  // go before anything waits on the client; a longer one takes a place of
  // `files`, for its connection's `share`, for as long as it holds its file.
  // An answer that must wait for its memory or place lets its file go meanwhile
  // where it can be found again for sure (FileBody::park), so waiting
  // answers hold no descriptors. Without room or place, or when the file
  // was replaced while it waited, the 503 to answer instead.
  static boost::asio::awaitable<std::expected<FileBodyReader, Response>> start(
      FileBody body, boost::asio::thread_pool* pool, AnswerFiles& files,
      const std::shared_ptr<AnswerFiles::Share>& share);

  FileBodyReader(FileBody body, boost::asio::thread_pool* pool, AnswerFiles::Slot slot = {})
      : body_(std::move(body)), length_(body_->size()), pool_(pool), slot_(std::move(slot)) {}

  // Every byte has been read.
  bool done() const noexcept { return read_ == length_; }
  // Reads the next piece in place of the last. False when the file cannot
  // be read or ends before the body.
  boost::asio::awaitable<bool> next();
  std::span<const char> piece() const noexcept { return piece_; }

 private:
  std::optional<FileBody> body_;
  std::uint64_t length_ = 0;
  boost::asio::thread_pool* pool_;
  AnswerFiles::Slot slot_;
  BodyBudget::Grant held_;  // the memory of a short answer read whole
  std::uint64_t read_ = 0;
  std::vector<char> piece_;
};

}  // namespace zederid_or::web_api
