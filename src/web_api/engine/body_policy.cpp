#include "src/web_api/engine/body_policy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/this_coro.hpp>

#include "src/runtime/runtime.hpp"
#include "src/runtime/notifier.hpp"

namespace zederid_or::web_api {

// ---- BodyBudget ----

struct BodyBudget::Waiter {
  std::size_t bytes;
  Notifier& notifier;
  bool granted = false;  // under the budget's mutex
};

BodyBudget& BodyBudget::shared() {
  static auto* budget = new BodyBudget(kLargeBodyBudget);
  return *budget;
}

BodyBudget::Grant& BodyBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BodyBudget::Grant::absorb(Grant&& other) noexcept {
  if (other.bytes_ == 0) return;
  if (bytes_ == 0) {
    *this = std::move(other);
    return;
  }
  bytes_ += std::exchange(other.bytes_, 0);
}

void BodyBudget::Grant::release() noexcept {
  if (bytes_ > 0) budget_->give_back(std::exchange(bytes_, 0));
}

boost::asio::awaitable<BodyBudget::Grant> BodyBudget::take(std::size_t bytes) {
  bytes = std::min(bytes, total_);
  if (bytes == 0) co_return Grant{};
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && total_ - used_ >= bytes) {
      used_ += bytes;
      co_return Grant(this, bytes);
    }
  }
  Notifier notifier(co_await boost::asio::this_coro::executor);
  Waiter waiter{bytes, notifier};
  // Leaves the queue, or gives the share back, when the caller goes away
  // before it is handed over.
  struct Queued {
    BodyBudget& budget;
    Waiter& waiter;
    bool handed = false;
    ~Queued() {
      if (handed) return;
      std::lock_guard lock(budget.mutex_);
      if (waiter.granted) {
        budget.used_ -= waiter.bytes;
      } else {
        std::erase(budget.waiters_, &waiter);
      }
      budget.serve_waiters();
    }
  } queued{*this, waiter};
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(&waiter);
    serve_waiters();
  }
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (waiter.granted) break;
    }
    co_await notifier.wait();
  }
  queued.handed = true;
  co_return Grant(this, bytes);
}

void BodyBudget::give_back(std::size_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  serve_waiters();
}

void BodyBudget::serve_waiters() noexcept {
  while (!waiters_.empty() && total_ - used_ >= waiters_.front()->bytes) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    used_ += next->bytes;
    next->granted = true;
    next->notifier.notify();
  }
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// ---- BodyIntake ----

void BodyIntake::announce(std::uint64_t length) noexcept {
  announced_ = length;
  judge(length);
}

std::size_t BodyIntake::wanted(std::size_t more) const noexcept {
  if (state_ != State::Open || !policy_.is_large()) return 0;
  const std::uint64_t held = grant_.bytes();
  // A body that announced its length is asked for whole before it is read.
  const std::uint64_t need = std::max<std::uint64_t>(body_.size() + more, announced_ <= policy_.limit() ? announced_ : 0);
  if (need <= held) return 0;
  const std::uint64_t limit = policy_.limit();
  std::uint64_t target = announced_ <= limit ? announced_ : std::max<std::uint64_t>({need, 2 * held, 1 << 20});
  target = std::min(target, limit);
  // Past the limit: take() refuses the body, nothing more is kept.
  return target > held ? static_cast<std::size_t>(target - held) : 0;
}

void BodyIntake::grant(BodyBudget::Grant grant) {
  grant_.absorb(std::move(grant));
  if (state_ == State::Open) body_.reserve(grant_.bytes());
}

void BodyIntake::take(std::string_view data, std::size_t wire_bytes) {
  if (state_ != State::Open || policy_.is_discarded()) return;
  wire_ += std::max(wire_bytes, data.size());
  judge(wire_);
  if (state_ == State::Open) body_.append(data);
}

void BodyIntake::judge(std::uint64_t length) noexcept {
  if (state_ != State::Open || length <= policy_.limit()) return;
  state_ = policy_.is_limited() ? State::Refused : State::Dropped;
  body_.clear();
  body_.shrink_to_fit();
  grant_.release();
}

// ---- FileBodyReader ----

boost::asio::awaitable<bool> FileBodyReader::next() {
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, body_.length_ - read_));
  piece_.resize(size);
  auto read = [fd = *body_.fd_, piece = std::span<char>(piece_), offset = body_.offset_ + read_]() -> bool {
    std::size_t got = 0;
    while (got < piece.size()) {
      ssize_t n = ::pread(fd, piece.data() + got, piece.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file ends before the body
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  // `piece_` outlives the job: this coroutine awaits it, and a blocking job
  // cannot be cancelled.
  const bool ok = pool_ ? co_await spawn_blocking(*pool_, std::move(read)) : read();
  if (!ok) {
    piece_.clear();
    co_return false;
  }
  read_ += size;
  co_return true;
}

}  // namespace zederid_or::web_api
