/*
 * Owns file descriptors and wraps open, pread, pwrite and fstat, so that callers get whole
 * transfers and errno-based results. open retries on EINTR. pread_full and pwrite_full loop over
 * short transfers, at an offset that advances with each piece, and never move the descriptor's
 * file position.
 */
#include "vumiacq/src/acquisition/posix_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/debug_quote.hpp"

namespace vumiacq::acquisition {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The descriptor held now is closed before the other's is taken over; the self check keeps a
    // self-move from closing its own.
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileDescriptor FileDescriptor::open(const std::filesystem::path& path, int flags, unsigned mode,
                                    std::error_code& ec) noexcept {
  int fd;
  // EINTR means a signal cut the call short, so it is simply retried.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return FileDescriptor();
  }
  ec.clear();
  return FileDescriptor(fd);
}

std::optional<std::size_t> pread_full(int fd, std::span<std::uint8_t> out,
                                      std::uint64_t offset) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Zero means end of file: the count so far is returned, less than out.size().
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t pwrite_full(int fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                        bool& ok) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      return done;
    }
    // A zero-byte write would let the loop spin without progress, so it is turned into an EIO
    // failure that callers can read from errno.
    if (n == 0) {
      errno = EIO;
      ok = false;
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = true;
  return done;
}

std::optional<std::uint64_t> regular_file_size(int fd) noexcept {
  struct stat st {};
  // A directory, FIFO or device gives nullopt, as does a failing fstat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string debug_path(const std::filesystem::path& path) {
  return vumi::text::debug_quote(path.native());
}

}  // namespace vumiacq::acquisition
