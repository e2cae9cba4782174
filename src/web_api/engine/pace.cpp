/*
 * Measures pace in windows of fixed length. `moved` and `found` add bytes to the current window,
 * and `roll` steps past each window that met its floor, so a window left unmet after its end marks
 * a fall behind, which `deadline` reports as a time not after now. `taken_of` asks the kernel how
 * much of a socket's output the peer has acknowledged.
 */
#include "src/web_api/engine/pace.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace zederid_or::web_api {

void Pace::moved(std::uint64_t bytes, Clock::time_point now) noexcept {
  roll(now);
  // Bytes that move before the current window opens, during the grace, leave `got_` unchanged.
  if (now >= end_ - rule_.window) got_ += bytes;
  if (rest_ != kUnknownLength) rest_ -= std::min(rest_, bytes);
  last_ = now;
}

void Pace::found(std::uint64_t bytes, Clock::time_point since, Clock::time_point now) noexcept {
  // Spreading is needed only while a floor is judged; otherwise, or when the bytes finish the
  // rest, they count all at once at `now`.
  if (!floored() || rest_ == 0 || now <= since || (rest_ != kUnknownLength && bytes >= rest_)) {
    moved(bytes, now);
    return;
  }
  // Example: 200 KiB found over 20 s, with 10 s windows and the current one ending 10 s after
  // `since`, gives 10 KiB per second, so each of the two windows gets 100 KiB.
  const double per_tick = static_cast<double>(bytes) / static_cast<double>((now - since).count());
  // The bytes of the part of (from, to] within (since, now].
  const auto share = [&](Clock::time_point from, Clock::time_point to) -> std::uint64_t {
    from = std::max(from, since);
    to = std::min(to, now);
    return to > from ? static_cast<std::uint64_t>(per_tick * static_cast<double>((to - from).count())) : 0;
  };
  if (rest_ != kUnknownLength) rest_ -= bytes;
  last_ = now;
  while (now >= end_) {
    got_ += share(end_ - rule_.window, end_);
    // The unmet window stays current with its end passed, so deadline() returns a time not after
    // now.
    if (!met()) return;  // fallen behind
    end_ += rule_.window;
    got_ = 0;
  }
  got_ += share(end_ - rule_.window, now);
}

void Pace::roll(Clock::time_point now) noexcept {
  if (!floored() || rest_ == 0) return;
  while (now >= end_ && met()) {
    end_ += rule_.window;
    got_ = 0;
  }
}

Pace::Clock::time_point Pace::deadline(Clock::time_point now) noexcept {
  roll(now);
  Clock::time_point due = last_ + rule_.silence;
  if (floored() && rest_ != 0 && !met()) due = std::min(due, end_);
  return due;
}

Pace::Clock::time_point Pace::next_look(Clock::time_point now) noexcept {
  Clock::time_point due = deadline(now);
  if (floored() && rest_ != 0) {
    const auto opens = end_ - rule_.window;
    due = std::min(due, now < opens ? opens : end_);
  }
  return due;
}

std::optional<Taken> taken_of(int fd) noexcept {
  tcp_info info{};
  socklen_t size = sizeof info;
  int queued = 0;
  // The size check turns down a tcp_info that ends before `tcpi_bytes_acked`. SIOCOUTQ gives the
  // bytes still queued, so their sum is everything written.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
      ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return std::nullopt;
  }
  return Taken{info.tcpi_bytes_acked, info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued)};
}

}  // namespace zederid_or::web_api
