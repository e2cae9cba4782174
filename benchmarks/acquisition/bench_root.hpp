// The folder a benchmark program works in: a fresh one under VUMI_BENCH_DIR
// (a tmpfs keeps the disk out of the figures), else under the temporary
// directory; made at the first call, the same for the program's run.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vumi::bench {

inline std::filesystem::path bench_root(std::string_view prefix) {
  static const std::filesystem::path root = [prefix] {
    const char* env = std::getenv("VUMI_BENCH_DIR");
    const std::filesystem::path base = env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return root;
}

}  // namespace vumi::bench
