// Shared helpers of the acquisition tests: file bytes and index entries;
// temporary directories and acquisition directories come from tests/support.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/data_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "vumiacq/src/acquisition/error.hpp"

namespace vumiacq::acquisition {
// Readable failure output in gtest.
inline void PrintTo(const AcquisitionError& e, std::ostream* os) { *os << e.debug_text(); }
}  // namespace vumiacq::acquisition

namespace acquisition_test {

namespace fs = std::filesystem;

using vumi::testing::make_acquisition_dir;
using vumi::testing::TempDir;

inline std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Descriptors of this process open on files below `dir`.
inline int open_files_below(const fs::path& dir) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

// Little-endian index entries, as the .idx file holds them.
inline std::vector<std::uint8_t> index_entries(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  std::vector<std::uint8_t> out;
  for (auto [offset, length] : entries) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  return out;
}

// Builds `depth` nested directories "d" below `dir`, a file "f" holding
// `content` every 100 levels, through descriptors (the path would pass
// PATH_MAX). The bytes of all the files.
inline std::uint64_t make_deep_tree(const fs::path& dir, int depth, std::string_view content = {}) {
  std::uint64_t bytes = 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    EXPECT_EQ(::mkdirat(fd, "d", 0755), 0);
    if (i % 100 == 0) {
      const int file = ::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      EXPECT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(file);
      bytes += content.size();
    }
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  EXPECT_GE(fd, 0);
  ::close(fd);
  return bytes;
}

}  // namespace acquisition_test
