// Export of chosen events of an acquisition to CSV files.
//
// The indices are cut into groups of 1000 consecutive entries (neither
// sorted nor made unique); group k is written to
// "<acquisition name> (chunk k).csv" in the output directory, which must
// exist. An existing file of that name is truncated. Each event is read,
// parsed with the parser of the acquisition's model and, when pedestals are
// given, corrected; an event that fails any of these is left out silently.
// File content: csv_table.hpp. Runs on the calling thread and needs no
// Python interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vumiacq/src/acquisition/cursor.hpp"
#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/metadata.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/calibration/pedestals.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::csv {

enum class ExportErrorKind : std::uint8_t {
  InvalidPath,     // "invalid path": a group file's directory does not exist
  AccessDenied,    // "file access was denied"
  InvalidFormat,   // "invalid format" (not produced)
  InvalidOptions,  // "specified options are invalid for the data being exported"
  Csv,             // "error occurred while exporting as csv": a write, flush or close failed
  Parsing,         // "error occurred while parsing": the model has no parser
  Acquisition,     // "error occurred while accessing acquisition": metadata unreadable
  Unknown,         // "unknown": a group file could not be opened for another reason
};

// The fixed text of a kind (what follows "Could not export: ").
std::string_view error_text(ExportErrorKind kind) noexcept;

struct ExportError {
  ExportErrorKind kind;
  std::optional<parsing::ParseErrorKind> parse_error;               // for Parsing
  std::optional<acquisition::MetadataFormatError> metadata_error;  // for Acquisition
  std::error_code io_error;  // for file errors; never part of the text

  std::string_view text() const noexcept { return error_text(kind); }
};

inline constexpr std::size_t kGroupSize = 1000;

// ENOENT -> InvalidPath, EACCES/EPERM -> AccessDenied, anything else Unknown.
ExportErrorKind export_error_from_io(std::error_code error) noexcept;

// "<name> (chunk <group>).csv"
std::string group_file_name(std::string_view acquisition_name, std::size_t group);

// True for the models whose files carry a timing column per channel.
bool has_timing_columns(std::string_view model) noexcept;

// The events of one group in index order, without those that cannot be
// read, parsed or corrected, put into events[0, n) for the returned n.
// `events` is reused from group to group (grown as needed, never shrunk)
// so that parsing fills lists that already have their capacity.
std::size_t collect_group_events(acquisition::EventCursor& cursor,
                                 const parsing::EventParser& parser,
                                 const acquisition::Params& params,
                                 const calibration::Pedestals* pedestals,
                                 std::span<const std::uint64_t> indices,
                                 std::vector<parsing::ParsedEvent>& events);

// Writes every group file. group_size must not be 0 (InvalidOptions).
std::expected<void, ExportError> write_csv_groups(const acquisition::Acquisition& acq,
                                                  std::span<const std::uint64_t> indices,
                                                  const calibration::Pedestals* pedestals,
                                                  const std::filesystem::path& out_dir,
                                                  std::size_t group_size = kGroupSize);

// The whole export: the metadata must be readable first (else the metadata
// error, and nothing is written); pedestals are read when asked for and
// silently skipped when they cannot be.
using ExportFailure = std::variant<acquisition::MetadataFormatError, ExportError>;
std::expected<void, ExportFailure> export_acquisition_csv(const acquisition::Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const std::filesystem::path& out_dir,
                                                          bool pedestals_correction);

}  // namespace vumiacq::csv
