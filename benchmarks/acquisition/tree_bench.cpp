// Walks of whole acquisition trees: the size of a wide and of a deep one,
// and a removal (remove, then remove_leftovers) of each.
//
//   acquisition_tree_bench [--benchmark_filter=...]
// Files go to $VUMI_BENCH_DIR (default: the system temp directory).
//
// The removals without inotify watches (every check before an unlink a
// climb), in a user namespace of their own:
//   unshare -Urm sh -c 'echo 0 > /proc/sys/user/max_inotify_watches &&
//       VUMI_BENCH_DIR=/dev/shm acquisition_tree_bench --benchmark_filter=BM_Remove'
// and their system calls with `strace -c -f` in front of the benchmark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmarks/acquisition/bench_root.hpp"

#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/root_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;

fs::path bench_root() { return vumi::bench::bench_root("vumi-tree-bench"); }

void write_file(int dirfd, const std::string& name, std::size_t size) {
  const int fd = ::openat(dirfd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  const std::string data(size, 'x');
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::close(fd);
}

// An acquisition `name` of `files` files of 100 bytes in 10 folders.
fs::path make_wide(const std::string& name, int files) {
  const fs::path dir = bench_root() / name;
  fs::create_directories(dir);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  write_file(fd, "metadata.yml", 80);
  for (int d = 0; d < 10; ++d) {
    const std::string sub = std::to_string(d);
    ::mkdirat(fd, sub.c_str(), 0755);
    const int subfd = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = d; i < files; i += 10) write_file(subfd, std::to_string(i), 100);
    ::close(subfd);
  }
  ::close(fd);
  return dir;
}

// An acquisition `name` holding a chain of `depth` folders, through
// descriptors (the path would pass PATH_MAX).
fs::path make_deep(const std::string& name, int depth) {
  const fs::path dir = bench_root() / name;
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  write_file(fd, "metadata.yml", 80);
  for (int i = 0; i < depth; ++i) {
    ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  return dir;
}

void remove_tree(const std::string& name) {
  RootNames names(bench_root());
  if (!names.remove(name)) std::abort();
  names.remove_leftovers();
}

// total_size of the acquisition `make` builds of state.range(0) entries.
void total_size(benchmark::State& state, fs::path (*make)(const std::string&, int), const std::string& name) {
  auto acq = *Acquisition::open(make(name, static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto size = acq.total_size();
    if (!size) state.SkipWithError("total_size failed");
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  remove_tree(name);
}

void BM_TotalSizeWide(benchmark::State& state) { total_size(state, make_wide, "wide"); }
BENCHMARK(BM_TotalSizeWide)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TotalSizeDeep(benchmark::State& state) { total_size(state, make_deep, "deep"); }
BENCHMARK(BM_TotalSizeDeep)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The rename and the sweep that deletes the files of the acquisition `make`
// builds of state.range(0) entries.
void removal(benchmark::State& state, fs::path (*make)(const std::string&, int)) {
  for (auto _ : state) {
    state.PauseTiming();
    make("removed", static_cast<int>(state.range(0)));
    state.ResumeTiming();
    remove_tree("removed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RemoveWide(benchmark::State& state) { removal(state, make_wide); }
BENCHMARK(BM_RemoveWide)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemoveDeep(benchmark::State& state) { removal(state, make_deep); }
BENCHMARK(BM_RemoveDeep)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
