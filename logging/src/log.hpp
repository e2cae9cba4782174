// Structured logging used by every part of the system.
//
// Events carry a level, a target (the module path of the code that logs,
// e.g. "zederid_or::workers::connection"), a message and named fields.
// Spans name an operation and its arguments; they nest through an explicit
// parent, never through thread-local state, so a span can be carried across
// coroutine suspensions and threads.
//
// Nothing is written until the process-wide logger is installed (see lib.hpp);
// before that, and for records the filter rejects, logging costs one
// relaxed atomic load and a string comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace vlog {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A named value attached to an event or span. Values are already rendered
// to text by the caller (use fmt::format or std::to_string).
struct Field {
  std::string_view name;
  std::string value;
};

// True when a record of `level` with `target` would pass the installed
// filter. Callers with costly fields check this before building them.
bool enabled(Level level, std::string_view target) noexcept;

// An operation context: a name, its target, its fields and its parent.
// Copies share the same data; a default-constructed Span is the empty root.
// A span that nothing would show (no logger installed yet, or its level and
// target rejected by the filter) keeps no data and stands for its parent.
class Span {
 public:
  Span() = default;

  // A child span of `parent` (pass Span{} for a top-level span).
  Span(const Span& parent, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {}, Level level = Level::Info);

  bool empty() const noexcept { return data_ == nullptr; }

  // "outer{a=1}:inner{b=2}" rendering used in log lines; empty for the root.
  std::string render() const;

  struct Data;

 private:
  std::shared_ptr<const Data> data_;
};

// Longest payload text a log record carries; see `bounded`.
inline constexpr std::size_t kLoggedPayloadLimit = 1024;

// `text` as it goes into a log record: unchanged up to `limit` bytes, else
// its first `limit` bytes (never splitting a UTF-8 sequence) followed by
// "... (N bytes)" with the full length. Keeps a large command or body from
// writing megabytes of log lines.
std::string bounded(std::string text, std::size_t limit = kLoggedPayloadLimit);

// Emits one event. `span` is the span the event lies in (may be empty).
void emit(Level level, std::string_view target, const Span& span, std::string_view message,
          std::initializer_list<Field> fields = {},
          std::source_location where = std::source_location::current());

// Shorthands without a span.
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Error, target, Span{}, message, fields, where);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::Warn, target, Span{}, message, fields, where);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::Info, target, Span{}, message, fields, where);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Debug, target, Span{}, message, fields, where);
}

}  // namespace vlog
