#include "logging/src/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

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

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void append_escaped(std::string& out, std::string_view text) {
  auto is_control = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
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
