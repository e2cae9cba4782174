// Small POSIX file helpers of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vumiacq::acquisition {

// Owns a file descriptor; closes it on destruction. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

  // open(2) with O_CLOEXEC and O_NONBLOCK added (a FIFO planted where a
  // store file belongs must not hang the caller; regular files ignore
  // O_NONBLOCK); errno-based error code on failure.
  static FileDescriptor open(const std::filesystem::path& path, int flags, unsigned mode,
                             std::error_code& ec) noexcept;

 private:
  int fd_ = -1;
};

// A failure for want of descriptors or memory: the process is short of
// them for now, which says nothing of the file.
inline bool lacks_resources(const std::error_code& ec) noexcept {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::not_enough_memory;
}

// Reads up to out.size() bytes at `offset`, retrying short reads and EINTR
// until EOF. Returns the number of bytes read (less than out.size() only at
// EOF), or nullopt on error (errno set).
std::optional<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset) noexcept;

// Writes all of `data` at `offset`. Returns the bytes written before an error
// (== data.size() on success); `ok` tells which.
std::size_t pwrite_full(int fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                        bool& ok) noexcept;

// Size of a regular file behind `fd`; nullopt when fstat fails or it is not a
// regular file.
std::optional<std::uint64_t> regular_file_size(int fd) noexcept;

// Little-endian u32 helpers.
inline void put_u32le(std::uint8_t* out, std::uint32_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t get_u32le(const std::uint8_t* in) noexcept {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// A path in debug form: its text quoted like debug_quote (text/debug_quote.hpp).
std::string debug_path(const std::filesystem::path& path);

// True when the path holds a NUL byte: the system calls would silently act
// on the shorter path before it.
inline bool has_nul(const std::filesystem::path& path) noexcept {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace vumiacq::acquisition
