// Shared helpers of the acquisition tests: file bytes and index entries;
// temporary directories and acquisition directories come from tests/support.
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

}  // namespace acquisition_test
