// What a route does with a request body, and the one place that holds the
// bodies in flight to it: an arriving body to its route's policy and to the
// process's memory budget for large bodies, and a large answer's body read
// from its file a piece at a time. HTTP/1 and HTTP/2 feed their body bytes
// through `BodyIntake::take` and send file answers through `FileBodyReader`,
// so both versions keep, drop, refuse, wait and send alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace zederid_or::web_api {

// Largest request body kept by default (JSON and raw bodies).
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// Bytes of large request bodies (routes limited above kDefaultBodyLimit)
// held in memory at once, over all connections. Room for three of the
// largest calibration uploads.
inline constexpr std::size_t kLargeBodyBudget = std::size_t{768} << 20;

class BodyPolicy {
 public:
  // The default: a body up to kDefaultBodyLimit is kept; a longer one is
  // dropped and the handler still runs with `Request::body_too_large` set,
  // so only a body reader refuses it (read_json answers 413) and a route
  // that reads no body is not refused for its size.
  static constexpr BodyPolicy lenient() noexcept { return {Kind::Lenient, kDefaultBodyLimit}; }
  // The route reads no body: any body is received and dropped, whatever its
  // size.
  static constexpr BodyPolicy discarded() noexcept {
    return {Kind::Discarded, std::numeric_limits<std::size_t>::max()};
  }
  // A body longer than `limit` bytes is refused with 413 before the handler
  // runs.
  static constexpr BodyPolicy limited(std::size_t limit) noexcept { return {Kind::Limited, limit}; }

  bool is_lenient() const noexcept { return kind_ == Kind::Lenient; }
  bool is_discarded() const noexcept { return kind_ == Kind::Discarded; }
  bool is_limited() const noexcept { return kind_ == Kind::Limited; }
  // The most bytes of body kept for the handler.
  std::size_t limit() const noexcept { return limit_; }
  // The kept body counts against the large-body budget.
  bool is_large() const noexcept { return kind_ == Kind::Limited && limit_ > kDefaultBodyLimit; }

 private:
  enum class Kind { Lenient, Discarded, Limited };
  constexpr BodyPolicy(Kind kind, std::size_t limit) noexcept : kind_(kind), limit_(limit) {}

  Kind kind_;
  std::size_t limit_;
};

// A count of bytes shared by all connections. Thread-safe. Shares are
// handed out in the order they were asked for: a large ask is not passed
// by smaller ones behind it.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) noexcept : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The process's budget of kLargeBodyBudget bytes (never destroyed).
  static BodyBudget& shared();

  // A share of the budget, given back when it goes. Move-only.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
    Grant& operator=(Grant&& other) noexcept;
    ~Grant() { release(); }
    std::size_t bytes() const noexcept { return bytes_; }
    // Adds `other`'s share (of the same budget) to this one.
    void absorb(Grant&& other) noexcept;
    void release() noexcept;

   private:
    friend class BodyBudget;
    Grant(BodyBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Waits until `bytes` (at most the whole budget) are free and every
  // earlier ask has been served. A caller that goes away while waiting
  // leaves the queue.
  boost::asio::awaitable<Grant> take(std::size_t bytes);

  std::size_t total() const noexcept { return total_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  void give_back(std::size_t bytes) noexcept;
  void serve_waiters() noexcept;  // under mutex_

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<Waiter*> waiters_;
};

// One request body as it arrives, held to its route's policy.
class BodyIntake {
 public:
  explicit BodyIntake(BodyPolicy policy = BodyPolicy::lenient()) noexcept : policy_(policy) {}

  // A length announced before the body is sent (Content-Length): a body
  // known to be too long is judged before a byte of it is read.
  void announce(std::uint64_t length) noexcept;
  // Bytes of the large-body budget to take before `more` bytes of body can
  // be kept; 0 when the share held covers them, or the body is not counted
  // (small, dropped, refused). An announced length is asked for whole, so
  // the body is kept in one allocation; an unannounced one in growing steps.
  std::size_t wanted(std::size_t more) const noexcept;
  // Adds a share of the budget and makes room for the body it covers.
  void grant(BodyBudget::Grant grant);
  // The next part of the body: `data` as the handler would see it, carried
  // by `wire_bytes` on the connection (more than data.size() where chunk
  // framing adds its own). The bytes on the wire count toward the limit.
  void take(std::string_view data, std::size_t wire_bytes);

  // The route refuses this body: answer 413 without running the handler.
  bool refused() const noexcept { return state_ == State::Refused; }
  // The body passed the kept length and was dropped; the handler runs with
  // `Request::body_too_large` set.
  bool dropped() const noexcept { return state_ == State::Dropped; }
  // What was kept (empty when dropped, refused or discarded).
  std::string& body() noexcept { return body_; }
  // Gives back the budget share; the body taken out of body() must be gone.
  void release() noexcept { grant_.release(); }

 private:
  enum class State { Open, Dropped, Refused };
  void judge(std::uint64_t length) noexcept;

  BodyPolicy policy_;
  State state_ = State::Open;
  std::uint64_t wire_ = 0;
  std::uint64_t announced_ = std::numeric_limits<std::uint64_t>::max();
  std::string body_;
  BodyBudget::Grant grant_;
};

// An answer's body sent from an open file: `length` bytes from `offset`.
// Copies share the descriptor, closed with the last one. The bytes must not
// change while they are sent (the store's event and calibration files do
// not: events are only appended, a calibration file is replaced by a
// rename); a file that ends early cuts the answer off.
class FileBody {
 public:
  // Takes `fd`.
  FileBody(int fd, std::uint64_t offset, std::uint64_t length);

  std::uint64_t size() const noexcept { return length_; }

 private:
  friend class FileBodyReader;
  std::shared_ptr<const int> fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// Reads a FileBody a piece at a time for one connection to send: one piece
// of at most kPieceSize bytes in memory, whatever the body's size. The
// reads run on `pool` (inline when null), not on the connection's thread.
class FileBodyReader {
 public:
  static constexpr std::size_t kPieceSize = std::size_t{256} << 10;

  FileBodyReader(FileBody body, boost::asio::thread_pool* pool) : body_(std::move(body)), pool_(pool) {}

  // Every byte has been read.
  bool done() const noexcept { return read_ == body_.length_; }
  // Reads the next piece in place of the last. False when the file cannot
  // be read or ends before the body.
  boost::asio::awaitable<bool> next();
  std::span<const char> piece() const noexcept { return piece_; }

 private:
  FileBody body_;
  boost::asio::thread_pool* pool_;
  std::uint64_t read_ = 0;
  std::vector<char> piece_;
};

}  // namespace zederid_or::web_api
