/*
 * Writes bytes to a POSIX descriptor through one buffer that can grow. Callers reserve room, fill
 * it and commit the end. The buffer is written out when a reservation does not fit, on close() and
 * on destruction. The first write error is kept in error_; it stops later writes, and the buffered
 * bytes are dropped.
 */
#include "vumiacq/src/export/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::csv {

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  // The system would take the name to end at a NUL and write another file.
  if (acquisition::has_nul(path)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  int fd;
  // open is retried while a signal interrupts it; the 0666 mode is reduced by the process umask.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return OutputFile(fd);
}

OutputFile::OutputFile(int fd) : fd_(fd), buf_(kBufferSize) {}

// The source is left with fd -1, so its destructor neither flushes nor closes.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      used_(std::exchange(other.used_, 0)),
      error_(other.error_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    used_ = std::exchange(other.used_, 0);
    error_ = other.error_;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    flush();
    ::close(fd_);
  }
}

void OutputFile::flush() noexcept {
  std::size_t done = 0;
  while (done < used_ && !error_) {
    // write may take only part of the buffer, so the loop goes on from done until everything is
    // out or an error is kept. A zero return counts as an I/O error, so the loop cannot spin.
    const ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::error_code(errno, std::generic_category());
    } else if (n == 0) {
      error_ = std::make_error_code(std::errc::io_error);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // used_ is reset even after an error, so the next reserve starts at the buffer's beginning.
  used_ = 0;
}

char* OutputFile::reserve(std::size_t n) {
  if (buf_.size() - used_ < n) {
    flush();
    // After the flush used_ is 0, so the buffer grows only when a single reservation exceeds its
    // whole size.
    if (buf_.size() < n) buf_.resize(n);
  }
  return buf_.data() + used_;
}

void OutputFile::append(std::string_view text) {
  char* p = reserve(text.size());
  std::memcpy(p, text.data(), text.size());
  commit(p + text.size());
}

std::expected<void, std::error_code> OutputFile::close() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  flush();
  // fd_ becomes -1 before the close, so a second close() returns bad_file_descriptor and the
  // destructor does nothing. A close interrupted by a signal is not reported.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && !error_ && errno != EINTR) error_ = std::error_code(errno, std::generic_category());
  if (error_) return std::unexpected(error_);
  return {};
}

}  // namespace vumiacq::csv
