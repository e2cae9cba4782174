#include "system/src/system_info.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/file_limit.hpp"

namespace vumi_system {
namespace {

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(SystemReport, EveryMemberInOrder) {
  const auto json = to_json(collect_system_info());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kernel_version", "os_version", "host_name", "disks", "cpus",
                                            "total_memory", "used_memory", "total_swap", "used_swap", "networks",
                                            "process", "up_time"}));
  ASSERT_FALSE(json["cpus"].empty());
  EXPECT_EQ(json["cpus"].size(), std::thread::hardware_concurrency());
  for (const auto& cpu : json["cpus"]) {
    EXPECT_GE(cpu["usage"].get<double>(), 0.0);
    EXPECT_LE(cpu["usage"].get<double>(), 100.0);
  }
  EXPECT_GT(json["total_memory"].get<std::uint64_t>(), 0u);
  EXPECT_LE(json["used_memory"].get<std::uint64_t>(), json["total_memory"].get<std::uint64_t>());
  EXPECT_TRUE(json["networks"].contains("lo"));
  EXPECT_FALSE(json["process"]["name"].get<std::string>().empty());
  EXPECT_GT(json["process"]["memory"].get<std::uint64_t>(), 0u);
  EXPECT_GT(json["up_time"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(json["kernel_version"].is_string());
}

// Without a descriptor the report cannot read /proc: it fails, rather than
// show zeros and empty lists, and is whole again once descriptors are free.
TEST(SystemReport, FailsWithoutDescriptorsAndIsWholeOnceTheyAreFree) {
  vumi::testing::TakenDescriptors taken;
  ASSERT_TRUE(taken.ok());
  EXPECT_THROW(take_cpu_sample(), std::system_error);
  const CpuSample first;
  EXPECT_THROW(collect_system_info(first), std::system_error);
  taken.release();
  const SystemInfo info = collect_system_info(take_cpu_sample());
  EXPECT_FALSE(info.cpus.empty());
  EXPECT_GT(info.total_memory, 0u);
  EXPECT_FALSE(info.process.name.empty());
}

TEST(SystemReport, TakesTheSamplingWindow) {
  const auto start = std::chrono::steady_clock::now();
  collect_system_info();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kCpuSampleWindow);
}

TEST(SystemReport, ProcessUsageOfOneBusyThreadIsOneCpuOfTheMachine) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile std::uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) n = n + 1;
  });
  // The machine may be shared: what the process really got in the window is
  // the yardstick, not a whole CPU. The window ends at a sample taken within
  // the collection, so its figures lie between the process's figures just
  // before and just after it.
  const CpuSample first = take_cpu_sample();
  std::this_thread::sleep_for(kCpuSampleWindow);  // the window itself
  const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = seconds(CLOCK_MONOTONIC);
  const SystemInfo info = collect_system_info(first);
  const double cpu1 = seconds(CLOCK_PROCESS_CPUTIME_ID), wall1 = seconds(CLOCK_MONOTONIC);
  stop = true;
  busy.join();
  const double per_cpu = 100.0 / static_cast<double>(info.cpus.size());
  const double least = per_cpu * (cpu0 - first.process_cpu_seconds) / (wall1 - first.wall_seconds);
  const double most = per_cpu * (cpu1 - first.process_cpu_seconds) / (wall0 - first.wall_seconds);
  ASSERT_GT(least, 0.0);
  EXPECT_GE(info.process.cpu_usage, 0.999 * least);
  EXPECT_LE(info.process.cpu_usage, 1.001 * most);
}

TEST(SystemReport, FloatsInShortestForm) {
  SystemInfo info;
  info.cpus.push_back({"cpu0", "", "", 0.1f, 0});
  info.process.cpu_usage = 12.5f;
  const auto text = to_json(info).dump();
  EXPECT_NE(text.find("\"usage\":0.1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cpu_usage\":12.5,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"networks\":{}"), std::string::npos) << text;
}

}  // namespace
}  // namespace vumi_system
