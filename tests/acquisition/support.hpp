// Shared helpers of the store tests: temporary directories and file bytes.
#pragma once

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

#include "vumiacq/src/acquisition/error.hpp"

namespace vumiacq::acquisition {
// Readable failure output in gtest.
inline void PrintTo(const AcquisitionError& e, std::ostream* os) { *os << e.debug_text(); }
}  // namespace vumiacq::acquisition

namespace store_test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vumi-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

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

// An acquisition directory with a minimal metadata.yml.
inline fs::path make_acquisition_dir(const fs::path& p) {
  fs::create_directory(p);
  write_file(p / "metadata.yml",
             "params:\n  model: test\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n");
  return p;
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

}  // namespace store_test
