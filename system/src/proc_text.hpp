// Readers of the Linux text files the system report is made from. Each takes
// the file's content and never fails: what it cannot read it leaves out (or
// at zero), so a report is always built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumi_system {

// /etc/os-release: KEY=value lines, values optionally quoted ("..." or '...')
// with backslash escapes inside double quotes. Comments and blank lines are
// skipped.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// One "cpuN" line of /proc/stat as two tick counts.
struct CpuTicks {
  std::string name;     // "cpu0"
  std::uint64_t busy = 0;   // user nice system irq softirq steal
  std::uint64_t total = 0;  // busy + idle + iowait
};
// The per-CPU lines of /proc/stat, in file order (the "cpu" total line left out).
std::vector<CpuTicks> parse_proc_stat(std::string_view text);
// Percent busy between two samples of one CPU; 0 when no tick passed.
float cpu_usage_percent(const CpuTicks& before, const CpuTicks& after) noexcept;

// One "processor" block of /proc/cpuinfo.
struct CpuDescription {
  std::string brand;      // "model name"
  std::string vendor_id;  // "vendor_id"
  std::uint64_t mhz = 0;  // "cpu MHz", truncated
};
std::vector<CpuDescription> parse_cpuinfo(std::string_view text);

// /proc/meminfo in bytes (its "kB" values times 1024); absent keys are 0.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};
MemoryFigures parse_meminfo(std::string_view text);

// /proc/net/dev: interface name -> received and transmitted bytes, in file order.
struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

// /proc/<pid>/io: read_bytes and write_bytes (the storage layer's counts).
struct IoCounters {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};
IoCounters parse_proc_io(std::string_view text);

// /proc/<pid>/stat: the command name (between the first "(" and the last ")")
// and the start time in clock ticks after boot (field 22).
struct ProcessStat {
  std::string comm;
  std::uint64_t start_ticks = 0;
  std::uint64_t rss_pages = 0;  // field 24
};
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// /proc/self/mounts: (device, mount point) of mounts whose device is a block
// device path ("/dev/..."), the first mount of each device only, in file
// order. Mount points have their octal escapes ("\040") undone.
struct Mount {
  std::string device;
  std::string mount_point;
};
std::vector<Mount> parse_mounts(std::string_view text);

}  // namespace vumi_system
