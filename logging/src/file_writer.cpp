/*
 * Writes log lines to files named by UTC hour or day, through a bounded queue drained by one
 * background thread. Producers only append to the shared State under its mutex. The thread swaps
 * out the whole queue and feeds each line to RollingFile, which buffers it and switches files when
 * the line's period is later than the open one, then flushes once per batch. The pushed and
 * written counters let flush() wait for earlier lines, and the recorded process id lets a forked
 * child leave the parent's state alone.
 */
#include "logging/src/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logging/src/format.hpp"

namespace vlog {
namespace {

// Rounds toward negative infinity: floor_div(-1, 3600) gives -1 rather than the 0 of plain
// division, so times before the epoch still fall in the right period.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  auto q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t period_seconds(Rotation rotation) { return rotation == Rotation::Hourly ? 3600 : 86400; }

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Writes all of `data`, retrying short writes; false on error.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string log_file_name(std::string_view prefix, Rotation rotation,
                          std::chrono::system_clock::time_point time) {
  const auto t = utc_time(time);
  if (rotation == Rotation::Daily) return fmt::format("{}.{:04}-{:02}-{:02}", prefix, t.year, t.month, t.day);
  return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, t.year, t.month, t.day, t.hour);
}

std::string log_file_prefix(int pid) { return fmt::format("proc {}", pid); }

RollingFile::RollingFile(std::filesystem::path directory, std::string prefix, Rotation rotation)
    : directory_(std::move(directory)), prefix_(std::move(prefix)), rotation_(rotation) {}

RollingFile::RollingFile(RollingFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      prefix_(std::move(other.prefix_)),
      rotation_(other.rotation_),
      period_(other.period_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      retried_(other.retried_),
      buffer_(std::move(other.buffer_)) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    directory_ = std::move(other.directory_);
    prefix_ = std::move(other.prefix_);
    rotation_ = other.rotation_;
    period_ = other.period_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    retried_ = other.retried_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) {
    flush();
    ::close(fd_);
  }
}

// Hour or day index since the epoch: at 7200 s past it, hourly gives 2 and daily gives 0.
std::int64_t RollingFile::period_of(std::chrono::system_clock::time_point time) const {
  return floor_div(unix_seconds(time), period_seconds(rotation_));
}

std::error_code RollingFile::open_period(std::int64_t period, std::chrono::system_clock::time_point time) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // period_ and path_ are set even when the open fails, so later lines of this period go to
  // append's single per-batch retry instead of reopening on every line.
  period_ = period;
  path_ = directory_ / log_file_name(prefix_, rotation_, time);
  // O_APPEND continues a file that an earlier run of the same period left; O_CLOEXEC keeps the
  // descriptor out of exec'd children.
  constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ >= 0) return {};
  // The folder may be missing (first run, or removed while running).
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) return ec;
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::expected<RollingFile, std::error_code> RollingFile::open(std::filesystem::path directory,
                                                              std::string prefix, Rotation rotation,
                                                              std::chrono::system_clock::time_point now) {
  RollingFile file(std::move(directory), std::move(prefix), rotation);
  if (auto ec = file.open_period(file.period_of(now), now)) return std::unexpected(ec);
  return file;
}

RollingFile RollingFile::unopened(std::filesystem::path directory, std::string prefix, Rotation rotation) {
  RollingFile file(std::move(directory), std::move(prefix), rotation);
  // The minimum makes the first append take the period-switch branch and open the file.
  file.period_ = std::numeric_limits<std::int64_t>::min();  // any line's period is later
  return file;
}

void RollingFile::append(std::chrono::system_clock::time_point time, std::string_view line) {
  auto period = period_of(time);
  if (period > period_) {
    flush();
    // On failure the lines of this period are dropped until a later period
    // (or the next batch) opens a file again.
    (void)open_period(period, time);
  } else if (fd_ < 0 && !retried_) {
    retried_ = true;
    (void)open_period(period_, time);
  }
  // With no file open, the line is dropped, not kept for later.
  if (fd_ >= 0) buffer_.append(line);
}

void RollingFile::flush() {
  // Resetting retried_ gives the next batch one more reopen attempt.
  retried_ = false;
  if (buffer_.empty()) return;
  if (fd_ >= 0) (void)write_all(fd_, buffer_);
  buffer_.clear();
}

QueuedWriter::QueuedWriter(RollingFile file, std::size_t capacity)
    : capacity_(capacity), state_(std::make_unique<State>(std::move(file))), owner_pid_(::getpid()) {
  auto& s = *state_;
  s.thread = std::make_unique<std::thread>([&s] { run(s); });
}

QueuedWriter::~QueuedWriter() { shutdown(); }

bool QueuedWriter::push(std::chrono::system_clock::time_point time, std::string line) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping || s.queue.size() >= capacity_) {
    ++s.dropped;
    return false;
  }
  if (!s.thread) {
    // A forked child's first line.
    try {
      s.thread = std::make_unique<std::thread>([&s] { run(s); });
    } catch (...) {
      ++s.dropped;
      return false;
    }
  }
  bool was_empty = s.queue.empty();
  s.queue.push_back({time, std::move(line)});
  ++s.pushed;
  // Only the change from empty to nonempty needs a wake-up: the thread takes the whole queue at
  // once and re-checks its predicate before sleeping.
  if (was_empty) s.wake.notify_one();
  return true;
}

void QueuedWriter::flush() {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  // Snapshot of pushed: lines pushed after this call are not waited for.
  auto target = s.pushed;
  s.written_cv.wait(lock, [&] { return s.written >= target || s.stopped; });
}

void QueuedWriter::shutdown() {
  auto& s = *state_;
  if (::getpid() != owner_pid_) {
    // A forked child that does not log through this writer: it has no
    // thread of it, and may have inherited its lock held.
    (void)s.thread.release();
    return;
  }
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    thread = std::move(s.thread);
    if (!thread) {
      // Shut down already, or a forked child's writer that got no line.
      s.stopped = true;
      s.written_cv.notify_all();
      return;
    }
  }
  s.wake.notify_one();
  // Joining its own thread would fail, so the writer thread detaches itself instead.
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
  } else if (thread->joinable()) {
    thread->join();
  }
}

void QueuedWriter::forked(RollingFile file) {
  (void)state_.release();
  state_ = std::make_unique<State>(std::move(file));
  owner_pid_ = ::getpid();
}

void QueuedWriter::pause() {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  s.paused = true;
}

void QueuedWriter::resume() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.paused = false;
  }
  s.wake.notify_one();
}

std::uint64_t QueuedWriter::dropped() const {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.dropped;
}

void QueuedWriter::run(State& s) {
  std::vector<Entry> batch;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stopping || (!s.paused && !s.queue.empty()); });
    // Stopping wakes the thread even while paused, so queued lines are still written before it
    // exits.
    if (s.queue.empty()) break;  // stopping with nothing left
    // Swapping hands the producers the batch's emptied vector, with its capacity kept, and holds
    // the lock only briefly; the file work runs unlocked, so push never waits on the disk.
    batch.swap(s.queue);
    lock.unlock();
    for (const auto& e : batch) s.file.append(e.time, e.line);
    s.file.flush();
    auto n = batch.size();
    batch.clear();
    lock.lock();
    s.written += n;
    s.written_cv.notify_all();
  }
  // stopped also releases flush() callers that arrive after the thread has ended.
  s.stopped = true;
  s.written_cv.notify_all();
}

}  // namespace vlog
