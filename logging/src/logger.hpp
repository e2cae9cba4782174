// The process-wide logger behind vlog::emit, installed once by init_logging.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "logging/src/file_writer.hpp"
#include "logging/src/filter.hpp"
#include "logging/src/lib.hpp"

namespace vlog {

struct Logger {
  LevelFilter filter;
  bool detailed = true;
  std::shared_ptr<QueuedWriter> writer;  // file lines; may be null
  // Where the writer's files go: a forked child's go there too, under its
  // own process id.
  std::filesystem::path directory;
  Rotation rotation = Rotation::Hourly;
};


// Keeps the background file writer running; its end drains the queue and
// joins the thread.
class FileWriterGuard {
 public:
  explicit FileWriterGuard(std::shared_ptr<QueuedWriter> writer) : writer_(std::move(writer)) {}
  ~FileWriterGuard() {
    if (writer_) writer_->shutdown();
  }
  FileWriterGuard(const FileWriterGuard&) = delete;
  FileWriterGuard& operator=(const FileWriterGuard&) = delete;

 private:
  std::shared_ptr<QueuedWriter> writer_;
};

// Installs `logger` for the rest of the process (it is never freed).
// False, with `logger` untouched, when one is installed already.
bool install_logger(std::unique_ptr<Logger>& logger) noexcept;

// The installed logger, or null.
const Logger* installed_logger() noexcept;

// Time used for lines and file periods (the system clock unless a test set one).
std::chrono::system_clock::time_point log_clock_now() noexcept;

}  // namespace vlog
