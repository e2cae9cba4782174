// Log lines as a table test compares them: level, target, span path (span
// names outermost first, their fields left out), message and the `error`
// field, taken from the capturing sink.
#pragma once

#include "logging/src/testing.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace connection_test {

struct LogLine {
  vlog::Level level;
  std::string target;
  std::string spans;
  std::string message;
  std::string error = {};

  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& l) {
  return out << "{" << static_cast<int>(l.level) << " " << l.target << " [" << l.spans << "] \"" << l.message
             << "\" error=\"" << l.error << "\"}";
}

// "a{x=1}:b{y={ nested }}" -> "a:b".
inline std::string span_names(std::string_view rendered) {
  std::string out;
  int depth = 0;
  for (char c : rendered) {
    if (c == '{') ++depth;
    else if (c == '}') --depth;
    else if (depth == 0) out += c;
  }
  return out;
}

inline LogLine line_of(const vlog::testing::CapturedEvent& e) {
  const std::string* error = e.field("error");
  return {e.level, e.target, span_names(e.spans), e.message, error ? *error : std::string()};
}

// The captured events from the `from`-th on that `keep` accepts, in the
// order they were logged.
inline std::vector<LogLine> log_lines(const vlog::testing::Capture& capture,
                                      const std::function<bool(const LogLine&)>& keep, std::size_t from = 0) {
  std::vector<LogLine> out;
  const auto events = capture.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    auto l = line_of(events[i]);
    if (keep(l)) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace connection_test
