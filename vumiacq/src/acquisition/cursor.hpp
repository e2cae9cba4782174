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
// 1 MiB of buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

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
  std::expected<void, AcquisitionError> open_chunk(std::uint64_t chunk);
  std::expected<void, AcquisitionError> load_entries(std::uint64_t local_index);
  std::expected<void, AcquisitionError> read_local(std::uint64_t local_index, Bytes& out);

  std::filesystem::path directory_;

  // The open chunk.
  bool open_ = false;
  std::uint64_t chunk_ = 0;
  std::uint64_t base_ = 0;   // global index of its first event
  std::uint64_t count_ = 0;  // its event count when last checked
  FileDescriptor bin_;
  FileDescriptor idx_;

  // Index entries [entries_first_, entries_first_ + entries_.size()/8).
  std::uint64_t entries_first_ = 0;
  std::vector<std::uint8_t> entries_;

  // Read-ahead of .bin: bytes [window_offset_, window_offset_ + window_.size()),
  // valid for events with local index < window_valid_count_.
  std::uint64_t window_offset_ = 0;
  std::uint64_t window_valid_count_ = 0;
  std::vector<std::uint8_t> window_;
};

}  // namespace vumiacq::acquisition
