// Process-wide logging set-up: one level filter read from `_LOG_LEVEL`,
// lines to standard output and to hourly (or daily) rolling files written by
// one background thread behind a bounded, drop-newest queue.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace vlog {

enum class LoggingErrorKind { SetGlobalDefault = 0, CreateDirectory = 1, NoDefaultDirectory = 2 };

struct LoggingError {
  LoggingErrorKind kind;
  std::error_code os_error;  // set for CreateDirectory only; never displayed
};

// "failed to set global default subscriber", "failed to create log directory",
// "could not determine default directory".
std::string_view display_text(const LoggingError& error) noexcept;

class FileWriterGuard;  // keeps the background writer thread alive

struct LoggingConfig {
  std::shared_ptr<FileWriterGuard> guard;
  std::filesystem::path directory;
  bool daily = false;
  bool debug = true;
  bool detailed = true;
  // Lines the file queue holds before new ones are dropped.
  std::size_t queue_capacity = 128'000;
};

// The user's local application-data folder: $XDG_DATA_HOME when set and
// absolute, else $HOME/.local/share; nullopt when neither can be found.
std::optional<std::filesystem::path> local_data_directory();

// Default configuration (local data folder / "Vumitek" / "logs", hourly,
// debug, detailed) handed to init_logging.
std::expected<void, LoggingError> init_default_logging();

// Installs the logger once per process; later calls fail with
// SetGlobalDefault after writing `_LOG_LEVEL` and opening their files.
std::expected<std::shared_ptr<const LoggingConfig>, LoggingError> init_logging(LoggingConfig config);

}  // namespace vlog
