// Temporary acquisition roots and their files, for the worker, link and
// data-road tests. Running coroutines and waiting on conditions:
// run_helpers.hpp.
#pragma once

#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vumi::testing {

namespace fs = std::filesystem;

// An acquisition directory at `dir` with a small metadata.yml.
inline fs::path make_acquisition_dir(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "metadata.yml") << "params:\n  model: test\n  channels: 1\n  windows: 1\n"
                                         "  samples: 1\nregisters: {}\n";
  return dir;
}

// A temporary directory used as an acquisition root.
class TempRoot : public TempDir {
 public:
  // An acquisition directory `name` in the root.
  fs::path make_acquisition(const std::string& name) const { return make_acquisition_dir(path() / name); }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vumi::testing
