/*
 * Turns an AcquisitionError kind into its fixed message and its name through two tables indexed by
 * the kind's numeric value, and builds the debug form from the name. The access factory is the
 * only path shown that fills the detail text and the errno value. Only AccessError adds its quoted
 * detail to the debug form. MetadataFormatError keeps its own two texts apart from these tables.
 */
#include "vumiacq/src/acquisition/error.hpp"

#include <array>

#include "text/debug_quote.hpp"

namespace vumiacq::acquisition {
namespace {

// Position i must hold the message of Kind value i, so these entries follow the enum's order from
// 0 to 11.
constexpr std::array<std::string_view, 12> kMessages = {
    "invalid path",
    "already exists",
    "cannot create acquisition",
    "cannot access some portion of the acquisition",
    "bad event index",
    "chunk is full",
    "failed to write data",
    "metadata must be written before events",
    "cannot write metadata twice",
    "invalid metadata",
    "invalid calibration type",
    "unknown",
};

constexpr std::array<std::string_view, 12> kNames = {
    "InvalidPath",      "AlreadyExists", "CreationError",   "AccessError",
    "IndexOutOfBounds", "FullChunk",     "WriteError",      "MetadataMissing",
    "MetadataAlreadyWritten", "InvalidMetadata", "NoSuchMiscData", "Unknown",
};

}  // namespace

std::string_view display_text(AcquisitionError::Kind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // A value past the table, such as 12 cast into Kind, falls back to the last entry, "unknown".
  return i < kMessages.size() ? kMessages[i] : kMessages.back();
}

AcquisitionError AcquisitionError::access(std::string detail, int os_error) {
  AcquisitionError e(AccessError);
  e.detail_ = std::move(detail);
  e.os_error_ = os_error;
  return e;
}

std::string_view AcquisitionError::display_text() const noexcept {
  return acquisition::display_text(kind_);
}

std::string_view AcquisitionError::name() const noexcept {
  auto i = static_cast<std::size_t>(kind_);
  return i < kNames.size() ? kNames[i] : kNames.back();
}

std::string AcquisitionError::debug_text() const {
  std::string out(name());
  // For example, AccessError with detail "No such file or directory" gives AccessError("No such
  // file or directory"), quoted by debug_quote.
  if (kind_ == AccessError) {
    out += '(';
    out += vumi::text::debug_quote(detail_);
    out += ')';
  }
  return out;
}

std::string_view MetadataFormatError::display_text() const noexcept {
  return kind == Unreadable ? "invalid metadata format" : "failed to serialized";
}

std::string MetadataFormatError::debug_text() const {
  if (kind == Unreadable) return "Unreadable";
  return "Yaml(" + vumi::text::debug_quote(yaml_error) + ")";
}

}  // namespace vumiacq::acquisition
