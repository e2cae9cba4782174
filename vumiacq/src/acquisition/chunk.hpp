// Chunk files: where an acquisition's events live.
//
// Chunk n is the pair "<n>.bin" / "<n>.idx" in the acquisition directory.
//
// <n>.bin (little-endian):  u32 1 | u32 M | M bytes chunk metadata | events...
//   The events' bytes back to back, no separators. While a chunk is being
//   written the file is preallocated to the writer's capacity (zeros past the
//   last event); finalising cuts it to the end of the last event.
// <n>.idx: one 8-byte entry per event: u32 LE offset in .bin, u32 LE length.
//   Event count = file size / 8 (a trailing partial entry does not count).
//
// The writer puts an index entry into .idx only after the event's bytes are
// in .bin, so a reader never sees an entry whose bytes are not written yet.
// Entries go out in batches; a reader sees every event once the writer is
// finalised (truncate()), which the storage worker does when events pause.
// Readers use pread only (no mapping): the writer shrinking a file can never
// crash a reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

inline constexpr std::uint64_t kDefaultChunkCapacity = 500'000'000;
// Size of the writer's .bin buffer; events of this size or more bypass it.
inline constexpr std::size_t kChunkWriteBufferSize = 8192;
// write_events: events this long or longer are written from the caller's
// memory, this many at most per gathered write.
inline constexpr std::size_t kGatherMinEvent = 512;
inline constexpr std::size_t kGatherEvents = 1024;
inline constexpr std::uint32_t kChunkHeaderVersion = 1;
inline constexpr std::uint64_t kChunkHeaderSize = 8;
inline constexpr std::uint64_t kIndexEntrySize = 8;
// Index entries are written in batches, after their events' bytes: once this
// many entry bytes wait, or this much indexed-to-be data is in .bin, and at
// every truncate().
inline constexpr std::size_t kIndexBatchBytes = 8192;
inline constexpr std::uint64_t kIndexBatchData = 4 << 20;
// Readers check events longer than this against the data file's size
// before allocating room for them.
inline constexpr std::uint64_t kLargeEventCheck = 1 << 20;

class WriteChunkFile;

// Options of a new chunk writer.
class WriteChunkFileBuilder {
 public:
  // Defaults: no metadata, capacity 500000000, buffering 256 pages.
  WriteChunkFileBuilder();

  // Chunk metadata, written by build() right after the header (replaces any
  // earlier value).
  WriteChunkFileBuilder& metadata(std::span<const std::uint8_t> bytes);
  WriteChunkFileBuilder& metadata(std::string_view text);
  // Size the .bin file is preallocated to; no event may make the chunk reach
  // it. At most 2^32 (offsets are 32-bit): build() refuses more with
  // CreationError.
  WriteChunkFileBuilder& capacity(std::uint64_t bytes);
  // Shown in the writer's debug form only.
  WriteChunkFileBuilder& buffering(std::uint64_t bytes);

  // Creates chunk `chunk` of `acquisition` as a new, empty pair and, when
  // metadata was set, writes the header. Neither file may exist yet in any
  // form (links are never followed, existing files never emptied).
  // Errors: InvalidPath (a file exists already or cannot be created),
  // CreationError, or those of WriteChunkFile::write_metadata. A build that
  // fails removes the files it created (only those, checked by inode), so
  // the same number can be built again once the cause is gone.
  std::expected<WriteChunkFile, AcquisitionError> build(const Acquisition& acquisition,
                                                        std::uint64_t chunk) const;
  std::expected<WriteChunkFile, AcquisitionError> build(const std::filesystem::path& directory,
                                                        std::uint64_t chunk) const;

 private:
  std::optional<std::vector<std::uint8_t>> metadata_;
  std::uint64_t capacity_;
  std::uint64_t buffering_;
};

// The writer of one chunk. Used by one thread at a time. Move-only; dropping
// it finalises the chunk (truncate(), result ignored).
class WriteChunkFile {
 public:
  WriteChunkFile(WriteChunkFile&&) noexcept;
  WriteChunkFile& operator=(WriteChunkFile&&) noexcept;
  WriteChunkFile(const WriteChunkFile&) = delete;
  WriteChunkFile& operator=(const WriteChunkFile&) = delete;
  ~WriteChunkFile();

  // Writes header and metadata straight to the file. MetadataAlreadyWritten
  // on a second call; CreationError when the write fails (or the metadata is
  // longer than a u32 can say).
  std::expected<void, AcquisitionError> write_metadata(std::span<const std::uint8_t> bytes);

  // Appends one event. MetadataMissing before the metadata; FullChunk when
  // last_event_offset() + size >= capacity() (writer unchanged); WriteError
  // when preallocating or writing out buffered data fails. On WriteError
  // the events not yet in the files are dropped and last_event_offset()
  // goes back to the end of the last event whose bytes and index entry are
  // both on file, so index and data never go out of step.
  std::expected<void, AcquisitionError> write_event(std::span<const std::uint8_t> event);

  // Appends events in order, as write_event would one by one, up to the
  // first that would make the chunk reach capacity(); returns how many it
  // took (0 when the first does not fit; the writer is then unchanged).
  // Events of kGatherMinEvent bytes or more go from the caller's memory to
  // the file in one gathered write per kGatherEvents of them (no copy into
  // the buffer); shorter ones through the buffer. Errors as write_event, for
  // the whole call.
  std::expected<std::size_t, AcquisitionError> write_events(std::span<const Bytes> events);

  // Finalises the chunk as far as written: writes out the buffer (then the
  // index entries for it) and cuts .bin to last_event_offset(). Further
  // events are still accepted (appended without preallocating again).
  // WriteError on failure (logged).
  std::expected<void, AcquisitionError> truncate();

  std::uint64_t capacity() const noexcept { return capacity_; }
  // Offset in .bin where the next event goes (end of the last accepted
  // event); 0 until the metadata is written.
  std::uint64_t last_event_offset() const noexcept { return last_event_offset_; }
  // Bytes not yet on file: buffered event bytes and pending index entries.
  // Non-zero exactly when truncate() has something to write.
  std::uint64_t unwritten_amount() const noexcept { return buffer_.size() + pending_index_.size(); }
  // Events accepted whose index entries are not on file yet: a reader does
  // not see them.
  std::uint64_t unindexed_events() const noexcept { return pending_index_.size() / kIndexEntrySize; }
  bool metadata_written() const noexcept { return metadata_written_; }
  bool allocated() const noexcept { return allocated_; }

  // WriteChunkFile { allocated: .., bin_file: .., buffering: .., capacity: ..,
  // last_event_offset: .., unwritten_amount: .. }
  std::string debug_text() const;

 private:
  friend class WriteChunkFileBuilder;
  WriteChunkFile(FileDescriptor bin, FileDescriptor idx, std::filesystem::path bin_path,
                 std::uint64_t capacity, std::uint64_t buffering);

  // Closes both files without finalising (a failed build).
  void discard() noexcept;
  std::expected<void, AcquisitionError> allocate();
  // Writes the buffer to .bin, then every pending index entry to .idx.
  std::expected<void, AcquisitionError> flush();
  std::expected<void, AcquisitionError> write_buffer();
  std::expected<void, AcquisitionError> write_index();
  // write_index once enough entries or data wait for it.
  std::expected<void, AcquisitionError> maybe_write_index();
  // Drops everything not indexed on file after a failed write.
  void roll_back();

  FileDescriptor bin_;
  FileDescriptor idx_;
  std::filesystem::path bin_path_;
  std::uint64_t capacity_ = 0;
  std::uint64_t buffering_ = 0;
  std::uint64_t last_event_offset_ = 0;
  // End of the bytes in .bin; the buffer starts here.
  std::uint64_t file_offset_ = 0;
  // End of the last event whose bytes and index entry are both on file.
  std::uint64_t committed_offset_ = 0;
  // Index entries on file (the .idx write position is 8 times this).
  std::uint64_t committed_entries_ = 0;
  bool metadata_written_ = false;
  bool allocated_ = false;
  std::vector<std::uint8_t> buffer_;         // event bytes not yet in .bin
  // Entries not yet in .idx: of buffered events and of events whose bytes
  // are in .bin already.
  std::vector<std::uint8_t> pending_index_;
};

// An opened chunk for reading: both files read-only, nothing cached; every
// call reads the files' current state.
class ReadChunkFile {
 public:
  // InvalidPath when either file cannot be opened; AccessError (the
  // system's text) when for want of descriptors or memory.
  static std::expected<ReadChunkFile, AcquisitionError> open(const Acquisition& acquisition,
                                                             std::uint64_t chunk);
  static std::expected<ReadChunkFile, AcquisitionError> open(
      const std::filesystem::path& directory, std::uint64_t chunk);

  // .idx size / 8. InvalidPath when the size cannot be read or .idx is not a
  // regular file.
  std::expected<std::uint64_t, AcquisitionError> event_count() const;

  // A copy of event `index` of this chunk. IndexOutOfBounds when the entry is
  // past the end of .idx or points past the end of .bin; InvalidPath when a
  // file cannot be read.
  std::expected<Bytes, AcquisitionError> read_chunk_event(std::uint64_t index) const;

 private:
  ReadChunkFile(FileDescriptor bin, FileDescriptor idx) : bin_(std::move(bin)), idx_(std::move(idx)) {}

  FileDescriptor bin_;
  FileDescriptor idx_;
};

// What chunk n looks like on disk right now, from two stats (nothing opened).
struct ChunkStat {
  enum State : std::uint8_t {
    Missing,     // one of the two files does not exist: the walk ends here
    Present,     // both exist; `events` is the .idx size / 8
    Unreadable,  // .idx is not a regular file
  };
  State state = Missing;
  std::uint64_t events = 0;
  std::uint64_t bin_inode = 0, idx_inode = 0, bin_device = 0, idx_device = 0;
  // .idx status change time (st_ctim): any write, truncation or rename.
  std::int64_t idx_changed_sec = 0, idx_changed_nsec = 0;
};
ChunkStat stat_chunk(const std::filesystem::path& directory, std::uint64_t chunk);

// Number of chunks 0..n-1 whose two files are both regular files, links
// not followed (lstat): where a writer may start a new chunk. Never fails.
std::uint64_t count_whole_chunks(const std::filesystem::path& directory);

// The error of a chunk file that did not open (`ec`): AccessError with the
// system's text when the process is out of descriptors or memory for now,
// else `otherwise`.
AcquisitionError chunk_open_error(const std::error_code& ec, AcquisitionError::Kind otherwise);

// "<n>.bin" / "<n>.idx" inside `directory`.
std::filesystem::path chunk_bin_path(const std::filesystem::path& directory, std::uint64_t chunk);
std::filesystem::path chunk_idx_path(const std::filesystem::path& directory, std::uint64_t chunk);

}  // namespace vumiacq::acquisition
