// Helpers of the data-worker tests: a runtime to run coroutines on, bounded
// waits on conditions, and temporary acquisition roots.
#pragma once

#include "src/runtime/runtime.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace datawork_test {

namespace fs = std::filesystem;

// Runs `coroutine` on the runtime and waits for its result.
template <class Awaitable>
auto run(zederid_or::Runtime& rt, Awaitable coroutine) {
  return boost::asio::co_spawn(rt.executor(), std::move(coroutine), boost::asio::use_future).get();
}

// Re-checks `condition` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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
