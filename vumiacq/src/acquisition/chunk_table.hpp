// ChunkTable: single events at any index, at the same cost on chunk 0 and on
// chunk 1,000.
//
// Acquisition::read_event walks every chunk before the event on each call.
// A ChunkTable keeps a table of the chunks (event count of each, the running
// totals, what stat said of each .idx) and a few open ChunkReaders, and gives
// the same results as Acquisition::len() / read_event() (same bytes, same
// errors) from a few system calls a call:
//  - the directory is stat'ed at every call: deleted, moved away, replaced,
//    or any entry created, removed or renamed in it (a new chunk, a chunk
//    file replaced through a rename) changes what stat says, and the table
//    is built again from the chunk files. A directory whose timestamps are
//    less than kSettleTime old is not trusted to show the next change (file
//    systems stamp with a coarse clock): until it settles, every call builds
//    the table again.
//  - the .idx of the chunk read is fstat'ed: events appended to the last
//    chunk are taken in; any other change of it (shrunk, rewritten) builds
//    the table again.
//  - an index past the known end looks at the last chunk and for a next one.
//  - len() stats the last chunk and the name of the next one.
// What stays unseen: a chunk file other than the one read rewritten in place
// (same file, same directory entry) by another program, and a .bin rewritten
// in place. The store's own writers never do either: they append to the
// newest chunk, create new chunks and cut a finished chunk's .bin to its
// events.
//
// A missing directory (or not a directory) reads as no events: len() 0,
// read IndexOutOfBounds, as Acquisition does.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"
#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

// The table of one acquisition directory. Not thread-safe: one thread at a
// time (SharedChunkTables serialises the calls). Holds up to kReaders chunk
// readers (two open files and up to about 1 MiB each).
class ChunkTable {
 public:
  static constexpr std::size_t kReaders = 4;
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);

  // `settle_time` other than kSettleTime is for tests that set the
  // directory's timestamps themselves.
  explicit ChunkTable(std::filesystem::path directory,
                      std::chrono::nanoseconds settle_time = kSettleTime);

  ChunkTable(ChunkTable&&) noexcept = default;
  ChunkTable& operator=(ChunkTable&&) noexcept = default;

  // Same result as Acquisition::len() on the directory.
  std::expected<std::uint64_t, AcquisitionError> len();
  // Same result as Acquisition::read_event(index).
  std::expected<Bytes, AcquisitionError> read(std::uint64_t index);
  // Same, into `out` (resized; its capacity is reused).
  std::expected<void, AcquisitionError> read_into(std::uint64_t index, Bytes& out);
  // Where the event read() would give lies, for sending it from the file:
  // a descriptor of the chunk's .bin that the caller owns (it stays
  // readable whatever happens to the directory), offset and length. Reads
  // no event bytes; the extent is checked to be on file. Same errors as
  // read(), except for chunk files that keep changing under three builds
  // of the table: InvalidPath, where read() reads them the store's way.
  struct EventFile {
    FileDescriptor bin;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::expected<EventFile, AcquisitionError> locate(std::uint64_t index);

  const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  struct DirectoryStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t modified_sec = 0, modified_nsec = 0, changed_sec = 0, changed_nsec = 0;
    bool operator==(const DirectoryStamp&) const = default;
  };
  struct Chunk {
    ChunkStat stat;
    std::uint64_t end = 0;  // events in this chunk and all before it
  };

  // Stats the directory and builds the table again when it changed (or has
  // not settled). False when it is not a directory (the table is emptied).
  bool check_directory();
  void rebuild();
  // Reader of chunk `k`, opened if needed, whose .idx still says what the
  // table does (growth of the last chunk is taken in). Null with `rebuilt`
  // set when the table had to be built again; an error when the chunk
  // cannot be opened.
  std::expected<ChunkReader*, AcquisitionError> reader_for(std::size_t k, bool& rebuilt);
  // Takes in events appended to the last chunk and new chunks.
  void look_past_end();
  std::uint64_t total() const noexcept { return chunks_.empty() ? 0 : chunks_.back().end; }
  void drop_readers_from(std::size_t k);

  std::filesystem::path directory_;
  std::chrono::nanoseconds settle_time_;
  bool present_ = false;
  bool settled_ = false;
  DirectoryStamp stamp_;
  std::vector<Chunk> chunks_;
  // How the walk over the chunks ended: Missing, or Unreadable (InvalidPath
  // for anything at or past it).
  ChunkStat::State tail_ = ChunkStat::Missing;
  std::vector<ChunkReader> readers_;  // most recently used first
};

// A few ChunkTables shared by the whole process, keyed by directory path
// (as given), for single reads from anywhere: the vumiacq module's
// raw_event / parsed_event / acq[i] / len(), and server routes.
//
// Thread-safe: any thread may call at any time. Calls on the same directory
// are serialised (one lock per table, held for the read); calls on
// different directories run in parallel. Blocks on the file system like
// Acquisition does: callers on the async runtime run it on its blocking pool.
class SharedChunkTables {
 public:
  static constexpr std::size_t kTables = 4;

  // The process's instance (never destroyed).
  static SharedChunkTables& instance();

  // Same results as Acquisition::len() / read_event() of `directory`.
  std::expected<std::uint64_t, AcquisitionError> len(const std::filesystem::path& directory);
  std::expected<Bytes, AcquisitionError> read_event(const std::filesystem::path& directory,
                                                    std::uint64_t index);
  std::expected<void, AcquisitionError> read_event_into(const std::filesystem::path& directory,
                                                        std::uint64_t index, Bytes& out);
  // ChunkTable::locate of `directory`.
  std::expected<ChunkTable::EventFile, AcquisitionError> locate_event(
      const std::filesystem::path& directory, std::uint64_t index);

 private:
  struct Slot {
    std::mutex mutex;
    ChunkTable table;
    explicit Slot(const std::filesystem::path& directory) : table(directory) {}
  };
  std::shared_ptr<Slot> slot(const std::filesystem::path& directory);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Slot>> slots_;  // most recently used first
};

}  // namespace vumiacq::acquisition
