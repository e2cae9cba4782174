// Hooks for tests of code that logs, and of the logging set-up itself.
// Nothing here is needed in production code.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "logging/src/log.hpp"

namespace vlog::testing {

using ClockFn = std::chrono::system_clock::time_point (*)() noexcept;

// Replaces the clock that stamps lines and picks log files; nullptr restores
// the system clock.
void set_clock(ClockFn clock) noexcept;

// Blocks until the installed logger's file writer has written every line
// queued so far (so not while it is paused). False when no logger is installed.
bool flush_files();

// Holds / releases the installed logger's background file writer, so that
// lines stay in its queue. No-ops when no logger is installed.
void pause_file_writer();
void resume_file_writer();

struct CapturedEvent {
  Level level;
  std::string target;
  std::string spans;  // Span::render() of the event's span
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of field `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

// Records every event emitted while it lives, whatever the filter and
// whether or not a logger is installed. Spans created while it lives are
// kept so events show them.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;

  // Called with the registry lock held.
  void record(CapturedEvent event);

 private:
  std::vector<CapturedEvent> events_;
};

}  // namespace vlog::testing
