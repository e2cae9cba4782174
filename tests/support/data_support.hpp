// Helpers of the data-worker tests: temporary acquisition roots and their
// files. Running coroutines and waiting on conditions: run_helpers.hpp.
#pragma once

#include "vumiacq/src/acquisition/acquisition.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace datawork_test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with the object.
class TempRoot {
 public:
  TempRoot() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("datawork-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // An acquisition directory `name` with a small metadata.yml.
  fs::path make_acquisition(const std::string& name) const {
    fs::path dir = path_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "metadata.yml") << "params:\n  model: test\n  channels: 1\n  windows: 1\n"
                                           "  samples: 1\nregisters: {}\n";
    return dir;
  }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace datawork_test
