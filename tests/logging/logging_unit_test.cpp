// Parts of the logger that need no installed process-wide logger.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <thread>

#include "logging/src/file_writer.hpp"
#include "logging/src/filter.hpp"
#include "logging/src/format.hpp"
#include "logging/src/lib.hpp"
#include "logging/src/log.hpp"
#include "logging/src/testing.hpp"
#include "tests/logging/support.hpp"

namespace {

using namespace std::chrono;
using vlog::Level;
using logtest::read_file;
using logtest::ScopedEnv;
using logtest::TempDir;

std::string fmt_line(int producer, int i) {
  return "producer " + std::to_string(producer) + " line " + std::to_string(i) + "\n";
}

sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Each case parses one directive string and asks about one level and target. The longest directive
// whose target is a prefix of the event's target decides. For example, with
// "zederid_or=debug,zederid_or::workers=warn", Info on "zederid_or::workers::answers" meets
// "workers=warn" and fails, while "zederid_or::web_api" meets only "=debug" and passes.
TEST(LevelFilter, DirectivesDecideByLongestMatchingTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool passes;
  };
  // A target that no directive names is off. A numeric level 3 admits Info but not Debug. An entry
  // with an empty target is skipped, but the entries after it still apply.
  const Case cases[] = {
      {"zederid_or=debug", Level::Debug, "zederid_or::workers::connection", true},
      {"zederid_or=debug", Level::Error, "zederid_or", true},
      {"zederid_or=debug", Level::Trace, "zederid_or::workers", false},
      {"zederid_or=debug", Level::Info, "vumiacq::acquisition", false},
      {"zederid_or=debug", Level::Error, "hyper::proto", false},
      {"zederid_or=info", Level::Info, "zederid_or::web_api", true},
      {"zederid_or=info", Level::Debug, "zederid_or::web_api", false},
      {"zederid_or=trace", Level::Trace, "zederid_or::x", true},
      {"ZEDERID_OR=debug", Level::Debug, "zederid_or::x", false},  // targets are case-sensitive
      {"zederid_or=DEBUG", Level::Debug, "zederid_or::x", true},   // level names are not
      {"zederid_or=debug,zederid_or::workers=warn", Level::Info, "zederid_or::workers::answers", false},
      {"zederid_or=debug,zederid_or::workers=warn", Level::Info, "zederid_or::web_api", true},
      {"zederid_or::workers=warn, zederid_or=debug", Level::Warn, "zederid_or::workers", true},
      {"zederid_or=off", Level::Error, "zederid_or", false},
      {"zederid_or=debug,zederid_or=error", Level::Warn, "zederid_or", false},  // last one wins
      {"zederid_or=3", Level::Info, "zederid_or", true},
      {"zederid_or=3", Level::Debug, "zederid_or", false},
      // Directives that do not parse are skipped; there is no default.
      {"debug", Level::Error, "zederid_or", false},
      {"zederid_or=loud", Level::Error, "zederid_or", false},
      {"=debug,zederid_or=warn", Level::Warn, "zederid_or", true},
      {"zederid or=debug", Level::Error, "zederid or", false},
      {"", Level::Error, "zederid_or", false},
      {",,,", Level::Error, "zederid_or", false},
  };
  for (const auto& c : cases) {
    // parse reports nothing on bad input. Malformed entries just leave no directive behind, which
    // is why the unparsable cases expect false.
    auto filter = vlog::LevelFilter::parse(c.directives);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "'" << c.directives << "' level " << int(c.level) << " target " << c.target;
  }
}

// The same event is formatted under three LineOptions. The fixed order is time, level, optional
// ThreadId, spans, optional target, optional file:line, message, then the fields as key=value.
TEST(LineFormat, PartsPresentPerOutput) {
  const std::initializer_list<vlog::Field> fields = {{"error", "failed to connect"}, {"n", "3"}};
  // 42 microseconds past the second shows up as ".000042", so the time always carries six
  // fractional digits and a trailing Z.
  vlog::LineParts parts{.time = utc(2026, 12, 13, 14, 5, 3) + microseconds(42),
                        .level = Level::Error,
                        .thread_id = 77,
                        .spans = "connect_udp{params=UdpConnectionAddress { board: \"b\" }}:new",
                        .target = "zederid_or::connection",
                        .file = "src/connection/udp.cpp",
                        .line = 12,
                        .message = "Could not connect",
                        .fields = fields};
  struct Case {
    vlog::LineOptions options;
    std::string expected;
  };
  // Rendered spans are followed by ": " before whatever comes next. Field values with spaces are
  // written as they are, without quotes.
  const std::string spans = "connect_udp{params=UdpConnectionAddress { board: \"b\" }}:new: ";
  const Case cases[] = {
      {{.thread_id = true, .target = false, .location = true},
       "2026-12-13T14:05:03.000042Z ERROR ThreadId(77) " + spans +
           "src/connection/udp.cpp:12: Could not connect error=failed to connect n=3\n"},
      {{.thread_id = false, .target = false, .location = false},
       "2026-12-13T14:05:03.000042Z ERROR " + spans + "Could not connect error=failed to connect n=3\n"},
      {{.thread_id = false, .target = true, .location = false},
       "2026-12-13T14:05:03.000042Z ERROR " + spans +
           "zederid_or::connection: Could not connect error=failed to connect n=3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(vlog::format_line(parts, c.options), c.expected);
}

// Raw CR, LF, TAB and ESC in spans, message or field values are written as escapes, so one event
// can never spill onto a second physical line.
TEST(LineFormat, ControlCharactersCannotForgeLines) {
  const std::initializer_list<vlog::Field> fields = {{"name", "a\nb\x1b[31m"}};
  vlog::LineParts parts{.time = utc(2026, 1, 2, 3, 4, 5),
                        .level = Level::Info,
                        .thread_id = 0,
                        .spans = "show{name=x\ny}",
                        .target = "t",
                        .file = "",
                        .line = 0,
                        .message = "first\r\nsecond\t",
                        .fields = fields};
  // Default LineOptions print neither the thread id, the target nor the location, as the expected
  // text shows.
  auto line = vlog::format_line(parts, {});
  // "INFO" is padded with a leading space to the five-character width of the other levels.
  EXPECT_EQ(line, "2026-01-02T03:04:05.000000Z  INFO show{name=x\\ny}: first\\r\\nsecond\\t name=a\\nb\\x1b[31m\n");
  // The only raw newline is the terminator, so the first '\n' is also the last byte.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// With an empty message, the fields follow the target's ": " directly, with no extra separator.
TEST(LineFormat, EventWithoutMessageStartsWithItsFields) {
  const std::initializer_list<vlog::Field> fields = {{"error", "request timed out"}};
  vlog::LineParts parts{.time = utc(2026, 1, 2, 3, 4, 5),
                        .level = Level::Error,
                        .thread_id = 0,
                        .spans = "",
                        .target = "zederid_or::web_api",
                        .file = "",
                        .line = 0,
                        .message = "",
                        .fields = fields};
  EXPECT_EQ(vlog::format_line(parts, {.thread_id = false, .target = true, .location = false}),
            "2026-01-02T03:04:05.000000Z ERROR zederid_or::web_api: error=request timed out\n");
}

// All level texts share one width, so the columns after the level line up.
TEST(LineFormat, LevelTextsHaveOneWidth) {
  for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(vlog::level_text(level).size(), 5u);
  }
}

// The name is the prefix, a dot, and a UTC stamp: hourly "YYYY-MM-DD-HH", daily "YYYY-MM-DD".
// Minutes and seconds never change the stamp within the period.
TEST(LogFileName, HourlyAndDailyStampsInUtc) {
  struct Case {
    vlog::Rotation rotation;
    sys_seconds time;
    const char* expected;
  };
  const Case cases[] = {
      {vlog::Rotation::Hourly, utc(2026, 12, 13, 14, 0, 0), "proc 4242.2026-12-13-14"},
      {vlog::Rotation::Hourly, utc(2026, 12, 13, 14, 59, 59), "proc 4242.2026-12-13-14"},
      {vlog::Rotation::Hourly, utc(2026, 12, 13, 15, 0, 0), "proc 4242.2026-12-13-15"},
      {vlog::Rotation::Hourly, utc(2027, 1, 1, 0, 0, 0), "proc 4242.2027-01-01-00"},
      {vlog::Rotation::Daily, utc(2026, 12, 13, 23, 59, 59), "proc 4242.2026-12-13"},
      {vlog::Rotation::Daily, utc(2026, 2, 3, 0, 0, 0), "proc 4242.2026-02-03"},
  };
  // A zone five and a half hours off UTC would move 23:59:59 onto the next day if local time
  // leaked in. ScopedEnv restores TZ when the test ends.
  ScopedEnv tz("TZ", "Asia/Kolkata");  // local time must not matter
  for (const auto& c : cases) EXPECT_EQ(vlog::log_file_name("proc 4242", c.rotation, c.time), c.expected);
}

// open creates the whole missing folder chain and the file for the starting hour before anything
// is appended.
TEST(RollingFile, CreatesMissingFoldersAndRollsOverOnTheHour) {
  TempDir tmp;
  auto dir = tmp.path() / "a" / "Vumitek" / "logs";
  auto file = vlog::RollingFile::open(dir, "proc 7", vlog::Rotation::Hourly, utc(2026, 12, 13, 14, 30, 0));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->current_path(), dir / "proc 7.2026-12-13-14");
  EXPECT_TRUE(std::filesystem::exists(dir / "proc 7.2026-12-13-14"));

  file->append(utc(2026, 12, 13, 14, 59, 59), "one\n");
  // A time in a later hour switches to that hour's file.
  file->append(utc(2026, 12, 13, 15, 0, 0), "two\n");
  // A late line of an earlier hour goes on in the open file.
  file->append(utc(2026, 12, 13, 14, 59, 59), "three\n");
  // The files are read only after flush, so the appended text is on disk when checked.
  file->flush();
  EXPECT_EQ(read_file(dir / "proc 7.2026-12-13-14"), "one\n");
  EXPECT_EQ(read_file(dir / "proc 7.2026-12-13-15"), "two\nthree\n");
}

// Opening for a period whose file already exists appends to it instead of truncating it.
TEST(RollingFile, ContinuesAnExistingFile) {
  TempDir tmp;
  {
    std::ofstream(tmp.path() / "proc 9.2026-12-13") << "earlier\n";
  }
  auto file = vlog::RollingFile::open(tmp.path(), "proc 9", vlog::Rotation::Daily, utc(2026, 12, 13, 1, 0, 0));
  ASSERT_TRUE(file.has_value());
  file->append(utc(2026, 12, 13, 23, 0, 0), "later\n");
  file->flush();
  EXPECT_EQ(read_file(tmp.path() / "proc 9.2026-12-13"), "earlier\nlater\n");
}

// The folder is removed after open. The rollover at 15:00 has to recreate it to open the new
// hour's file.
TEST(RollingFile, RecreatesAFolderRemovedWhileRunning) {
  TempDir tmp;
  auto dir = tmp.path() / "logs";
  auto file = vlog::RollingFile::open(dir, "p", vlog::Rotation::Hourly, utc(2026, 12, 13, 14, 0, 0));
  ASSERT_TRUE(file.has_value());
  std::filesystem::remove_all(dir);
  file->append(utc(2026, 12, 13, 15, 0, 0), "after\n");
  file->flush();
  EXPECT_EQ(read_file(dir / "p.2026-12-13-15"), "after\n");
}

// A regular file sits where a folder is needed, so directory creation fails. open returns an error
// that tests true instead of a file.
TEST(RollingFile, FolderThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  {
    std::ofstream(tmp.path() / "plain") << "x";
  }
  auto file = vlog::RollingFile::open(tmp.path() / "plain" / "logs", "p", vlog::Rotation::Hourly,
                                      utc(2026, 12, 13, 14, 0, 0));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error());
}

// Capacity is 3. While paused, the writer takes nothing from the queue, so pushes 0 to 2 are
// queued, pushes 3 and 4 return false and are counted as dropped, and the queued lines are later
// written in push order.
TEST(QueuedWriter, DropsNewestLinesWhenFullAndKeepsOrder) {
  TempDir tmp;
  const auto t = utc(2026, 12, 13, 14, 0, 0);
  auto file = vlog::RollingFile::open(tmp.path(), "p", vlog::Rotation::Hourly, t);
  ASSERT_TRUE(file.has_value());
  vlog::QueuedWriter writer(std::move(*file), 3);

  writer.pause();
  std::vector<bool> accepted;
  for (int i = 0; i < 5; ++i) accepted.push_back(writer.push(t, "line " + std::to_string(i) + "\n"));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(writer.dropped(), 2u);

  writer.resume();
  // The next push relies on flush returning only once the queued lines have left the queue.
  writer.flush();
  // Room again once the writer has taken the queued lines.
  EXPECT_TRUE(writer.push(t, "line 5\n"));
  writer.flush();
  EXPECT_EQ(read_file(tmp.path() / "p.2026-12-13-14"), "line 0\nline 1\nline 2\nline 5\n");
}

// shutdown is called while the writer is still paused, yet all 50 queued lines reach the file.
// Pushes afterwards are refused.
TEST(QueuedWriter, ShutdownWritesWhatIsQueuedThenRefusesLines) {
  TempDir tmp;
  const auto t = utc(2026, 12, 13, 14, 0, 0);
  auto file = vlog::RollingFile::open(tmp.path(), "p", vlog::Rotation::Hourly, t);
  ASSERT_TRUE(file.has_value());
  vlog::QueuedWriter writer(std::move(*file), 100);
  writer.pause();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer.push(t, std::to_string(i) + "\n"));
  writer.shutdown();
  EXPECT_FALSE(writer.push(t, "late\n"));
  writer.flush();  // returns at once after shutdown
  EXPECT_EQ(logtest::lines_of(read_file(tmp.path() / "p.2026-12-13-14")).size(), 50u);
}

// Capacity equals the total of 4 × 1000 lines, so no push may be dropped even if no line is
// written before all are queued.
TEST(QueuedWriter, ManyProducersLoseNothingBelowCapacity) {
  TempDir tmp;
  const auto t = utc(2026, 12, 13, 14, 0, 0);
  auto file = vlog::RollingFile::open(tmp.path(), "p", vlog::Rotation::Hourly, t);
  ASSERT_TRUE(file.has_value());
  constexpr int kThreads = 4, kLines = 1000;
  {
    vlog::QueuedWriter writer(std::move(*file), kThreads * kLines);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
      threads.emplace_back([&, n] {
        for (int i = 0; i < kLines; ++i) writer.push(t, fmt_line(n, i));
      });
    }
    // All producers are joined before flush, so every push has already been made.
    for (auto& th : threads) th.join();
    writer.flush();
    EXPECT_EQ(writer.dropped(), 0u);
  }
  auto lines = logtest::lines_of(read_file(tmp.path() / "p.2026-12-13-14"));
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  // Each producer's lines arrive whole and in its order.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int n = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "producer %d line %d", &n, &i), 2) << line;
    ASSERT_EQ(i, next[n]++);
  }
}

// XDG_DATA_HOME is used only when it is an absolute path. Otherwise HOME plus ".local/share" is
// used, but only when HOME is absolute. Anything else gives no directory.
TEST(LocalDataDirectory, XdgDataHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {nullptr, "rel/home", std::nullopt},
  };
  for (const auto& c : cases) {
    // An unset variable is passed as nullptr. Both ScopedEnv objects restore the variables at the
    // end of each iteration.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(vlog::local_data_directory(), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

// With neither variable set, init fails with NoDefaultDirectory. It leaves _LOG_LEVEL as it was
// and installs no logger, so even Error stays disabled.
TEST(InitDefaultLogging, WithoutADataFolderChangesNothing) {
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  ScopedEnv level("_LOG_LEVEL", "zederid_or=trace");
  auto result = vlog::init_default_logging();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, vlog::LoggingErrorKind::NoDefaultDirectory);
  EXPECT_STREQ(std::getenv("_LOG_LEVEL"), "zederid_or=trace");
  EXPECT_FALSE(vlog::enabled(Level::Error, "zederid_or"));
}

TEST(LoggingError, DisplayTexts) {
  using K = vlog::LoggingErrorKind;
  // The texts name only the kind; the attached error code does not appear in them.
  EXPECT_EQ(vlog::display_text({K::SetGlobalDefault, {}}), "failed to set global default subscriber");
  EXPECT_EQ(vlog::display_text({K::CreateDirectory, std::make_error_code(std::errc::permission_denied)}),
            "failed to create log directory");
  EXPECT_EQ(vlog::display_text({K::NoDefaultDirectory, {}}), "could not determine default directory");
}

// With no logger and no Capture, nothing is enabled. A new span comes out empty, and events are
// dropped without effect.
TEST(Spans, NothingIsKeptWithoutALoggerOrCapture) {
  EXPECT_FALSE(vlog::enabled(Level::Error, "zederid_or::workers"));
  vlog::Span span(vlog::Span{}, "zederid_or::workers", "run");
  EXPECT_TRUE(span.empty());
  vlog::error("zederid_or::workers", "dropped");  // no output, no crash
}

// Each Span takes its parent and renders as the chain joined by ':', outermost first. Each span is
// its name followed by "{key=value ...}" with spaces between fields, or the bare name when it has
// no fields.
TEST(Spans, CaptureSeesEventsWithSpansOutermostFirst) {
  vlog::testing::Capture capture;
  vlog::Span outer(vlog::Span{}, "zederid_or::web_api::connection", "connect_udp", {{"params", "P { a: 1 }"}});
  vlog::Span inner(outer, "zederid_or::connection", "new", {{"port", "COM3"}, {"baud_rate", "9600"}});
  vlog::Span bare(inner, "zederid_or::connection", "info");
  EXPECT_EQ(bare.render(), "connect_udp{params=P { a: 1 }}:new{port=COM3 baud_rate=9600}:info");

  // emit attaches the given span chain to the event. The plain debug call carries no span, so its
  // spans text is empty.
  vlog::emit(Level::Error, "zederid_or::connection", bare, "Failed", {{"error", "failed to connect"}});
  vlog::debug("vumiacq::acquisition", "Creating acquisition");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].spans, bare.render());
  // field returns a pointer, which is null when the event has no field of that name.
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), "failed to connect");
  EXPECT_EQ(events[1].target, "vumiacq::acquisition");
  EXPECT_EQ(events[1].spans, "");
}

}  // namespace

// Text within the limit is returned as it is. Longer text is cut to at most `limit` bytes and
// followed by "... (N bytes)", where N is the full original size. The logged limit keeps 1024
// bytes of 3000.
TEST(BoundedPayload, LongTextsAreCutWithTheirLength) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string long_ascii(3000, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The three-byte character occupies bytes 2 to 4. A limit of 3 would split it, so the cut falls
  // back to byte 2. A limit of 5 ends right after it, so it is kept.
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {long_ascii, vlog::kLoggedPayloadLimit, std::string(1024, 'a') + "... (3000 bytes)"},
      // A cut inside a multi-byte character keeps the character out whole.
      {"ab" + euro + "cd", 3, "ab... (7 bytes)"},
      {"ab" + euro + "cd", 5, "ab" + euro + "... (7 bytes)"},
  };
  // The input size is printed on failure because the texts themselves may be long.
  for (const auto& c : cases) EXPECT_EQ(vlog::bounded(c.text, c.limit), c.expected) << c.text.size();
}
