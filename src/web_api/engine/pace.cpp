#include "src/web_api/engine/pace.hpp"

#include <algorithm>

namespace zederid_or::web_api {

void Pace::moved(std::uint64_t bytes, Clock::time_point now) noexcept {
  roll(now);
  // Bytes before the first window opens count for nothing but the rest.
  if (now >= end_ - rule_.window) got_ += bytes;
  if (rest_ != kUnknownLength) rest_ -= std::min(rest_, bytes);
  last_ = now;
}

void Pace::roll(Clock::time_point now) noexcept {
  if (rule_.bytes == 0 || rule_.window <= Clock::duration::zero() || rest_ == 0) return;
  while (now >= end_ && met()) {
    end_ += rule_.window;
    got_ = 0;
  }
}

Pace::Clock::time_point Pace::deadline(Clock::time_point now) noexcept {
  roll(now);
  Clock::time_point due = last_ + rule_.silence;
  if (rule_.bytes > 0 && rest_ != 0 && !met()) due = std::min(due, end_);
  return due;
}

}  // namespace zederid_or::web_api
