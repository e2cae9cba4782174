#include "logging/src/lib.hpp"

namespace vlog {

class FileWriterGuard {};

std::string_view to_string(const LoggingError& error) noexcept {
  switch (error.kind) {
    case LoggingErrorKind::SetGlobalDefault: return "failed to set global default subscriber";
    case LoggingErrorKind::CreateDirectory: return "failed to create log directory";
    case LoggingErrorKind::NoDefaultDirectory: return "could not determine default directory";
  }
  return "unknown logging error";
}

std::optional<std::filesystem::path> local_data_directory() { return std::nullopt; }

std::expected<void, LoggingError> init_default_logging() { return {}; }

std::expected<std::shared_ptr<const LoggingConfig>, LoggingError> init_logging(LoggingConfig config) {
  return std::make_shared<const LoggingConfig>(std::move(config));
}

}  // namespace vlog
