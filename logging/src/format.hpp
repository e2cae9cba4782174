// Rendering of one log line for standard output and for the files.
// Layout, parts left out per output: time stamp, level, thread id, spans
// (outermost first), target, source file:line, message, fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/src/log.hpp"

namespace vlog {

struct LineParts {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::uint64_t thread_id = 0;
  std::string_view spans;  // already rendered, may be empty
  std::string_view target;
  std::string_view file;
  std::uint32_t line = 0;
  std::string_view message;
  std::initializer_list<Field> fields;
};

struct LineOptions {
  bool thread_id = false;
  bool target = false;
  bool location = false;
};

// One line, ending in '\n'. Control characters in the message and in field
// values are escaped so a logged value can never start a line of its own.
std::string format_line(const LineParts& parts, LineOptions options);

// A time's UTC calendar date and time of day. Plain arithmetic: gmtime_r
// takes a lock of the C library that a forked child may find held by a
// thread it does not have.
struct UtcTime {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t microsecond;
};
UtcTime utc_time(std::chrono::system_clock::time_point time) noexcept;

// "2026-12-13T14:05:03.123456Z"
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE"
std::string_view level_text(Level level) noexcept;

// Appends `text` with control characters escaped.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vlog
