// A file opened for writing (created, or truncated when it exists) behind
// one large output buffer. Writes that fail make the file `failed`; the
// caller checks that after a record and stops.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace vumiacq::csv {

class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  // Opens `path` write-only, creating or truncating it. The error is the
  // operating system's; ENOENT for a path with a NUL in it.
  static std::expected<OutputFile, std::error_code> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes without reporting; call close() to see errors

  // A pointer to at least `n` writable bytes at the end of the buffer
  // (flushing or growing it first). Follow with commit().
  char* reserve(std::size_t n);
  // Marks the bytes up to `end` (inside the last reserve) as written.
  void commit(char* end) noexcept { used_ = static_cast<std::size_t>(end - buf_.data()); }

  void append(std::string_view text);

  bool failed() const noexcept { return static_cast<bool>(error_); }
  std::error_code error() const noexcept { return error_; }

  // Writes out what is buffered and closes the file. Reports the first
  // error of any write, of the flush or of the close.
  std::expected<void, std::error_code> close();

 private:
  explicit OutputFile(int fd);
  void flush() noexcept;

  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t used_ = 0;
  std::error_code error_;
};

}  // namespace vumiacq::csv
