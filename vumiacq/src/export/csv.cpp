/*
 * Writes chosen events of an acquisition to CSV files, one per group of indices.
 * export_acquisition_csv checks the metadata and optionally reads pedestals; write_csv_groups then
 * checks the options, builds one parser, one cursor and one event buffer, and hands each group to
 * write_group_file, which creates the file, fills the buffer through collect_group_events, writes
 * it and closes it. The first failing group ends the export, and files written before it stay.
 */
#include "vumiacq/src/export/csv.hpp"

#include <fmt/format.h>

#include <memory>

#include "vumiacq/src/export/csv_table.hpp"
#include "vumiacq/src/export/output_file.hpp"
#include "vumiacq/src/parsing/metadata_params.hpp"

namespace vumiacq::csv {
namespace {

// The acquisition's name; for a path like "." or "..", the name of the
// directory it resolves to.
std::optional<std::string> acquisition_name(const acquisition::Acquisition& acq) {
  // A path like "." has no name of its own, so its canonical absolute path is opened again and
  // that name taken; any failure gives none, reported by the caller as InvalidPath.
  if (auto name = acq.name()) return name;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(acq.path(), ec);
  if (ec) return std::nullopt;
  auto resolved = acquisition::Acquisition::open(std::move(canonical));
  if (!resolved) return std::nullopt;
  return resolved->name();
}

// Only the kind is set; callers fill the detail field that applies.
ExportError error_of(ExportErrorKind kind) { return ExportError{kind, {}, {}, {}}; }

std::expected<void, ExportError> write_group_file(const std::filesystem::path& file,
                                                  acquisition::EventCursor& cursor,
                                                  const parsing::EventParser& parser,
                                                  const acquisition::Params& params,
                                                  const calibration::Pedestals* pedestals,
                                                  std::span<const std::uint64_t> indices,
                                                  bool with_timing,
                                                  std::vector<parsing::ParsedEvent>& events) {
  // Created before any event is read, so the file exists even when no event of the group survives.
  auto out = OutputFile::create(file);
  if (!out) {
    // An open failure is mapped by its code, and the code is kept for the caller.
    ExportError e = error_of(export_error_from_io(out.error()));
    e.io_error = out.error();
    return std::unexpected(e);
  }
  const std::size_t n = collect_group_events(cursor, parser, params, pedestals, indices, events);
  const std::error_code written = write_csv_file(
      *out, std::span<const parsing::ParsedEvent>(events.data(), n), params.samples, with_timing);
  // The file is closed either way; a failed final flush or close counts.
  auto closed = out->close();
  if (written || !closed) {
    ExportError e = error_of(ExportErrorKind::Csv);
    // A write error is reported over a close error when both happen.
    e.io_error = written ? written : closed.error();
    return std::unexpected(e);
  }
  return {};
}

}  // namespace

std::string_view error_text(ExportErrorKind kind) noexcept {
  switch (kind) {
    case ExportErrorKind::InvalidPath: return "invalid path";
    case ExportErrorKind::AccessDenied: return "file access was denied";
    case ExportErrorKind::InvalidFormat: return "invalid format";
    case ExportErrorKind::InvalidOptions:
      return "specified options are invalid for the data being exported";
    case ExportErrorKind::Csv: return "error occurred while exporting as csv";
    case ExportErrorKind::Parsing: return "error occurred while parsing";
    case ExportErrorKind::Acquisition: return "error occurred while accessing acquisition";
    case ExportErrorKind::Unknown: return "unknown";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

ExportErrorKind export_error_from_io(std::error_code error) noexcept {
  // Matches by generic error condition, so a system code with the same errno matches too.
  if (error == std::errc::no_such_file_or_directory) return ExportErrorKind::InvalidPath;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return ExportErrorKind::AccessDenied;
  }
  return ExportErrorKind::Unknown;
}

std::string group_file_name(std::string_view acquisition_name, std::size_t group) {
  return fmt::format("{} (chunk {}).csv", acquisition_name, group);
}

bool has_timing_columns(std::string_view model) noexcept {
  return parsing::parser_for_model(model) == parsing::ParserKind::Vindelv1;
}

std::size_t collect_group_events(acquisition::EventCursor& cursor,
                                 const parsing::EventParser& parser,
                                 const acquisition::Params& params,
                                 const calibration::Pedestals* pedestals,
                                 std::span<const std::uint64_t> indices,
                                 std::vector<parsing::ParsedEvent>& events) {
  // Grows only; slots past this group's count keep earlier contents and capacity.
  if (events.size() < indices.size()) events.resize(indices.size());
  std::size_t n = 0;
  acquisition::Bytes raw;
  for (const std::uint64_t index : indices) {
    // raw is reused for every read; an unreadable index uses no slot.
    if (!cursor.read_into(index, raw)) continue;
    // A failed parse or correction leaves the slot to the next index.
    parsing::ParsedEvent& slot = events[n];
    if (!parser.parse_into(std::span<const std::uint8_t>(raw), slot)) continue;
    if (pedestals != nullptr && !calibration::subtract_pedestals(*pedestals, slot, params)) {
      continue;
    }
    // Only a fully processed event advances n: for indices {5, 7, 9} where 7 fails to parse,
    // events[0] holds 5, events[1] holds 9, and 2 is returned.
    ++n;
  }
  return n;
}

std::expected<void, ExportError> write_csv_groups(const acquisition::Acquisition& acq,
                                                  std::span<const std::uint64_t> indices,
                                                  const calibration::Pedestals* pedestals,
                                                  const std::filesystem::path& out_dir,
                                                  std::size_t group_size) {
  auto metadata = acq.metadata();
  if (!metadata) {
    ExportError e = error_of(ExportErrorKind::Acquisition);
    e.metadata_error = metadata.error();
    return std::unexpected(e);
  }
  // Checked before group_size, so no indices with group_size 0 succeeds and writes nothing.
  if (indices.empty()) return {};
  if (group_size == 0) return std::unexpected(error_of(ExportErrorKind::InvalidOptions));
  auto params = std::make_shared<const acquisition::Params>(std::move(metadata->params));
  // Checked before any file is created, so an unsupported model writes nothing.
  if (!parsing::parser_for_model(params->model)) {
    ExportError e = error_of(ExportErrorKind::Parsing);
    e.parse_error = parsing::ParseErrorKind::UnsupportedModel;
    return std::unexpected(e);
  }
  const auto name = acquisition_name(acq);
  if (!name) return std::unexpected(error_of(ExportErrorKind::InvalidPath));

  const parsing::EventParser parser(parsing::parser_params(params));
  const bool with_timing = has_timing_columns(params->model);
  acquisition::EventCursor cursor(acq);
  std::vector<parsing::ParsedEvent> events;
  for (std::size_t first = 0, group = 0; first < indices.size(); first += group_size, ++group) {
    // The last group takes what is left: 2500 indices in groups of 1000 give groups 0, 1 and 2 of
    // 1000, 1000 and 500 entries.
    const auto part = indices.subspan(first, std::min(group_size, indices.size() - first));
    auto done = write_group_file(out_dir / group_file_name(*name, group), cursor, parser,
                                 *params, pedestals, part, with_timing, events);
    if (!done) return done;
  }
  return {};
}

std::expected<void, ExportFailure> export_acquisition_csv(const acquisition::Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const std::filesystem::path& out_dir,
                                                          bool pedestals_correction) {
  // Checked here so its error comes back as the MetadataFormatError alternative, not wrapped in an
  // ExportError.
  if (auto metadata = acq.metadata(); !metadata) {
    return std::unexpected(ExportFailure(metadata.error()));
  }
  std::optional<calibration::Pedestals> pedestals;
  // When the pedestals cannot be read the optional stays empty and the export runs without
  // correction.
  if (pedestals_correction) pedestals = calibration::read_pedestals(acq);
  auto done = write_csv_groups(acq, indices, pedestals ? &*pedestals : nullptr, out_dir);
  if (!done) return std::unexpected(ExportFailure(std::move(done.error())));
  return {};
}

}  // namespace vumiacq::csv
