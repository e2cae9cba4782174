// The pace a request body must arrive at, and an answer be taken at, so
// that a client that trickles cannot hold a body's room or an answer's
// place for as long as it likes, while a slow but honest one (or a small
// body that comes late but whole) is never cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace zederid_or::web_api {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rule {
    // Once `grace` has passed, at least `bytes` (or the rest) must move in
    // every `window` that follows (0 bytes: no floor); and never `silence`
    // without any.
    std::uint64_t bytes = 0;
    Clock::duration grace{};
    Clock::duration window{};
    Clock::duration silence{};
  };

  static constexpr std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();

  Pace() = default;
  // `length`: the bytes still to move, when known. The first window judged
  // runs from `grace` to `grace + window`.
  Pace(Clock::time_point start, const Rule& rule, std::uint64_t length = kUnknownLength) noexcept
      : rule_(rule), last_(start), end_(start + rule.grace + rule.window), rest_(length) {}

  // `bytes` moved, seen at `now`. Bytes moved before the first window
  // opens count for nothing but the rest.
  void moved(std::uint64_t bytes, Clock::time_point now) noexcept;
  // `bytes` found moved at a look at `now`, at some time since the look
  // before, at `since`: each window of that time gets its share of them,
  // so that a look that comes late (a busy machine) judges the windows it
  // missed by the rate it saw, not the first by all of it and the others
  // by nothing.
  void found(std::uint64_t bytes, Clock::time_point since, Clock::time_point now) noexcept;
  // The server held things up for `held` (no room, a file being read):
  // that time does not count against the client.
  void held(Clock::duration held, Clock::time_point now) noexcept {
    end_ += held;
    last_ = now;
  }
  // A fresh window from `now`: what was owed so far is let go (the caller
  // found the bytes waiting on others it chose to serve first).
  void again(Clock::time_point now) noexcept {
    end_ = now + rule_.window;
    got_ = 0;
    last_ = now;
  }
  // When it is cut off unless more moves before; a time not after `now`
  // means it has fallen behind.
  Clock::time_point deadline(Clock::time_point now) noexcept;
  // For a caller that learns what moved only by looking (what a client has
  // taken of an answer): when to look next, so that what it finds counts
  // in the window it moved in. Not after deadline(now); at most a window
  // away while the floor applies.
  Clock::time_point next_look(Clock::time_point now) noexcept;

 private:
  // The current window has had its bytes, or the rest (there is none left).
  bool met() const noexcept { return got_ >= rule_.bytes || rest_ == 0; }
  bool floored() const noexcept { return rule_.bytes > 0 && rule_.window > Clock::duration::zero(); }
  void roll(Clock::time_point now) noexcept;

  Rule rule_;
  Clock::time_point last_{};
  Clock::time_point end_{};  // of the current window
  std::uint64_t got_ = 0;    // moved within the current window
  std::uint64_t rest_ = kUnknownLength;
};

// How far the peer has taken a TCP connection's outgoing byte stream:
// offsets into everything the server has written on the socket. An answer
// is judged by what its client took, not by what the socket accepted: the
// kernel's send buffer grows to megabytes, and a full socket turns
// writable only once a large part of it has drained, which a steady slow
// reader takes many seconds to do.
struct Taken {
  std::uint64_t taken = 0;    // acknowledged by the peer
  std::uint64_t written = 0;  // handed to the socket: taken, then still queued
};
// One getsockopt and one ioctl; none when `fd` is not a TCP socket.
std::optional<Taken> taken_of(int fd) noexcept;

}  // namespace zederid_or::web_api
