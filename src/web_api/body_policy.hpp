// What a route does with a request body, and the one place that holds an
// arriving body to it. HTTP/1 and HTTP/2 feed their body bytes through
// `BodyIntake::take`, so both versions keep, drop and refuse alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zederid_or::web_api {

// Largest request body kept by default (JSON and raw bodies).
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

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

 private:
  enum class Kind { Lenient, Discarded, Limited };
  constexpr BodyPolicy(Kind kind, std::size_t limit) noexcept : kind_(kind), limit_(limit) {}

  Kind kind_;
  std::size_t limit_;
};

// One request body as it arrives, held to its route's policy.
class BodyIntake {
 public:
  explicit BodyIntake(BodyPolicy policy = BodyPolicy::lenient()) noexcept : policy_(policy) {}

  // A length announced before the body is sent (Content-Length): a body
  // known to be too long is judged before a byte of it is read.
  void announce(std::uint64_t length) noexcept;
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

 private:
  enum class State { Open, Dropped, Refused };
  void judge(std::uint64_t length) noexcept;

  BodyPolicy policy_;
  State state_ = State::Open;
  std::uint64_t wire_ = 0;
  std::string body_;
};

}  // namespace zederid_or::web_api
