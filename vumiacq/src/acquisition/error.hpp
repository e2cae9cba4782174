// Errors of the acquisition store.
//
// Every store operation that can fail returns std::expected<T, AcquisitionError>.
// Each kind has a fixed message (its display text); only AccessError carries a
// detail text (the file-system error or a short reason) that is not part of
// the message but shows in the debug form, and the system's error number
// where one caused it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vumiacq::acquisition {

class AcquisitionError {
 public:
  // Unscoped on purpose: `AcquisitionError::FullChunk` reads well at call sites
  // and converts implicitly into an error value.
  enum Kind : std::uint8_t {
    InvalidPath = 0,             // "invalid path"
    AlreadyExists = 1,           // "already exists"
    CreationError = 2,           // "cannot create acquisition"
    AccessError = 3,             // "cannot access some portion of the acquisition"
    IndexOutOfBounds = 4,        // "bad event index"
    FullChunk = 5,               // "chunk is full"
    WriteError = 6,              // "failed to write data"
    MetadataMissing = 7,         // "metadata must be written before events"
    MetadataAlreadyWritten = 8,  // "cannot write metadata twice"
    InvalidMetadata = 9,         // "invalid metadata"
    NoSuchMiscData = 10,         // "invalid calibration type"
    Unknown = 11,                // "unknown"
  };

  AcquisitionError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

  // AccessError carrying `detail`, and `os_error` (an errno value, 0 for
  // none) when a system call failed.
  static AcquisitionError access(std::string detail, int os_error = 0);

  Kind kind() const noexcept { return kind_; }
  // The text carried by AccessError; empty for every other kind.
  const std::string& detail() const noexcept { return detail_; }
  // The errno value carried by AccessError; 0 for none and for other kinds.
  int os_error() const noexcept { return os_error_; }

  // The fixed message of the kind (never includes the detail).
  std::string_view display_text() const noexcept;
  // The kind's name, e.g. "InvalidPath".
  std::string_view name() const noexcept;
  // Name, and for AccessError the detail quoted in parentheses:
  // AccessError("No such file or directory").
  std::string debug_text() const;

  friend bool operator==(const AcquisitionError& a, Kind k) noexcept { return a.kind_ == k; }
  friend bool operator==(const AcquisitionError& a, const AcquisitionError& b) noexcept {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  Kind kind_;
  std::string detail_;
  int os_error_ = 0;
};

std::string_view display_text(AcquisitionError::Kind kind) noexcept;

// The error of Acquisition::metadata.
struct MetadataFormatError {
  enum Kind : std::uint8_t {
    Unreadable = 0,  // "invalid metadata format": metadata.yml could not be read as text
    Yaml = 1,        // "failed to serialized": the text is not valid metadata
  };

  Kind kind;
  std::string yaml_error;  // the reader's reason, for Yaml; not shown to users

  std::string_view display_text() const noexcept;
  // "Unreadable" or Yaml("<reason>").
  std::string debug_text() const;
};

}  // namespace vumiacq::acquisition
