// Log files that roll over every hour or every day (UTC), and the bounded
// queue with its one background thread that writes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vlog {

enum class Rotation { Hourly, Daily };

// "{prefix}.2026-12-13-14" (hourly) or "{prefix}.2026-12-13" (daily), UTC.
std::string log_file_name(std::string_view prefix, Rotation rotation,
                          std::chrono::system_clock::time_point time);

// "proc 4242": the start of the names of a process's log files.
std::string log_file_prefix(int pid);

// Appends lines to the file of the period they were logged in. Lines of an
// earlier period than the open file's still go to the open file: files only
// ever move forward. Not thread-safe; one writer thread owns it.
class RollingFile {
 public:
  // Opens (creating or continuing) the file of `now`'s period, creating
  // `directory` with its parents when the file cannot be opened at first.
  static std::expected<RollingFile, std::error_code> open(std::filesystem::path directory,
                                                          std::string prefix, Rotation rotation,
                                                          std::chrono::system_clock::time_point now);
  // The same, opened only by its first line.
  static RollingFile unopened(std::filesystem::path directory, std::string prefix, Rotation rotation);

  RollingFile(RollingFile&& other) noexcept;
  RollingFile& operator=(RollingFile&& other) noexcept;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;
  ~RollingFile();

  // Buffers one complete line; switches files when `time` is in a later period.
  void append(std::chrono::system_clock::time_point time, std::string_view line);
  // Writes what is buffered. Write errors drop the buffered lines.
  void flush();

  const std::filesystem::path& current_path() const noexcept { return path_; }

 private:
  RollingFile(std::filesystem::path directory, std::string prefix, Rotation rotation);
  std::int64_t period_of(std::chrono::system_clock::time_point time) const;
  std::error_code open_period(std::int64_t period, std::chrono::system_clock::time_point time);

  std::filesystem::path directory_;
  std::string prefix_;
  Rotation rotation_;
  std::int64_t period_ = 0;
  std::filesystem::path path_;
  int fd_ = -1;
  bool retried_ = false;  // one reopen attempt per batch while no file is open
  std::string buffer_;
};

// A bounded queue of lines served by one background thread. A line that
// finds the queue full is dropped (the newest one); producers never wait.
class QueuedWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  QueuedWriter(RollingFile file, std::size_t capacity = kDefaultCapacity);
  ~QueuedWriter();  // same as shutdown()
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // False when the line was dropped (queue full or writer shut down).
  bool push(std::chrono::system_clock::time_point time, std::string line);

  // Blocks until every line pushed before the call is written out (or the
  // writer is shut down); waits for resume() while paused.
  void flush();

  // Writes what is queued, then ends the thread. Later pushes are dropped.
  void shutdown();

  // Holds the background thread before it takes the next lines (tests).
  void pause();
  void resume();

  std::uint64_t dropped() const;

  // In a forked child, before it has a second thread. The parent's queue,
  // lock and thread stay the parent's, untouched (its thread may have held
  // the lock, or been halfway through the file, at the fork). The child's
  // lines go to `file` through a queue and a thread of its own, the thread
  // started by its first line.
  void forked(RollingFile file);

 private:
  struct Entry {
    std::chrono::system_clock::time_point time;
    std::string line;
  };
  // Everything the thread shares with the producers, one set per process.
  struct State {
    explicit State(RollingFile f) : file(std::move(f)) {}
    RollingFile file;  // the thread's alone
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable written_cv;
    std::vector<Entry> queue;
    bool stopping = false;
    bool stopped = false;
    bool paused = false;
    std::uint64_t pushed = 0;
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
    std::unique_ptr<std::thread> thread;
  };
  static void run(State& state);

  const std::size_t capacity_;
  std::unique_ptr<State> state_;
  int owner_pid_;
};

}  // namespace vlog
