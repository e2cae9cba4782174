// The one place that holds the bodies in flight: an arriving body to its
// route's policy (BodyPolicy, body.hpp) and to the process's memory budget
// for large bodies, and a large answer's body read from its file a piece at
// a time. HTTP/1 and HTTP/2 feed their body bytes through `BodyIntake::take`
// and send file answers through `FileBodyReader`, so both versions keep,
// drop, refuse, wait and send alike.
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

#include "src/web_api/body.hpp"

namespace boost::asio {
class thread_pool;
}

namespace zederid_or::web_api {

// Bytes of large request bodies (routes limited above kDefaultBodyLimit)
// held in memory at once, over all connections. Room for three of the
// largest calibration uploads.
inline constexpr std::size_t kLargeBodyBudget = std::size_t{768} << 20;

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
