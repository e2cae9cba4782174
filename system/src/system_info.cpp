/*
 * Builds the system report from /proc, /etc/os-release, uname, statvfs and the POSIX clocks, and
 * turns it into ordered JSON. take_cpu_sample records the per-CPU ticks and the process and
 * monotonic clocks; collect_system_info takes a second sample, derives CPU usage from the
 * difference and then reads every other source once. Sources that cannot be read give empty or
 * zero figures, except that read_file throws when an open fails for want of descriptors or memory.
 * The operating-system texts are read once per process and kept behind g_os_texts, while
 * everything else is read afresh on each call. The to_json overloads fix the field names and their
 * order.
 */
#include "system/src/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "system/src/proc_text.hpp"
#include "text/utf8.hpp"

namespace vumi_system {
namespace {

// The whole file; empty when it cannot be read. A process short of
// descriptors or memory has read nothing of a file that is there: that
// throws std::system_error, so the report fails rather than show zeros.
std::string read_file(const char* path) {
  std::ifstream in;
  // errno is cleared so that the value read after a failed open comes from this open and not from
  // an earlier call.
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOMEM) throw std::system_error(err, std::generic_category(), path);
    // Any other failure, such as a missing file, gives an empty string, which the parsers read as
    // no data.
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds_of(clockid_t clock) {
  timespec ts{};
  // A failed clock read gives 0, which makes the differences and the up time computed from it
  // non-positive or zero, so the figures that depend on it stay 0. Example: tv_sec 3 and tv_nsec
  // 500000000 give 3.5.
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct OsTexts {
  std::optional<std::string> name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;
  std::optional<std::string> host_name;
};

// An empty string from the system is reported as absent, so the JSON shows null rather than "".
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

OsTexts read_os_texts() {
  OsTexts t;
  std::string release = read_file("/etc/os-release");
  // The second file is tried only when the first is missing, unreadable or empty.
  if (release.empty()) release = read_file("/usr/lib/os-release");
  auto fields = parse_os_release(release);
  if (auto it = fields.find("NAME"); it != fields.end()) t.name = non_empty(it->second);
  if (auto it = fields.find("VERSION_ID"); it != fields.end()) t.os_version = non_empty(it->second);
  utsname uts{};
  // If uname fails, the kernel version and host name stay absent.
  if (uname(&uts) == 0) {
    t.kernel_version = non_empty(uts.release);
    t.host_name = non_empty(uts.nodename);
  }
  return t;
}

// Read once, by whoever comes first, without a lock or a guarded static
// (either can be caught halfway by a fork, and its child would wait for a
// thread it does not have). Kept for the rest of the process.
std::atomic<const OsTexts*> g_os_texts{nullptr};

const OsTexts& os_texts() {
  // Once the texts have been published they are returned without reading anything.
  if (const OsTexts* texts = g_os_texts.load(std::memory_order_acquire)) return *texts;
  auto read = std::make_unique<const OsTexts>(read_os_texts());
  const OsTexts* expected = nullptr;
  // Several threads may read the texts at the same moment; only the first to swap in its pointer
  // keeps it. A thread that loses the swap gets the winner's pointer in `expected`, and its own
  // copy is freed when `read` goes out of scope.
  if (g_os_texts.compare_exchange_strong(expected, read.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    // Released and never freed: the texts live for the rest of the process.
    return *read.release();
  }
  return *expected;
}

std::vector<DiskInfo> collect_disks() {
  std::vector<DiskInfo> disks;
  for (const Mount& mount : parse_mounts(read_file("/proc/self/mounts"))) {
    struct statvfs fs {};
    // A mount point that cannot be queried is skipped rather than reported with zero sizes.
    if (statvfs(mount.mount_point.c_str(), &fs) != 0) continue;
    // Sizes are block counts times the fragment size, and available space uses f_bavail, the
    // blocks open to unprivileged users. Example: 1000 blocks of 4096 bytes give 4096000.
    disks.push_back({vumi::text::make_valid_utf8(mount.device), static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                     static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize});
  }
  return disks;
}

ProcessInfo collect_process(const CpuSample& first, const CpuSample& second, std::size_t cpu_count) {
  ProcessInfo p;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (auto stat = parse_process_stat(read_file("/proc/self/stat"))) {
    p.name = stat->comm;
    // If sysconf cannot tell the page size, 4096-byte pages are assumed.
    p.memory = stat->rss_pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
    if (ticks_per_second > 0) {
      // The start time in ticks after boot, divided by the tick rate, gives seconds. Example:
      // 50000 ticks at 100 Hz is 500 s, and with 1500.7 s since boot run_time becomes 1000.
      const double started = static_cast<double>(stat->start_ticks) / static_cast<double>(ticks_per_second);
      const double up = seconds_of(CLOCK_BOOTTIME);
      // Truncated to whole seconds; a start time that is not before the current boot time leaves
      // run_time at 0.
      if (up > started) p.run_time = static_cast<std::uint64_t>(up - started);
    }
  }
  const IoCounters io = parse_proc_io(read_file("/proc/self/io"));
  p.disk_bytes_read = io.read_bytes;
  p.disk_bytes_written = io.write_bytes;
  const double wall = second.wall_seconds - first.wall_seconds;
  const double cpu = second.process_cpu_seconds - first.process_cpu_seconds;
  // Example: 0.4 s of process CPU time in 0.2 s of wall time on 4 CPUs gives 100 × 0.4 / 0.2 / 4 =
  // 50 percent of the whole machine.
  if (wall > 0 && cpu > 0 && cpu_count > 0) {
    p.cpu_usage = static_cast<float>(100.0 * cpu / wall / static_cast<double>(cpu_count));
  }
  return p;
}

// A float as the double whose shortest decimal form is the float's own, so
// the JSON writer prints 0.1 rather than 0.10000000149011612.
double shortest(float value) {
  char buffer[32];
  // to_chars without a precision writes the shortest text that reads back as the same float, for
  // instance "0.1".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If the float cannot be written out, it is simply widened.
  if (ec != std::errc{}) return value;
  double out = value;
  // Read back as a double, "0.1" gives the double nearest 0.1 rather than the float's exact value
  // widened.
  std::from_chars(buffer, end, out);
  return out;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

CpuSample take_cpu_sample() {
  CpuSample s;
  s.cpus = parse_proc_stat(read_file("/proc/stat"));
  s.process_cpu_seconds = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  s.wall_seconds = seconds_of(CLOCK_MONOTONIC);
  return s;
}

SystemInfo collect_system_info() {
  const CpuSample first = take_cpu_sample();
  // The calling thread sleeps through the whole window.
  std::this_thread::sleep_for(kCpuSampleWindow);
  return collect_system_info(first);
}

SystemInfo collect_system_info(const CpuSample& first) {
  SystemInfo info;
  const CpuSample second = take_cpu_sample();

  for (const CpuTicks& after : second.cpus) {
    CpuInfo cpu{after.name};
    // CPUs are matched by name, so a CPU that is absent from the first sample keeps usage 0.
    for (const CpuTicks& before : first.cpus) {
      if (before.name == after.name) cpu.usage = cpu_usage_percent(before, after);
    }
    info.cpus.push_back(std::move(cpu));
  }
  // cpuinfo blocks are in processor order, as are the cpuN lines of a
  // machine with every CPU online.
  const auto descriptions = parse_cpuinfo(read_file("/proc/cpuinfo"));
  // Matched by position over the shorter of the two lists; entries beyond it on either side are
  // left without a partner.
  for (std::size_t i = 0; i < info.cpus.size() && i < descriptions.size(); ++i) {
    info.cpus[i].brand = descriptions[i].brand;
    info.cpus[i].vendor_id = descriptions[i].vendor_id;
    info.cpus[i].frequency = descriptions[i].mhz;
  }
  // The CPU count is the number of cpuN lines in the second sample, and it scales the process
  // usage to the whole machine.
  info.process = collect_process(first, second, info.cpus.size());

  info.disks = collect_disks();
  for (auto& counters : parse_net_dev(read_file("/proc/net/dev"))) {
    info.networks.emplace_back(counters.name, NetworkInfo{counters.received, counters.transmitted});
  }
  const MemoryFigures memory = parse_meminfo(read_file("/proc/meminfo"));
  info.total_memory = memory.total;
  // Available memory above total would wrap the unsigned difference, so used memory is clamped to
  // 0; swap is handled the same way below.
  info.used_memory = memory.total > memory.available ? memory.total - memory.available : 0;
  info.total_swap = memory.swap_total;
  info.used_swap = memory.swap_total > memory.swap_free ? memory.swap_total - memory.swap_free : 0;

  const OsTexts& texts = os_texts();
  info.name = texts.name;
  info.kernel_version = texts.kernel_version;
  info.os_version = texts.os_version;
  info.host_name = texts.host_name;
  // Whole seconds since boot; CLOCK_BOOTTIME also counts time spent suspended.
  info.up_time = static_cast<std::uint64_t>(seconds_of(CLOCK_BOOTTIME));
  return info;
}

// The JSON forms of the report's records, found by the JSON library for
// the lists and the map below.
void to_json(nlohmann::ordered_json& out, const DiskInfo& disk) {
  out["name"] = disk.name;
  out["total_space"] = disk.total_space;
  out["available_space"] = disk.available_space;
}

void to_json(nlohmann::ordered_json& out, const CpuInfo& cpu) {
  out["name"] = cpu.name;
  out["brand"] = cpu.brand;
  out["vendor_id"] = cpu.vendor_id;
  // Passed through shortest so that, for example, 0.1f prints as 0.1.
  out["usage"] = shortest(cpu.usage);
  out["frequency"] = cpu.frequency;
}

void to_json(nlohmann::ordered_json& out, const NetworkInfo& network) {
  out["total_received"] = network.total_received;
  out["total_transmitted"] = network.total_transmitted;
}

void to_json(nlohmann::ordered_json& out, const ProcessInfo& process) {
  out["name"] = process.name;
  out["memory"] = process.memory;
  out["cpu_usage"] = shortest(process.cpu_usage);
  out["disk_bytes_written"] = process.disk_bytes_written;
  out["disk_bytes_read"] = process.disk_bytes_read;
  out["run_time"] = process.run_time;
}

nlohmann::ordered_json to_json(const SystemInfo& info) {
  nlohmann::ordered_json out;
  // Absent texts appear as null, so the keys are always present.
  out["name"] = optional_text(info.name);
  out["kernel_version"] = optional_text(info.kernel_version);
  out["os_version"] = optional_text(info.os_version);
  out["host_name"] = optional_text(info.host_name);
  // The lists are converted through the to_json overloads above, which the JSON library finds by
  // argument lookup.
  out["disks"] = info.disks;
  out["cpus"] = info.cpus;
  out["total_memory"] = info.total_memory;
  out["used_memory"] = info.used_memory;
  out["total_swap"] = info.total_swap;
  out["used_swap"] = info.used_swap;
  // By interface name, in report order.
  nlohmann::ordered_json networks = nlohmann::ordered_json::object();
  // A name that occurs twice keeps its later counters, at the position where it first appeared.
  for (const auto& [name, counters] : info.networks) networks[name] = counters;
  out["networks"] = std::move(networks);
  out["process"] = info.process;
  out["up_time"] = info.up_time;
  return out;
}

}  // namespace vumi_system
