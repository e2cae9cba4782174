#include "logging/src/log.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "logging/src/format.hpp"
#include "logging/src/logger.hpp"
#include "logging/src/testing.hpp"

namespace vlog {

struct Span::Data {
  Span parent;
  Level level;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;

  static const Data* of(const Span& span) noexcept { return span.data_.get(); }
};

namespace {

std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_captures{0};
std::atomic<testing::ClockFn> g_clock{nullptr};

std::mutex g_capture_mutex;
std::vector<testing::Capture*> g_capture_list;

std::mutex g_stdout_mutex;

thread_local std::uint64_t t_thread_id = 0;

std::uint64_t thread_id() noexcept {
  if (t_thread_id == 0) t_thread_id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return t_thread_id;
}

// A fork copies the locks of the logger as other threads held them, but not
// those threads. A lock held only briefly is taken across the fork, so the
// child finds what it guards whole. The standard-output lock may be held as
// long as a full pipe's reader pauses, so the child makes its own instead;
// and its file lines get a queue, a thread and a file of the child's own.
void before_fork() noexcept { g_capture_mutex.lock(); }

void after_fork_in_parent() noexcept { g_capture_mutex.unlock(); }

void after_fork_in_child() noexcept {
  g_capture_mutex.unlock();
  new (&g_stdout_mutex) std::mutex;
  t_thread_id = 0;
  auto* lg = g_logger.load(std::memory_order_acquire);
  if (lg == nullptr || !lg->writer) return;
  try {
    lg->writer->forked(RollingFile::unopened(lg->directory, log_file_prefix(::getpid()), lg->rotation));
  } catch (...) {
    // Out of memory: the child's lines reach standard output only.
  }
}

// Registered at load, before any thread of ours runs: handlers registered
// later (which take locks that are held while logging) take theirs first.
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// Source paths relative to the repository root.
std::string_view relative_source(std::string_view file) noexcept {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "logging/src/log.cpp";
  if (self.ends_with(tail)) {
    auto root = self.substr(0, self.size() - tail.size());
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  }
  return file;
}

void write_stdout(std::string_view line) noexcept {
  std::lock_guard lock(g_stdout_mutex);
  while (!line.empty()) {
    auto n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stdout must not disturb the caller
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_span(std::string& out, const Span::Data& d) {
  if (!out.empty()) out += ':';
  out += d.name;
  if (d.fields.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : d.fields) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += '=';
    out += value;
  }
  out += '}';
}

// Outermost first; with a filter, spans it rejects are left out.
std::string render_spans(const Span& span, const LevelFilter* filter) {
  std::vector<const Span::Data*> chain;
  for (auto* d = Span::Data::of(span); d != nullptr; d = Span::Data::of(d->parent)) {
    if (filter == nullptr || filter->enabled(d->level, d->target)) chain.push_back(d);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) append_span(out, **it);
  return out;
}

void deliver_capture(Level level, std::string_view target, const Span& span, std::string_view message,
                     std::initializer_list<Field> fields) {
  testing::CapturedEvent ev{level, std::string(target), render_spans(span, nullptr), std::string(message), {}};
  for (const auto& f : fields) ev.fields.emplace_back(std::string(f.name), f.value);
  std::lock_guard lock(g_capture_mutex);
  for (auto* c : g_capture_list) c->record(ev);
}

}  // namespace

bool install_logger(std::unique_ptr<Logger>& logger) noexcept {
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
  (void)logger.release();  // lives until the process ends
  return true;
}

const Logger* installed_logger() noexcept { return g_logger.load(std::memory_order_acquire); }

std::chrono::system_clock::time_point log_clock_now() noexcept {
  auto fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : std::chrono::system_clock::now();
}

bool enabled(Level level, std::string_view target) noexcept {
  if (g_captures.load(std::memory_order_relaxed) > 0) return true;
  auto* lg = g_logger.load(std::memory_order_acquire);
  return lg != nullptr && lg->filter.enabled(level, target);
}

Span::Span(const Span& parent, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields, Level level) {
  // A span nothing would show stays out of the chain: events in it appear in
  // its parent instead.
  if (!enabled(level, target)) {
    data_ = parent.data_;
    return;
  }
  try {
    auto d = std::make_shared<Data>();
    d->parent = parent;
    d->level = level;
    d->target = std::string(target);
    d->name = std::string(name);
    d->fields.reserve(fields.size());
    for (const auto& f : fields) d->fields.emplace_back(std::string(f.name), f.value);
    data_ = std::move(d);
  } catch (...) {
    data_ = parent.data_;
  }
}

std::string Span::render() const { return render_spans(*this, nullptr); }

void emit(Level level, std::string_view target, const Span& span, std::string_view message,
          std::initializer_list<Field> fields, std::source_location where) {
  auto* lg = g_logger.load(std::memory_order_acquire);
  bool capture = g_captures.load(std::memory_order_relaxed) > 0;
  if (lg == nullptr && !capture) return;
  bool pass = lg != nullptr && lg->filter.enabled(level, target);
  if (!pass && !capture) return;
  try {
    if (capture) deliver_capture(level, target, span, message, fields);
    if (!pass) return;
    auto spans = render_spans(span, &lg->filter);
    LineParts parts{.time = log_clock_now(),
                    .level = level,
                    .thread_id = thread_id(),
                    .spans = spans,
                    .target = target,
                    .file = relative_source(where.file_name()),
                    .line = where.line(),
                    .message = message,
                    .fields = fields};
    write_stdout(format_line(parts, {.thread_id = lg->detailed, .target = false, .location = lg->detailed}));
    if (lg->writer) lg->writer->push(parts.time, format_line(parts, {.target = true}));
  } catch (...) {
    // Logging never fails the code that logs.
  }
}

std::string bounded(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t total = text.size();
  std::size_t cut = limit;
  // Back up over UTF-8 continuation bytes so the kept part stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (";
  text += std::to_string(total);
  text += " bytes)";
  return text;
}

namespace testing {

void set_clock(ClockFn clock) noexcept { g_clock.store(clock, std::memory_order_release); }

bool flush_files() {
  auto* lg = installed_logger();
  if (lg == nullptr || !lg->writer) return false;
  lg->writer->flush();
  return true;
}

void pause_file_writer() {
  if (auto* lg = installed_logger(); lg != nullptr && lg->writer) lg->writer->pause();
}

void resume_file_writer() {
  if (auto* lg = installed_logger(); lg != nullptr && lg->writer) lg->writer->resume();
}

const std::string* CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

Capture::Capture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture_list.push_back(this);
  g_captures.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  auto& list = g_capture_list;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  g_captures.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(g_capture_mutex);
  return events_;
}

void Capture::record(CapturedEvent event) { events_.push_back(std::move(event)); }

}  // namespace testing
}  // namespace vlog
