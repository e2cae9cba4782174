/*
 * Builds one text log line from its parts: the UTC time stamp, a five-character level, an optional
 * thread id, rendered spans, the target, the source location, then the escaped message and fields.
 * format_line calls the other functions in that order and ends the line with '\n'.
 */
#include "logging/src/format.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vlog {

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "  ???";
}

UtcTime utc_time(std::chrono::system_clock::time_point time) noexcept {
  using namespace std::chrono;
  // Flooring first keeps times before 1970 correct: one microsecond before the epoch gives day
  // 1969-12-31 and 23:59:59.999999, because micros - day stays in [0, 1 day).
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  return {.year = static_cast<int>(date.year()),
          .month = static_cast<unsigned>(date.month()),
          .day = static_cast<unsigned>(date.day()),
          .hour = static_cast<unsigned>(clock.hours().count()),
          .minute = static_cast<unsigned>(clock.minutes().count()),
          .second = static_cast<unsigned>(clock.seconds().count()),
          .microsecond = clock.subseconds().count()};
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  const auto t = utc_time(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, t.microsecond);
}

void append_escaped(std::string& out, std::string_view text) {
  auto is_control = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  // Each pass copies the run before the first control byte, then escapes that byte. For example,
  // "a\x01b" becomes "a\x01b" written with a literal backslash. Bytes at or above 0x80 pass
  // unchanged.
  while (!text.empty()) {
    auto plain = static_cast<std::size_t>(std::find_if(text.begin(), text.end(), is_control) - text.begin());
    out.append(text.substr(0, plain));
    if (plain == text.size()) return;
    char c = text[plain];
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c)); break;
    }
    text.remove_prefix(plain + 1);
  }
}

std::string format_line(const LineParts& p, LineOptions o) {
  std::string out;
  out.reserve(96 + p.message.size() + p.spans.size());
  out += format_timestamp(p.time);
  out += ' ';
  out += level_text(p.level);
  out += ' ';
  if (o.thread_id) fmt::format_to(std::back_inserter(out), "ThreadId({}) ", p.thread_id);
  if (!p.spans.empty()) {
    append_escaped(out, p.spans);
    out += ": ";
  }
  if (o.target) {
    out += p.target;
    out += ": ";
  }
  if (o.location && !p.file.empty()) fmt::format_to(std::back_inserter(out), "{}:{}: ", p.file, p.line);
  append_escaped(out, p.message);
  // With an empty message, the first field gets no leading space.
  bool first = p.message.empty();
  for (const auto& f : p.fields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += '=';
    append_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

}  // namespace vlog
