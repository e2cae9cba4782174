// The process-wide logger as init_default_logging installs it: the log
// folder and file names, the filter read from _LOG_LEVEL, the two line
// layouts, a second installation and the hourly roll-over. One logger is
// installed per process; the cases do not depend on each other's order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <system_error>

#include "logging/src/lib.hpp"
#include "logging/src/log.hpp"
#include "logging/src/testing.hpp"
#include "tests/logging/support.hpp"

namespace {

using namespace std::chrono;
using logtest::line_with;
using logtest::read_file;
using vlog::Level;

// Converts a UTC calendar time to microseconds since the Unix epoch through sys_days. No time zone
// is involved, so the value is unaffected by TZ.
constexpr std::int64_t micros_at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return duration_cast<microseconds>(
             (sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}).time_since_epoch())
      .count();
}

// Lines are stamped by this clock, so file names are known in advance.
std::atomic<std::int64_t> g_now{micros_at(2031, 5, 6, 13, 59, 59) + 500'000};
// This is installed as the logger's clock. Tests move g_now to choose the hour that stamps each
// line and names each file.
system_clock::time_point fake_now() noexcept { return system_clock::time_point(microseconds(g_now.load())); }

// root is a temporary folder. logs is where init_default_logging is expected to put its files when
// XDG_DATA_HOME points at root/xdg. first keeps the result of the single installation for later
// checks.
struct Installed {
  logtest::TempDir root;
  std::filesystem::path logs = root.path() / "xdg" / "Vumitek" / "logs";
  std::expected<void, vlog::LoggingError> first;
};

Installed* g_installed = nullptr;

class InstallEnvironment : public ::testing::Environment {
 public:
  // Everything the installation reads is set before it runs: the folders, the time zone, the
  // filter variable and the clock. The file opened at installation therefore already carries the
  // fake hour 13.
  void SetUp() override {
    g_installed = new Installed;
    ::setenv("XDG_DATA_HOME", (g_installed->root.path() / "xdg").c_str(), 1);
    ::setenv("HOME", (g_installed->root.path() / "home").c_str(), 1);
    ::setenv("TZ", "America/St_Johns", 1);  // UTC-3:30: a local hour would differ
    ::tzset();
    ::setenv("_LOG_LEVEL", "zederid_or=trace", 1);
    vlog::testing::set_clock(&fake_now);
    g_installed->first = vlog::init_default_logging();
  }
  // The logger stays installed to the end of the process, so its folder is
  // removed here rather than by its owner, which is never destroyed.
  void TearDown() override {
    // Queued lines are written out before the folder is removed, so the writer does not write into
    // a deleted folder.
    vlog::testing::flush_files();
    std::error_code ec;
    std::filesystem::remove_all(g_installed->root.path(), ec);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new InstallEnvironment);

// Everything the log folder holds, by file name, once queued lines are written.
std::map<std::string, std::string> log_files(const std::filesystem::path& dir) {
  // flush_files waits until the queued lines reach disk. Without it, lines logged just before
  // could be missing from what is read.
  EXPECT_TRUE(vlog::testing::flush_files());
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// The map is sorted by file name, so the text is joined in name order, which is hour order for one
// process.
std::string all_file_text(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& [name, content] : log_files(dir)) text += content;
  return text;
}

// Runs `fn` with the process's standard output sent to a file; returns it.
template <typename Fn>
std::string stdout_of(Fn fn) {
  logtest::TempDir tmp;
  auto path = tmp.path() / "stdout";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Flushes the C stream first, so output buffered before the redirect does not land in the
  // captured file.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  return read_file(path);
}

// The process id and a counter make every marker unique, so a search never matches a line from
// another case or another run.
std::string unique_marker(const char* what) {
  static std::atomic<int> n{0};
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

TEST(InstalledLogger, FirstInstallationSucceeds) {
  EXPECT_TRUE(g_installed->first.has_value());
}

// The hour-13 file exists from installation alone, because the clock read 13:59:59.5 then. Every
// file name must match the process-and-UTC-hour pattern and carry this process's id.
TEST(InstalledLogger, FilesAreNamedByProcessAndUtcHourUnderVumitekLogs) {
  const std::string prefix = "proc " + std::to_string(::getpid()) + ".";
  // Opened at installation, at 13:59:59.5 UTC.
  EXPECT_TRUE(std::filesystem::is_regular_file(g_installed->logs / (prefix + "2031-05-06-13")));

  auto marker = unique_marker("named");
  vlog::info("zederid_or::web_api", marker);
  bool found = false;
  const std::regex name(R"(proc \d+\.\d{4}-\d{2}-\d{2}-\d{2})");
  for (const auto& [file, content] : log_files(g_installed->logs)) {
    EXPECT_TRUE(std::regex_match(file, name)) << file;
    EXPECT_TRUE(file.starts_with(prefix)) << file;
    if (content.find(marker) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

// SetUp set the variable to trace, but installation rewrote it to debug, and that rewritten filter
// is what applies. Targets outside zederid_or are not written at any level, not even Error.
TEST(InstalledLogger, FilterComesFromLogLevelWrittenAtInstallation) {
  EXPECT_STREQ(std::getenv("_LOG_LEVEL"), "zederid_or=debug");

  struct Case {
    Level level;
    const char* target;
    bool written;
  };
  const Case cases[] = {
      {Level::Debug, "zederid_or::workers::packager", true},
      {Level::Error, "zederid_or", true},
      {Level::Trace, "zederid_or::workers", false},
      {Level::Info, "vumiacq::acquisition", false},
      {Level::Error, "vumiacq::acquisition::chunk", false},
      {Level::Error, "mdns_sd::service_daemon", false},
  };
  std::vector<std::string> markers;
  auto out = stdout_of([&] {
    for (const auto& c : cases) {
      markers.push_back(unique_marker("filter"));
      EXPECT_EQ(vlog::enabled(c.level, c.target), c.written) << c.target;
      // Every line is emitted whatever enabled says. The checks below then prove that disabled
      // lines reach neither standard output nor the file.
      vlog::emit(c.level, c.target, vlog::Span{}, markers.back());
    }
  });
  auto files = all_file_text(g_installed->logs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    bool in_stdout = out.find(markers[i]) != std::string::npos;
    bool in_file = files.find(markers[i]) != std::string::npos;
    EXPECT_EQ(in_stdout, cases[i].written) << cases[i].target;
    EXPECT_EQ(in_file, cases[i].written) << cases[i].target;
  }
}

// Console lines carry a UTC timestamp, the level, a thread id, the spans, and the source file and
// line, but no target and no color escapes. File lines carry the spans and the target, with no
// thread id and no location. The hidden span's target does not pass the filter, so it is left out
// of the span chain.
TEST(InstalledLogger, TargetInFileLinesLocationOnStdout) {
  auto marker = unique_marker("layout");
  vlog::Span handler(vlog::Span{}, "zederid_or::web_api::connection", "connect_serial", {{"params", "S { port: 1 }"}});
  vlog::Span device(handler, "zederid_or::connection", "new", {{"port", "/dev/ttyUSB0"}});
  vlog::Span hidden(device, "vumiacq::acquisition", "create");  // filtered out: not shown
  int line_no = 0;
  auto out = stdout_of([&] {
    // The emit call must stay on the line right after this one, because the expected location is
    // derived from __LINE__.
    line_no = __LINE__ + 1;
    vlog::emit(Level::Error, "zederid_or::connection", hidden, marker, {{"error", "failed to connect"}});
  });

  auto console = line_with(out, marker);
  ASSERT_TRUE(console.has_value()) << out;
  const std::string spans = "connect_serial{params=S { port: 1 }}:new{port=/dev/ttyUSB0}: ";
  EXPECT_TRUE(std::regex_match(
      *console, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR ThreadId\(\d+\) .*)")))
      << *console;
  EXPECT_NE(console->find(" ERROR ThreadId("), std::string::npos);
  EXPECT_NE(console->find(spans + "tests/logging/logging_install_test.cpp:" + std::to_string(line_no) + ": " +
                          marker + " error=failed to connect"),
            std::string::npos)
      << *console;
  EXPECT_EQ(console->find("zederid_or::connection"), std::string::npos);
  EXPECT_EQ(console->find("\x1b["), std::string::npos);

  auto file = line_with(all_file_text(g_installed->logs), marker);
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find(" ERROR " + spans + "zederid_or::connection: " + marker + " error=failed to connect"),
            std::string::npos)
      << *file;
  EXPECT_EQ(file->find("ThreadId"), std::string::npos);
  EXPECT_EQ(file->find(".cpp"), std::string::npos);
}

// A second init_logging fails with SetGlobalDefault, yet it still rewrites _LOG_LEVEL (to info,
// since debug is false) and creates a file in its own folder. That file stays empty, and lines
// keep going to the first installation's files.
TEST(InstalledLogger, SecondInstallationFailsAndLinesStayInFirstFiles) {
  logtest::TempDir other;
  auto other_logs = other.path() / "deep" / "logs";
  vlog::LoggingConfig config{.guard = nullptr, .directory = other_logs, .daily = false, .debug = false};
  auto second = vlog::init_logging(std::move(config));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, vlog::LoggingErrorKind::SetGlobalDefault);
  EXPECT_EQ(vlog::display_text(second.error()), "failed to set global default subscriber");
  // The later call still writes the variable and opens its own file.
  EXPECT_STREQ(std::getenv("_LOG_LEVEL"), "zederid_or=info");
  EXPECT_FALSE(std::filesystem::is_empty(other_logs));

  // init_default_logging also writes the variable back to debug before it fails the same way. That
  // leaves the variable as the other cases expect to find it.
  auto again = vlog::init_default_logging();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, vlog::LoggingErrorKind::SetGlobalDefault);
  EXPECT_STREQ(std::getenv("_LOG_LEVEL"), "zederid_or=debug");

  // The first filter (debug) and files stay in place.
  auto marker = unique_marker("second");
  vlog::debug("zederid_or::bindings", marker);
  EXPECT_NE(all_file_text(g_installed->logs).find(marker), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(other_logs)) {
    EXPECT_EQ(read_file(entry.path()), "");
  }
}

// A regular file stands where a folder must be created, so the installation fails with
// CreateDirectory and an OS error. The test expects the variable to still read debug afterwards.
TEST(InstalledLogger, UncreatableFolderIsCreateDirectory) {
  logtest::TempDir other;
  {
    // The inner braces close the ofstream, so the file is complete before the installation runs.
    std::ofstream(other.path() / "file") << "x";
  }
  auto result = vlog::init_logging({.guard = nullptr, .directory = other.path() / "file" / "logs"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, vlog::LoggingErrorKind::CreateDirectory);
  EXPECT_TRUE(result.error().os_error);
  EXPECT_STREQ(std::getenv("_LOG_LEVEL"), "zederid_or=debug");
}

// A line stamped 14:59:59 goes to the hour-14 file and one stamped 15:00:00 goes to the hour-15
// file. The choice follows each line's own stamp, and the timestamp is written with six fractional
// digits and a Z.
TEST(InstalledLogger, HourlyFilesRollOverAtTheFullHourUtc) {
  const std::string prefix = "proc " + std::to_string(::getpid()) + ".";
  auto before = unique_marker("before");
  auto after = unique_marker("after");
  g_now = micros_at(2031, 5, 6, 14, 59, 59);
  vlog::info("zederid_or::workers", before);
  g_now = micros_at(2031, 5, 6, 15, 0, 0);
  vlog::info("zederid_or::workers", after);

  auto files = log_files(g_installed->logs);
  ASSERT_TRUE(files.contains(prefix + "2031-05-06-14"));
  ASSERT_TRUE(files.contains(prefix + "2031-05-06-15"));
  EXPECT_NE(files[prefix + "2031-05-06-14"].find(before), std::string::npos);
  EXPECT_EQ(files[prefix + "2031-05-06-14"].find(after), std::string::npos);
  EXPECT_NE(files[prefix + "2031-05-06-15"].find(after), std::string::npos);
  EXPECT_NE(files[prefix + "2031-05-06-15"].find("2031-05-06T15:00:00.000000Z"), std::string::npos);
}

}  // namespace
