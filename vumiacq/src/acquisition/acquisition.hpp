// The acquisition store: one directory per acquisition.
//
// Layout of an acquisition directory:
//   metadata.yml            YAML text of one Metadata (its presence makes the
//                           directory an acquisition)
//   0.bin 0.idx 1.bin ...   chunk pairs, numbered from 0 (see chunk.hpp)
//   readout_metadata, pedestals_calibration, timing_calibration,
//   adc2mv_calibration      calibration files, opaque bytes
// Anything else is ignored (but counted by total_size).
//
// An Acquisition is only a path that passed the validity test once; it holds
// no open file and caches nothing, so it stays usable while another thread or
// process writes the same directory. All operations block on the file system:
// callers on the async runtime run them on its blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/metadata.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kMetadataFile = "metadata.yml";
// Files larger than these are refused from their size, unread. The server
// never writes a metadata.yml above its 2 MiB body limit; a calibration file
// may be as large as the route storing it accepts.
inline constexpr std::uint64_t kMaxMetadataFileSize = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxMiscDataSize = std::uint64_t{256} << 20;

// Calibration file kinds; the name is the file name and the API name.
enum class MiscDataKind : std::uint8_t {
  readout_metadata = 0,
  pedestals_calibration = 1,
  timing_calibration = 2,
  adc2mv_calibration = 3,
};

inline constexpr std::array<MiscDataKind, 4> kAllMiscDataKinds = {
    MiscDataKind::readout_metadata, MiscDataKind::pedestals_calibration,
    MiscDataKind::timing_calibration, MiscDataKind::adc2mv_calibration};

std::string_view to_string(MiscDataKind kind) noexcept;
// Exact, case-sensitive match of the whole name.
std::optional<MiscDataKind> misc_data_kind_from_name(std::string_view name) noexcept;

struct MiscData {
  Bytes data;
  MiscDataKind kind;
};

class Acquisition {
 public:
  // True when `path` exists (links followed), is a directory and holds an
  // entry named metadata.yml of any kind. Never fails; reads no content.
  static bool is_valid(const std::filesystem::path& path);

  // The acquisition at `path` (kept as given), or InvalidPath.
  static std::expected<Acquisition, AcquisitionError> open(std::filesystem::path path);

  // Creates the directory `root` (its parent must exist) with metadata.yml
  // rendered from `metadata`. Errors: InvalidMetadata (nothing created),
  // AlreadyExists (anything at `root`, left untouched), InvalidPath (other
  // mkdir failures), CreationError (metadata.yml not written; the directory
  // made here is removed again). Logs under `vumiacq::acquisition`.
  static std::expected<Acquisition, AcquisitionError> create(std::filesystem::path root,
                                                             const Metadata& metadata);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The last path component (a trailing separator ignored). nullopt for a
  // path without a plain last name (root, ".", "..") or one that is not
  // valid UTF-8.
  std::optional<std::string> name() const;

  // The text of metadata.yml exactly as stored. Any failure (missing,
  // unreadable, a directory, larger than kMaxMetadataFileSize, invalid
  // UTF-8) is AccessError carrying "failed to read metadata".
  std::expected<std::string, AcquisitionError> metadata_str() const;

  // metadata.yml read again and parsed: Unreadable or Yaml on failure.
  std::expected<Metadata, MetadataFormatError> metadata() const;

  // Sum of the sizes of every entry under the directory, going into
  // sub-directories that are not symbolic links (a link counts its own size),
  // at any depth within a few descriptors (tree_walk.hpp). An entry gone
  // between the listing and its look is skipped; any other failure (out of
  // descriptors or memory included) is AccessError carrying "failed to read
  // acquisition", its os_error() telling why.
  std::expected<std::uint64_t, AcquisitionError> total_size() const;

  // Replaces the calibration file of `data.kind` with `data.data` (written to
  // a temporary file beside it, then renamed over it, so readers see the old
  // or the new file, never a torn one). Any failure: WriteError.
  std::expected<void, AcquisitionError> write_misc_data(const MiscData& data) const;
  // The same from bytes held elsewhere (not copied).
  std::expected<void, AcquisitionError> write_misc_data(MiscDataKind kind,
                                                        std::span<const std::uint8_t> data) const;

  // The whole calibration file: NoSuchMiscData when it does not exist,
  // AccessError (with the OS message) for any other failure, "File too
  // large" (EFBIG) for one larger than kMaxMiscDataSize.
  std::expected<MiscData, AcquisitionError> read_misc_data(MiscDataKind kind) const;
  // The calibration file opened for reading, and its size, for a caller
  // that sends it from the file: read_misc_data's errors, no byte read. A
  // file replaced meanwhile (write_misc_data renames over it) stays the old
  // one for this descriptor.
  struct MiscDataFile {
    FileDescriptor file;
    std::uint64_t size = 0;
  };
  std::expected<MiscDataFile, AcquisitionError> open_misc_data(MiscDataKind kind) const;

  // Renames the directory to `destination` (its parent must exist) and points
  // this handle there. Never replaces an existing destination. Errors:
  // InvalidPath (this path is no longer an acquisition), AlreadyExists,
  // Unknown (other rename failures, logged).
  std::expected<void, AcquisitionError> move_to(std::filesystem::path destination);

  // ---- chunk walking (implemented in chunk.cpp) ----

  // Number of chunk pairs 0..n-1 present without a gap. Never fails.
  std::uint64_t chunk_count() const;

  // Total number of events over chunks 0..chunk_count()-1; InvalidPath when
  // an index file of a present chunk cannot be read.
  std::expected<std::uint64_t, AcquisitionError> len() const;

  // The event with global index `index`, counted from 0 across the chunks.
  // IndexOutOfBounds past the last event (or for an index entry pointing past
  // its data file); InvalidPath when a chunk file cannot be read;
  // AccessError (the system's text) when the chunk holding it cannot be
  // opened for want of descriptors or memory. Opens the
  // files it needs anew on every call; for reading many events in order use
  // EventCursor (cursor.hpp).
  std::expected<Bytes, AcquisitionError> read_event(std::uint64_t index) const;

 private:
  explicit Acquisition(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

// ---- listing ----
// The steps are separate so that a caller on an async runtime can run them
// on its blocking pool, a group at a time (src/web_api/routes/acquisition_listing.hpp).

inline constexpr std::size_t kListGroupSize = 20;

// The acquisitions directly under `root`, in directory order (not sorted):
// check_group_task over list_entries.
std::expected<std::vector<Acquisition>, AcquisitionError> list_acquisitions(const std::filesystem::path& root);

// The paths of the entries of `root`, in directory order. An unreadable root
// (or one with a NUL in it) gives an empty list; the first entry that cannot
// be read ends it (the entries before it are kept). A root that cannot be
// opened or read for want of descriptors or memory (is_resource_shortage)
// is AccessError with the system's error: nothing was listed.
std::expected<std::vector<std::filesystem::path>, AcquisitionError> list_entries(const std::filesystem::path& root);

// Cuts `paths` into consecutive groups of kListGroupSize (the last one
// shorter), in order.
std::vector<std::vector<std::filesystem::path>> group_paths(std::vector<std::filesystem::path> paths);

// Tests each path with Acquisition::open and keeps those that pass, in order.
std::vector<Acquisition> check_group_task(const std::vector<std::filesystem::path>& paths);

}  // namespace vumiacq::acquisition
