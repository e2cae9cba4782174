// The system report: a snapshot of the machine and of this process.
//
// Linux sources: /etc/os-release and uname (names and versions), /proc/stat
// and /proc/cpuinfo (CPUs), /proc/meminfo (memory, swap), /proc/self/mounts
// with statvfs (disks), /proc/net/dev (interfaces), /proc/self/{stat,io} and
// the process CPU clock (own process), CLOCK_BOOTTIME (up time).
//
// CPU figures are the usage between two samples taken 200 ms apart, so
// collect_system_info blocks its thread for at least that long: run it on a
// blocking thread. Texts are as the system gives them (not necessarily
// UTF-8; the HTTP layer's JSON writer replaces invalid sequences). No state is kept between calls except the four
// operating-system texts, worked out once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/src/proc_text.hpp"

namespace vumi_system {

inline constexpr std::chrono::milliseconds kCpuSampleWindow{200};

struct DiskInfo {
  std::string name;  // the device, invalid UTF-8 replaced by U+FFFD
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
};

struct CpuInfo {
  std::string name;  // "cpu0", ...
  std::string brand;
  std::string vendor_id;
  float usage = 0;  // percent busy in the sampling window
  std::uint64_t frequency = 0;  // MHz
};

struct NetworkInfo {
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
};

struct ProcessInfo {
  std::string name;
  std::uint64_t memory = 0;  // resident, bytes
  // Percent of the whole machine in the sampling window (100 = every CPU busy).
  float cpu_usage = 0;
  std::uint64_t disk_bytes_written = 0;
  std::uint64_t disk_bytes_read = 0;
  std::uint64_t run_time = 0;  // seconds
};

struct SystemInfo {
  std::optional<std::string> name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;
  std::optional<std::string> host_name;
  std::vector<DiskInfo> disks;
  std::vector<CpuInfo> cpus;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;  // total minus available
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
  std::vector<std::pair<std::string, NetworkInfo>> networks;  // by interface name
  ProcessInfo process;
  std::uint64_t up_time = 0;  // seconds since boot
};

// The start of the CPU window: the CPUs' and this process's counters.
struct CpuSample {
  std::vector<CpuTicks> cpus;
  double process_cpu_seconds = 0;
  double wall_seconds = 0;
};

// Builds the report; blocks for kCpuSampleWindow. A source that cannot be
// read leaves its figures empty or zero; one that cannot be opened for want
// of descriptors or memory throws std::system_error (here and in the two
// steps below).
SystemInfo collect_system_info();

// The same in two steps, for callers that wait out the window without
// holding a thread: take the sample, and kCpuSampleWindow later build the
// report whose CPU figures cover the time since the sample. Neither blocks
// beyond reading the system's files.
CpuSample take_cpu_sample();
SystemInfo collect_system_info(const CpuSample& first);

// Compact JSON, members in declaration order, absent texts as null, the two
// floats in the shortest form that reads back to the same float.
nlohmann::ordered_json to_json(const SystemInfo& info);

}  // namespace vumi_system
