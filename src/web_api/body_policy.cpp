/*
 * Judges both the announced length and the running wire total against the route's limit, and keeps
 * body bytes only while both stay within it.
 */
#include "src/web_api/body_policy.hpp"

#include <algorithm>

namespace zederid_or::web_api {

void BodyIntake::announce(std::uint64_t length) noexcept { judge(length); }

void BodyIntake::take(std::string_view data, std::size_t wire_bytes) {
  if (state_ != State::Open || policy_.is_discarded()) return;
  wire_ += std::max(wire_bytes, data.size());
  judge(wire_);
  if (state_ == State::Open) body_.append(data);
}

void BodyIntake::judge(std::uint64_t length) noexcept {
  if (state_ != State::Open || length <= policy_.limit()) return;
  // Only a limited route refuses outright; a lenient one drops the body and the handler still
  // runs.
  state_ = policy_.is_limited() ? State::Refused : State::Dropped;
  body_.clear();
}

}  // namespace zederid_or::web_api
