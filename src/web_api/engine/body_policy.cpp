#include "src/web_api/engine/body_policy.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include <boost/asio/this_coro.hpp>

#include "src/runtime/notifier.hpp"
#include "src/runtime/runtime.hpp"

namespace zederid_or::web_api {

// ---- BodyBudget ----

struct BodyBudget::Waiter {
  Grant& grant;
  std::size_t need;
  bool large;
  Clock::time_point since;
  Notifier& notifier;
  enum class State { Waiting, Served, Refused } state = State::Waiting;
};

namespace {

// The process's own budgets, made at their first use in each process. A
// forked child starts with fresh ones: the parent's count bodies and
// answers only the parent will give back, list waiters of the parent's
// runtime, and their locks may be held by threads the child lacks. The
// parent's are left alone there (never destroyed, as in the parent).
std::atomic<BodyBudget*> g_shared_budget{nullptr};
std::atomic<AnswerFiles*> g_shared_files{nullptr};

[[maybe_unused]] const int g_shared_per_process = ::pthread_atfork(nullptr, nullptr, [] {
  g_shared_budget.store(nullptr, std::memory_order_relaxed);
  g_shared_files.store(nullptr, std::memory_order_relaxed);
});

template <class T, class Make>
T& made_once(std::atomic<T*>& slot, Make make) {
  if (T* made = slot.load(std::memory_order_acquire)) return *made;
  std::unique_ptr<T> ours(make());
  T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, ours.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *ours.release();
  }
  return *expected;
}

}  // namespace

BodyBudget& BodyBudget::shared() {
  return made_once(g_shared_budget, [] { return new BodyBudget(kBodyBudget, kSmallBodyRoom, kBodyRoomWait); });
}

BodyBudget::Grant& BodyBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
    age_ = other.age_;
  }
  return *this;
}

void BodyBudget::Grant::release() noexcept {
  if (bytes_ > 0) budget_->give_back(std::exchange(bytes_, 0));
}

std::size_t BodyBudget::room_for(bool large) const noexcept {
  const std::size_t limit = large ? total_ - std::min(small_reserve_, total_) : total_;
  return limit > used_ ? limit - used_ : 0;
}

void BodyBudget::take_age(Grant& grant) noexcept {
  grant.budget_ = this;
  if (grant.age_ == 0) grant.age_ = next_age_++;
}

bool BodyBudget::older_waits(std::uint64_t age, bool large) const noexcept {
  return std::ranges::any_of(waiters_, [&](const Waiter* w) { return w->large == large && w->grant.age_ < age; });
}

bool BodyBudget::try_grow(Grant& grant, std::size_t bytes, bool large) {
  std::lock_guard lock(mutex_);
  take_age(grant);
  if (bytes == 0) return true;
  if (older_waits(grant.age_, large) || room_for(large) < bytes) return false;
  used_ += bytes;
  grant.bytes_ += bytes;
  return true;
}

boost::asio::awaitable<bool> BodyBudget::grow(Grant& grant, std::size_t bytes, std::size_t need, bool large) {
  if (try_grow(grant, bytes, large)) co_return true;
  Notifier notifier(co_await boost::asio::this_coro::executor);
  Waiter waiter{grant, std::max(need, bytes), large, Clock::now(), notifier};
  // Leaves the queue when the caller goes away while it waits.
  struct Queued {
    BodyBudget& budget;
    Waiter& waiter;
    ~Queued() {
      std::lock_guard lock(budget.mutex_);
      if (waiter.state != Waiter::State::Waiting) return;
      std::erase(budget.waiters_, &waiter);
      budget.serve();
    }
  } queued{*this, waiter};
  {
    std::lock_guard lock(mutex_);
    auto at = std::ranges::find_if(waiters_, [&](const Waiter* w) { return w->grant.age_ > grant.age_; });
    waiters_.insert(at, &waiter);
    serve();
  }
  const auto due = waiter.since + room_wait_;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (waiter.state != Waiter::State::Waiting) break;
      if (Clock::now() >= due) {
        // Waited too long: younger bodies give way, youngest first, until
        // this one can be served; else it goes itself.
        while (waiter.state == Waiter::State::Waiting) {
          Waiter* youngest = waiters_.back();
          waiters_.pop_back();
          used_ -= youngest->grant.bytes_;
          youngest->grant.bytes_ = 0;
          youngest->state = Waiter::State::Refused;
          youngest->notifier.notify();
          serve();
        }
        break;
      }
    }
    co_await notifier.wait_until(due);
  }
  co_return waiter.state == Waiter::State::Served;
}

void BodyBudget::give_back(std::size_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  serve();
}

void BodyBudget::serve() noexcept {
  bool blocked[2] = {false, false};  // small, large: an older body of the kind waits
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter* w = *it;
    if (blocked[w->large] || room_for(w->large) < w->need) {
      blocked[w->large] = true;
      ++it;
      continue;
    }
    used_ += w->need;
    w->grant.bytes_ += w->need;
    w->state = Waiter::State::Served;
    w->notifier.notify();
    it = waiters_.erase(it);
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

namespace {
// The first step of a body without an announced length.
constexpr std::size_t kFirstStep = std::size_t{64} << 10;
}  // namespace

void BodyIntake::announce(std::uint64_t length) {
  announced_ = length;
  judge(length);
  if (!kept() || !announced()) return;
  try {
    body_.reserve(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    // No address space for it in one piece: the body grows as it arrives.
  }
}

std::size_t BodyIntake::wanted(std::size_t more) const noexcept {
  if (!kept()) return 0;
  const std::uint64_t needed = body_.size() + more;
  const std::uint64_t held = share_.bytes();
  // Past the limit take() judges the body; nothing more is kept.
  if (needed <= held || needed > policy_.limit()) return 0;
  std::uint64_t target = needed;
  // Without a length, what it holds is the capacity it grows to.
  if (!announced()) target = std::min<std::uint64_t>(std::max<std::uint64_t>({needed, 2 * held, kFirstStep}), policy_.limit());
  return static_cast<std::size_t>(target - held);
}

std::size_t BodyIntake::need(std::size_t more) const noexcept {
  const std::size_t now = wanted(more);
  if (now == 0 || !announced()) return now;
  return std::max<std::size_t>(now, static_cast<std::size_t>(announced_ - share_.bytes()));
}

bool BodyIntake::large(std::size_t more) const noexcept {
  if (!policy_.is_large()) return false;
  const std::uint64_t length = announced() ? announced_ : share_.bytes() + wanted(more);
  return length > kDefaultBodyLimit;
}

void BodyIntake::take(std::string_view data, std::size_t wire_bytes) {
  if (!kept()) return;
  wire_ += std::max(wire_bytes, data.size());
  judge(wire_);
  if (state_ != State::Open) return;
  if (body_.capacity() - body_.size() < data.size()) {
    body_.reserve(std::max<std::size_t>(share_.bytes(), body_.size() + data.size()));
  }
  body_.append(data);
}

void BodyIntake::no_room() noexcept {
  if (state_ != State::Open) return;
  state_ = State::NoRoom;
  let_go();
}

void BodyIntake::judge(std::uint64_t length) noexcept {
  if (state_ != State::Open || length <= policy_.limit()) return;
  state_ = policy_.is_limited() ? State::Refused : State::Dropped;
  let_go();
}

void BodyIntake::let_go() noexcept {
  body_ = std::string();
  share_.release();
}

Response body_room_refusal() { return text_response(503, "Failed to buffer the request body: no room for it now"); }

Response body_pace_refusal() { return text_response(400, "Failed to buffer the request body: it arrived too slowly"); }

// ---- AnswerFiles ----

namespace {
Response answer_files_refusal() { return text_response(503, "too many answers are being sent at once"); }
}  // namespace

AnswerFiles& AnswerFiles::shared() {
  return made_once(g_shared_files, [] { return new AnswerFiles(); });
}

AnswerFiles::Slot& AnswerFiles::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    files_ = std::exchange(other.files_, nullptr);
    share_ = std::move(other.share_);
  }
  return *this;
}

struct AnswerFiles::Waiter {
  std::shared_ptr<Share> share;
  Notifier& notifier;
  bool served = false;   // a place was taken for it
  bool claimed = false;  // and its slot made
};

void AnswerFiles::Slot::release() noexcept {
  if (!files_) return;
  const std::size_t bound = files_->limit();
  {
    std::lock_guard lock(files_->mutex_);
    --files_->used_;
    --share_->held;
    files_->serve(bound);
  }
  files_ = nullptr;
  share_.reset();
}

std::size_t AnswerFiles::limit() const {
  if (limit_ > 0) return limit_;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur / 4));
}

bool AnswerFiles::fits(const Share& share, std::size_t bound) const noexcept {
  return share.held < kPlacesPerConnection && used_ < bound;
}

// Oldest first; one whose connection holds its most lets younger ones of
// other connections pass.
void AnswerFiles::serve(std::size_t bound) noexcept {
  for (auto it = waiters_.begin(); it != waiters_.end() && used_ < bound;) {
    Waiter* w = *it;
    if (!fits(*w->share, bound)) {
      ++it;
      continue;
    }
    ++used_;
    ++w->share->held;
    w->served = true;
    w->notifier.notify();
    it = waiters_.erase(it);
  }
}

boost::asio::awaitable<std::expected<AnswerFiles::Slot, Response>> AnswerFiles::take(
    const std::shared_ptr<Share>& share) {
  const std::size_t bound = limit();
  Notifier notifier(co_await boost::asio::this_coro::executor);
  Waiter waiter{share, notifier};
  {
    std::lock_guard lock(mutex_);
    if (fits(*share, bound)) {
      ++used_;
      ++share->held;
      co_return Slot(this, share);
    }
    waiters_.push_back(&waiter);
  }
  // Leaves the queue, or gives back the place taken for it, when the caller
  // goes away while it waits.
  struct Queued {
    AnswerFiles& files;
    Waiter& waiter;
    std::size_t bound;
    ~Queued() {
      std::lock_guard lock(files.mutex_);
      if (!waiter.served) {
        std::erase(files.waiters_, &waiter);
      } else if (!waiter.claimed) {
        --files.used_;
        --waiter.share->held;
        files.serve(bound);
      }
    }
  } queued{*this, waiter, bound};
  const auto due = Clock::now() + wait_;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (waiter.served) {
        waiter.claimed = true;
        co_return Slot(this, share);
      }
      if (Clock::now() >= due) {
        if (share->held >= kPlacesPerConnection) {
          co_return std::unexpected(text_response(503, "too many answers are being sent on this connection at once"));
        }
        co_return std::unexpected(answer_files_refusal());
      }
    }
    co_await notifier.wait_until(due);
  }
}

std::optional<AnswerFiles::Slot> AnswerFiles::try_take(const std::shared_ptr<Share>& share) {
  const std::size_t bound = limit();
  std::lock_guard lock(mutex_);
  if (!fits(*share, bound)) return std::nullopt;
  ++used_;
  ++share->held;
  return Slot(this, share);
}

std::size_t AnswerFiles::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t AnswerFiles::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// ---- FileBodyReader ----

namespace {
Response file_changed_refusal() { return text_response(503, "the file changed while its answer waited"); }

// Opens a parked file again off the connection's thread.
boost::asio::awaitable<bool> unpark(FileBody& body, boost::asio::thread_pool* pool) {
  if (!pool) co_return body.unpark();
  co_return co_await spawn_blocking(*pool, [&body] { return body.unpark(); });
}

// Memory for a short answer, its file let go meanwhile: the 503 to answer
// instead when none came or the file changed.
boost::asio::awaitable<std::optional<Response>> wait_for_memory(FileBody& body, boost::asio::thread_pool* pool,
                                                                AnswerFiles& files, BodyBudget::Grant& held) {
  const bool parked = body.park();
  auto holding = files.hold(held, static_cast<std::size_t>(body.size()));
  if (!co_await std::move(holding)) co_return answer_files_refusal();
  if (parked && !co_await unpark(body, pool)) co_return file_changed_refusal();
  co_return std::nullopt;
}
}  // namespace

// GCC takes the frame's own operator delete of this coroutine, with its
// several waits, for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::expected<FileBodyReader, Response>> FileBodyReader::start(
    FileBody body, boost::asio::thread_pool* pool, AnswerFiles& files,
    const std::shared_ptr<AnswerFiles::Share>& share) {
  if (body.size() <= kPieceSize) {
    BodyBudget::Grant held;
    if (!files.try_hold(held, static_cast<std::size_t>(body.size()))) {
      std::optional<Response> refused = co_await wait_for_memory(body, pool, files, held);
      if (refused) co_return std::unexpected(std::move(*refused));
    }
    FileBodyReader reader(std::move(body), pool);
    reader.held_ = std::move(held);
    // A failure shows when the piece is asked for again: the answer is
    // cut off then.
    (void)co_await reader.next();
    co_return reader;
  }
  if (auto slot = files.try_take(share)) co_return FileBodyReader(std::move(body), pool, std::move(*slot));
  const bool parked = body.park();
  auto taking = files.take(share);
  auto slot = co_await std::move(taking);
  if (!slot) co_return std::unexpected(std::move(slot).error());
  if (parked && !co_await unpark(body, pool)) co_return std::unexpected(file_changed_refusal());
  co_return FileBodyReader(std::move(body), pool, std::move(*slot));
}
#pragma GCC diagnostic pop

boost::asio::awaitable<bool> FileBodyReader::next() {
  if (!body_) co_return false;
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, length_ - read_));
  piece_.resize(size);
  auto read = [fd = *body_->fd_, piece = std::span<char>(piece_), offset = body_->offset_ + read_]() -> bool {
    std::size_t got = 0;
    while (got < piece.size()) {
      ssize_t n = ::pread(fd, piece.data() + got, piece.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file ends before the body
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  // `piece_` and the descriptor outlive the job: this coroutine awaits it,
  // and a blocking job cannot be cancelled.
  const bool ok = pool_ ? co_await spawn_blocking(*pool_, std::move(read)) : read();
  if (!ok) {
    piece_.clear();
    body_.reset();
    slot_.release();
    co_return false;
  }
  read_ += size;
  if (done()) {
    body_.reset();
    slot_.release();
  }
  co_return true;
}

}  // namespace zederid_or::web_api
