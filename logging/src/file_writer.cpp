#include "logging/src/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace vlog {
namespace {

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
  std::time_t t = static_cast<std::time_t>(unix_seconds(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (rotation == Rotation::Daily) {
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour);
}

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

std::int64_t RollingFile::period_of(std::chrono::system_clock::time_point time) const {
  return floor_div(unix_seconds(time), period_seconds(rotation_));
}

std::error_code RollingFile::open_period(std::int64_t period, std::chrono::system_clock::time_point time) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  period_ = period;
  path_ = directory_ / log_file_name(prefix_, rotation_, time);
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
  if (fd_ >= 0) buffer_.append(line);
}

void RollingFile::flush() {
  retried_ = false;
  if (buffer_.empty()) return;
  if (fd_ >= 0) (void)write_all(fd_, buffer_);
  buffer_.clear();
}

QueuedWriter::QueuedWriter(RollingFile file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity), owner_pid_(::getpid()) {
  thread_ = std::make_unique<std::thread>([this] { run(); });
}

QueuedWriter::~QueuedWriter() { shutdown(); }

bool QueuedWriter::push(std::chrono::system_clock::time_point time, std::string line) {
  std::lock_guard lock(mutex_);
  if (stopping_ || queue_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  bool was_empty = queue_.empty();
  queue_.push_back({time, std::move(line)});
  ++pushed_;
  if (was_empty) wake_.notify_one();
  return true;
}

void QueuedWriter::flush() {
  std::unique_lock lock(mutex_);
  auto target = pushed_;
  written_cv_.wait(lock, [&] { return written_ >= target || stopped_; });
}

void QueuedWriter::shutdown() {
  if (!thread_) return;
  if (::getpid() != owner_pid_) {
    // A forked child has no writer thread and may have inherited a held lock.
    (void)thread_.release();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_->get_id() == std::this_thread::get_id()) {
    thread_->detach();
  } else if (thread_->joinable()) {
    thread_->join();
  }
  thread_.reset();
}

void QueuedWriter::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void QueuedWriter::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  wake_.notify_one();
}

std::uint64_t QueuedWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void QueuedWriter::run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (!paused_ && !queue_.empty()); });
    if (queue_.empty()) break;  // stopping with nothing left
    batch.swap(queue_);
    lock.unlock();
    for (const auto& e : batch) file_.append(e.time, e.line);
    file_.flush();
    auto n = batch.size();
    batch.clear();
    lock.lock();
    written_ += n;
    written_cv_.notify_all();
  }
  stopped_ = true;
  written_cv_.notify_all();
}

}  // namespace vlog
