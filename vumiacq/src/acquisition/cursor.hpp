// EventCursor: fast reading of many events of one acquisition.
//
// Acquisition::read_event walks the chunks from 0 and opens files on every
// call. An EventCursor gives the same results (same bytes, same errors for
// the same files) but keeps the chunk it last read open, reads the index in
// blocks and the data through a read-ahead window, so reading a whole
// acquisition in order costs a few syscalls per thousand small events.
//
// How it stays equal to read_event:
//  - For an index inside the range of the open chunk that is already known
//    to exist, it serves from what it read. Index entries and the bytes they
//    point to never change once on file (the writer appends only and writes
//    an event's bytes before its index entry).
//  - For any other index (past the known end of the open chunk, in another
//    chunk, or after the acquisition changed) it stats every chunk before
//    the target again, as read_event would, and re-reads the sizes.
// The one difference: if a writer rewrites a chunk that the cursor has
// already read (the store's own writers never do; they only append to the
// newest chunk and create new chunks empty), the cursor may return the
// older bytes for events it had already indexed.
//
// Use: the vumiacq module's iteration and slicing and the CSV export. One
// cursor per thread; not thread-safe. Holds at most two open files and about
// 1 MiB of buffers. Single reads at any index go through ChunkTable
// (chunk_table.hpp), which keeps a table of the chunks instead of walking
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

struct ChunkStat;

// One chunk opened for reading: both files, a block of index entries and a
// read-ahead window of .bin. It serves events below count(), which its
// owner sets from what it learnt of the .idx size; what it read once stays
// valid because index entries and the bytes they point to never change once
// on file. Used by one thread at a time. Holds two open files and at most
// about 1 MiB of buffers.
class ChunkReader {
 public:
  // Opens chunk `chunk` of `directory` knowing of `events` events.
  // IndexOutOfBounds when either file cannot be opened (as read_event);
  // AccessError (the system's text) when for want of descriptors or memory.
  static std::expected<ChunkReader, AcquisitionError> open(const std::filesystem::path& directory,
                                                           std::uint64_t chunk,
                                                           std::uint64_t events);

  ChunkReader(ChunkReader&&) noexcept = default;
  ChunkReader& operator=(ChunkReader&&) noexcept = default;

  std::uint64_t chunk() const noexcept { return chunk_; }
  std::uint64_t count() const noexcept { return count_; }
  // Never lowers what the read-ahead may serve: a chunk that shrank needs a
  // new reader.
  void set_count(std::uint64_t events) noexcept { count_ = events; }

  int bin_fd() const noexcept { return bin_.get(); }
  int idx_fd() const noexcept { return idx_.get(); }
  // Both open files are the ones `s` describes (same device and inode).
  bool same_files(const ChunkStat& s) const;

  // Event `local` (< count()) of this chunk into `out`, through the
  // read-ahead (for reading in order). Errors as Acquisition::read_event:
  // IndexOutOfBounds for an entry pointing past the end of .bin (or an .idx
  // that shrank), InvalidPath when a read fails. A failed read leaves no
  // read-ahead behind.
  std::expected<void, AcquisitionError> read(std::uint64_t local, Bytes& out);
  // The same for a single read at any index: served from what is held when
  // it can be, otherwise without read-ahead: the block of index entries
  // around it (at most 4 KiB, kept) and the event's bytes alone, one pread
  // each.
  std::expected<void, AcquisitionError> read_single(std::uint64_t local, Bytes& out);
  // Frees the read-ahead window and keeps at most one small block of
  // entries.
  void drop_read_ahead() noexcept;

  // Where event `local` (< count()) lies in .bin, for a caller that sends
  // it from the file instead of reading it: same errors as read(), and the
  // whole extent is checked to be on file. Reads no event bytes.
  struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::expected<Extent, AcquisitionError> extent(std::uint64_t local);

 private:
  ChunkReader(FileDescriptor bin, FileDescriptor idx, std::uint64_t chunk, std::uint64_t events)
      : bin_(std::move(bin)), idx_(std::move(idx)), chunk_(chunk), count_(events) {}

  std::expected<void, AcquisitionError> load_entries(std::uint64_t local_index);
  // Makes entry `local_index` held, reading the aligned block around it.
  std::expected<void, AcquisitionError> load_entry_block(std::uint64_t local_index);
  void drop_window() noexcept;
  // The event's bytes read straight from .bin, without the read-ahead.
  std::expected<void, AcquisitionError> read_direct(std::uint64_t offset, std::uint64_t length, Bytes& out);

  FileDescriptor bin_;
  FileDescriptor idx_;
  std::uint64_t chunk_ = 0;
  std::uint64_t count_ = 0;

  // Index entries [entries_first_, entries_first_ + entries_.size()/8).
  std::uint64_t entries_first_ = 0;
  std::vector<std::uint8_t> entries_;

  // Read-ahead of .bin: bytes [window_offset_, window_offset_ + window_.size()),
  // valid for events with local index < window_valid_count_.
  std::uint64_t window_offset_ = 0;
  std::uint64_t window_valid_count_ = 0;
  std::vector<std::uint8_t> window_;
};

class EventCursor {
 public:
  explicit EventCursor(const Acquisition& acquisition);
  explicit EventCursor(std::filesystem::path directory);

  EventCursor(EventCursor&&) noexcept = default;
  EventCursor& operator=(EventCursor&&) noexcept = default;

  // Same result as Acquisition::read_event(index).
  std::expected<Bytes, AcquisitionError> read(std::uint64_t index);
  // Same, into `out` (resized; its capacity is reused).
  std::expected<void, AcquisitionError> read_into(std::uint64_t index, Bytes& out);

  // Same result as Acquisition::len(); refreshes what the cursor knows.
  std::expected<std::uint64_t, AcquisitionError> len();

  const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  // Finds the chunk holding `index` from scratch, like read_event does.
  std::expected<void, AcquisitionError> locate(std::uint64_t index);

  std::filesystem::path directory_;
  std::optional<ChunkReader> reader_;  // the open chunk
  std::uint64_t base_ = 0;             // global index of its first event
};

}  // namespace vumiacq::acquisition
