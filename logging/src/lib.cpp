#include "logging/src/lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "logging/src/logger.hpp"

namespace vlog {
namespace {

// Set once by the first successful init_logging, for the rest of the
// process. Its end, at exit, drains the file queue.
std::mutex g_config_mutex;
std::shared_ptr<const LoggingConfig> g_config;

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// A fork takes the lock with it (it is held only to set the pointer), so the
// child finds the configuration whole. Registered at load, before any
// thread of ours runs.
[[maybe_unused]] const int g_config_across_forks = ::pthread_atfork(
    [] { g_config_mutex.lock(); }, [] { g_config_mutex.unlock(); }, [] { g_config_mutex.unlock(); });

}  // namespace

std::string_view display_text(const LoggingError& error) noexcept {
  switch (error.kind) {
    case LoggingErrorKind::SetGlobalDefault: return "failed to set global default subscriber";
    case LoggingErrorKind::CreateDirectory: return "failed to create log directory";
    case LoggingErrorKind::NoDefaultDirectory: return "could not determine default directory";
  }
  return "unknown logging error";
}

std::optional<std::filesystem::path> local_data_directory() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  // A relative HOME would scatter logs relative to the working directory.
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::expected<void, LoggingError> init_default_logging() {
  auto base = local_data_directory();
  if (!base) return std::unexpected(LoggingError{LoggingErrorKind::NoDefaultDirectory, {}});
  LoggingConfig config{
      .guard = nullptr, .directory = *base / "Vumitek" / "logs", .daily = false, .debug = true, .detailed = true};
  auto result = init_logging(std::move(config));
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<std::shared_ptr<const LoggingConfig>, LoggingError> init_logging(LoggingConfig config) {
  const std::string directive = fmt::format("zederid_or={}", config.debug ? "debug" : "info");
  ::setenv("_LOG_LEVEL", directive.c_str(), 1);

  const char* level_env = std::getenv("_LOG_LEVEL");
  auto logger = std::make_unique<Logger>();
  logger->filter = LevelFilter::parse(level_env ? level_env : "");
  logger->detailed = config.detailed;

  logger->directory = config.directory;
  logger->rotation = config.daily ? Rotation::Daily : Rotation::Hourly;
  auto file = RollingFile::open(config.directory, log_file_prefix(::getpid()), logger->rotation, log_clock_now());
  if (!file) return std::unexpected(LoggingError{LoggingErrorKind::CreateDirectory, file.error()});
  auto capacity = config.queue_capacity > 0 ? config.queue_capacity : QueuedWriter::kDefaultCapacity;
  logger->writer = std::make_shared<QueuedWriter>(std::move(*file), capacity);
  config.guard = std::make_shared<FileWriterGuard>(logger->writer);

  // Whoever loses a race, or comes after the first success, drops its own
  // writer here (the guard drains and ends its thread).
  if (!install_logger(logger)) return std::unexpected(LoggingError{LoggingErrorKind::SetGlobalDefault, {}});

  auto stored = std::make_shared<const LoggingConfig>(std::move(config));
  std::lock_guard lock(g_config_mutex);
  if (g_config) return std::unexpected(LoggingError{LoggingErrorKind::SetGlobalDefault, {}});
  g_config = stored;
  return stored;
}

}  // namespace vlog
