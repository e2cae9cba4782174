/*
 * Checks the parsers of /proc text and os-release against short inline samples, each passed
 * straight to one parse function with its fields or usage figures compared to hand-worked values.
 */
#include "system/src/proc_text.hpp"

#include <gtest/gtest.h>

namespace vumi_system {
namespace {

// The comment, the blank line and "broken line" (no '=') yield no field, so the five keys checked
// are all there are; double quotes, single quotes and no quotes give the same bare value.
TEST(OsRelease, QuotesEscapesCommentsAndPlainValues) {
  auto fields = parse_os_release(
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "PRETTY=\"say \\\"hi\\\"\"\n"
      "\n"
      "broken line\n"
      "EMPTY=\n");
  EXPECT_EQ(fields["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(fields["VERSION_ID"], "12");
  EXPECT_EQ(fields["ID"], "debian");
  EXPECT_EQ(fields["PRETTY"], "say \"hi\"");
  EXPECT_EQ(fields["EMPTY"], "");
  EXPECT_EQ(fields.size(), 5u);
}

// Only the per-CPU lines count: the aggregate "cpu " line and "intr" yield no entry, hence two
// entries each.
TEST(ProcStat, PerCpuLinesAndUsage) {
  const char* before =
      "cpu  10 0 10 100 0 0 0 0 0 0\n"
      "cpu0 5 0 5 50 0 0 0 0 0 0\n"
      "cpu1 5 0 5 50 0 0 0 0 0 0\n"
      "intr 1 2 3\n";
  const char* after =
      "cpu  110 0 10 200 0 0 0 0 0 0\n"
      "cpu0 105 0 5 50 0 0 0 0 0 0\n"
      "cpu1 5 0 5 100 50 0 0 0 0 0\n";
  auto a = parse_proc_stat(before);
  auto b = parse_proc_stat(after);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].name, "cpu0");
  // cpu0 total goes from 60 (5+5+50) to 160, a delta of 100 with no idle delta, so 100%.
  EXPECT_FLOAT_EQ(cpu_usage_percent(a[0], b[0]), 100.0f);
  // idle and iowait both count as not busy.
  EXPECT_FLOAT_EQ(cpu_usage_percent(a[1], b[1]), 0.0f);
  // No tick between the samples, or counters that went backwards.
  EXPECT_FLOAT_EQ(cpu_usage_percent(a[0], a[0]), 0.0f);
  EXPECT_FLOAT_EQ(cpu_usage_percent(b[0], a[0]), 0.0f);
}

// Blocks are split by blank lines; the second has no "cpu MHz", so its mhz is 0, and 1999.998 is
// truncated to 1999.
TEST(CpuInfo, OneEntryPerProcessorBlock) {
  auto cpus = parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineX\nmodel name\t: Brand One @ 2.0GHz\ncpu MHz\t\t: 1999.998\n\n"
      "processor\t: 1\nvendor_id\t: GenuineX\nmodel name\t: Brand One @ 2.0GHz\n\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].brand, "Brand One @ 2.0GHz");
  EXPECT_EQ(cpus[0].vendor_id, "GenuineX");
  EXPECT_EQ(cpus[0].mhz, 1999u);
  EXPECT_EQ(cpus[1].mhz, 0u);
}

// Values are kB times 1024, e.g. 1000 kB is 1,024,000 bytes; MemFree is read but not checked, and
// empty input leaves zeros.
TEST(MemInfo, KilobytesToBytes) {
  auto m = parse_meminfo("MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    600 kB\n"
                         "SwapTotal: 200 kB\nSwapFree: 50 kB\n");
  EXPECT_EQ(m.total, 1000u * 1024);
  EXPECT_EQ(m.available, 600u * 1024);
  EXPECT_EQ(m.swap_total, 200u * 1024);
  EXPECT_EQ(m.swap_free, 50u * 1024);
  EXPECT_EQ(parse_meminfo("").total, 0u);
}

// The two header lines yield no entry; received is the first number after the colon and
// transmitted the ninth.
TEST(NetDev, ReceivedAndTransmittedBytes) {
  auto n = parse_net_dev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo:  1234      10    0    0    0     0          0         0     5678      10    0    0    0     0       0          0\n"
      "  eth0: 99 1 0 0 0 0 0 0 77 1 0 0 0 0 0 0\n");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].name, "lo");
  EXPECT_EQ(n[0].received, 1234u);
  EXPECT_EQ(n[0].transmitted, 5678u);
  EXPECT_EQ(n[1].name, "eth0");
  EXPECT_EQ(n[1].transmitted, 77u);
}

// Field k gets the value k*10, so starttime (22) is 220 and rss (24) is 240; the expected name
// runs to the last ')' in the line.
TEST(ProcessStat, NameWithBlanksAndParenthesesAndFields) {
  // Fields after the name: state (3) ... starttime (22), vsize (23), rss (24).
  std::string rest = " S";
  for (int field = 4; field <= 30; ++field) rest += " " + std::to_string(field * 10);
  auto stat = parse_process_stat("42 (my (odd) name)" + rest);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "my (odd) name");
  EXPECT_EQ(stat->start_ticks, 220u);
  EXPECT_EQ(stat->rss_pages, 240u);
  // A line that stops before the needed fields, and an empty one, give no result.
  EXPECT_FALSE(parse_process_stat("42 (short) S 1 2"));
  EXPECT_FALSE(parse_process_stat(""));
}

TEST(ProcIo, StorageCounters) {
  auto io = parse_proc_io("rchar: 1\nwchar: 2\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
  EXPECT_EQ(io.read_bytes, 4096u);
  EXPECT_EQ(io.write_bytes, 8192u);
}

// proc and tmpfs are dropped, as is the second mount of /dev/sda1; "\040" is the octal escape for
// a space.
TEST(Mounts, BlockDevicesOnceEachWithEscapesUndone) {
  auto mounts = parse_mounts(
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n"
      "/dev/sda1 /bind ext4 rw 0 0\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].device, "/dev/sda1");
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].mount_point, "/media/my disk");
}

}  // namespace
}  // namespace vumi_system
