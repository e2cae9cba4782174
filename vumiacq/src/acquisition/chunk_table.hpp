// ChunkTable: single events at any index, at the same cost on chunk 0 and on
// chunk 1,000, and right after the directory changed.
//
// Acquisition::read_event walks every chunk before the event on each call.
// A ChunkTable keeps a table of the chunks (event count of each, the running
// totals, what stat said of each .idx) and the files of many chunks open,
// and gives the same results as Acquisition::len() / read_event() (same
// bytes, same errors).
//
// How it sees changes. The directory is stat'ed at every call: deleted,
// moved away or replaced (itself or a directory above it), it is seen.
// Inside it, one of two change tests:
//  - Watched (inotify; the default on local file systems): every create,
//    delete, rename and write of an entry in the directory is queued by the
//    kernel before the call that made it returns, and one non-blocking read
//    of the queue per call takes them in: a new chunk or events appended to
//    the last chunk cost a stat or two of that chunk; a chunk created,
//    removed, renamed or its .idx rewritten anywhere else builds the table
//    again (a stat pair per chunk), once. No settle window. All the tables
//    of the process share one inotify instance (one descriptor however
//    many directories are watched): what a table's read brings for other
//    directories is kept for their tables in a few numbers each (the
//    lowest chunk created, removed or renamed, ...), so a table not called
//    for a long time takes in what changed meanwhile at the same cost.
//    Only when the kernel's queue overflows (16,384 changes by default
//    with no table called meanwhile; the store's writer makes about two a
//    batch of index entries) does every table build itself again, once.
//  - Timestamps (network file systems, where changes made by other hosts
//    raise no event, and wherever a watch cannot be set up, e.g. out of
//    inotify instances or watches): any entry created, removed or renamed
//    changes what stat says of the directory, and the table is built
//    again. A directory whose timestamps are less than kSettleTime old is
//    not trusted to show the next change (file systems stamp with a coarse
//    clock): until it settles, every call builds the table again. The .idx
//    of the chunk read is fstat'ed at every read: events appended to the
//    last chunk are taken in, any other change of it builds the table
//    again; an index past the known end and len() look at the last chunk
//    and for a next one.
//
// Cost of a call, the table built: watched, a stat and a read (plus, for an
// event not in a chunk read just before, a pread of its bytes, and of a
// block of index entries the first time); by timestamps, a stat and an
// fstat more, and len() four stats. A chunk not yet open costs two opens,
// two fstats and a getrlimit more (and a pread of index entries; at the
// budget below, two closes of the chunk read longest ago). No lock of the
// process is taken for the watch: a call waits only for another call
// filing changes it took from the queue.
//
// A process forked with tables (Python's multiprocessing) sets up an
// inotify instance of its own at the first call, and each table its watch
// again (building itself again) at its first call: the queue would be
// shared.
//
// What stays unseen: watched, a chunk file written through a hard or
// symbolic link in another directory or through a shared mapping, and a
// .bin rewritten in place; by timestamps, a chunk file other than the one read rewritten in
// place (same file, same directory entry) by another program, and a .bin
// rewritten in place. The store's own writers never do either: they append
// to the newest chunk, create new chunks and cut a finished chunk's .bin to
// its events.
//
// A missing directory (or not a directory) reads as no events: len() 0,
// read IndexOutOfBounds, as Acquisition does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"
#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

// The table of one acquisition directory. Thread-safe: its calls are
// serialised by a lock of its own (the process's budget of open chunks
// also takes it, to close a chunk of a table no call is using).
//
// Open files: a chunk read keeps its two files open. All the tables of the
// process together keep at most one chunk open per eight descriptors of
// the soft RLIMIT_NOFILE (a quarter of the limit, read at every chunk
// opened), in one order of reading over the chunks of every table: a
// chunk opened when the budget is reached first closes the chunk read
// longest ago, whichever table holds it (one whose table is in a call on
// another thread is passed over). Besides, the process's one inotify
// instance. An open chunk deleted or replaced keeps its disk space until
// the table's next call closes it (or the budget does, or close_files(),
// or the table goes; the server drops the shared table of an acquisition
// it removes). Memory: about 90 bytes per chunk, up to 4 KiB of index
// entries and a node of the order per open chunk, and a read-ahead (about
// 1 MiB at most) for the kReaders chunks last read in order.
//
// Errors: those of Acquisition, and AccessError (with the system's text)
// for a chunk that cannot be opened for want of descriptors or memory:
// never an index out of bounds for an event that is there.
class ChunkTable {
 public:
  static constexpr std::size_t kReaders = 4;
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);

  enum class ChangeTest {
    Watch,       // watched where the file system allows it, else timestamps
    Timestamps,  // timestamps only
  };

  // `settle_time` other than kSettleTime, and ChangeTest::Timestamps, are
  // for tests.
  explicit ChunkTable(std::filesystem::path directory,
                      std::chrono::nanoseconds settle_time = kSettleTime,
                      ChangeTest change_test = ChangeTest::Watch);
  // Not movable: the process's order of open chunks points at the table.
  ChunkTable(const ChunkTable&) = delete;
  ChunkTable& operator=(const ChunkTable&) = delete;
  ~ChunkTable();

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
  // read(), and AccessError when no descriptor is left for the caller's
  // copy, or when the chunk files keep changing under three builds of the
  // table (read() then reads them the store's way).
  struct EventFile {
    FileDescriptor bin;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::expected<EventFile, AcquisitionError> locate(std::uint64_t index);

  // Closes the files of all its chunks; the table and the watch stay. A
  // later read opens its chunk again.
  void close_files() noexcept;

  const std::filesystem::path& directory() const noexcept { return directory_; }
  // The directory is watched (as of the last call).
  bool watching() const noexcept { return watch_.active(); }
  // Chunks open (as of the last call).
  std::size_t open_chunks() const noexcept { return open_.load(std::memory_order_relaxed); }
  // Chunks in the table (as of the last call).
  std::size_t chunks() const noexcept { return known_.load(std::memory_order_relaxed); }
  // Tables built (a stat pair per chunk) so far by all ChunkTables of the
  // process: for tests and benchmarks.
  static std::uint64_t builds() noexcept;

 private:
  struct DirectoryStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t modified_sec = 0, modified_nsec = 0, changed_sec = 0, changed_nsec = 0;
    bool operator==(const DirectoryStamp&) const = default;
  };
  // A chunk open in some table, in the process's order of open chunks.
  struct OpenChunk {
    ChunkTable* table;
    ChunkReader reader;
  };
  using OpenChunks = std::list<OpenChunk>;  // most recently read first
  // The process's open chunks, in the order they were last read.
  class Budget;
  struct Chunk {
    ChunkStat stat;
    std::uint64_t end = 0;  // events in this chunk and all before it
    std::optional<OpenChunks::iterator> reader;
  };
  // What the queued events ask for, least first.
  enum class Watched { Nothing, LookPastEnd, Rebuild, Rewatch };
  // The process's inotify instance, and what it said of one directory.
  class WatchHub;
  struct WatchState;
  // The hub and the budget are made when the library is loaded, and their
  // locks (held only briefly) are taken across a fork: a child never finds
  // them held, nor half made, by a thread it does not have.
  static const bool made_across_forks_;
  // This table's watch of its directory, in the process's instance.
  class Watch {
   public:
    Watch() noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();
    bool active() const noexcept { return state_ != nullptr; }
    // Watches `directory` (any earlier watch given up); false when it
    // cannot be.
    bool start(const std::filesystem::path& directory);
    void stop() noexcept;
    // Takes in the queue; what it said of the directory since the last
    // take, for a table of `known` chunks.
    Watched take(std::size_t known);

   private:
    std::unique_ptr<WatchState> state_;
  };

  // The private calls below run with the table's lock held.
  void close_files_locked() noexcept;
  // Stats the directory and takes in what changed. False when it is not a
  // directory (the table is emptied).
  bool check_directory();
  bool check_by_timestamps(const DirectoryStamp& now);
  // Sets up the watch on the directory; false when it cannot be watched
  // (errno tells why).
  bool start_watch(DirectoryStamp& now);
  void clear();
  void rebuild();
  // Chunks from the end of the table on while they are present.
  void extend();
  // Reader of chunk `k`, opened if needed; by timestamps, one whose .idx
  // still says what the table does (growth of the last chunk is taken in).
  // Null with `rebuilt` set when the table had to be built again; an error
  // when the chunk cannot be opened.
  std::expected<ChunkReader*, AcquisitionError> reader_for(std::size_t k, bool& rebuilt);
  // Event `index`'s chunk, its reader and its index there, after the change
  // test; a null reader when the table was built again (look once more).
  struct Found {
    ChunkReader* reader = nullptr;
    std::size_t chunk = 0;
    std::uint64_t local = 0;
  };
  std::expected<Found, AcquisitionError> find(std::uint64_t index);
  // Takes in events appended to the last chunk and new chunks.
  void look_past_end();
  std::uint64_t total() const noexcept { return chunks_.empty() ? 0 : chunks_.back().end; }
  // Chunk `k` is read in order: its read-ahead is kept, the oldest beyond
  // kReaders dropped.
  void keep_read_ahead(std::size_t k);
  // `reader`, just opened for chunk `k`, made the process's most recent
  // open chunk, after closing the chunks read longest ago while the budget
  // is reached.
  void admit(std::size_t k, ChunkReader reader);
  // An open chunk of this table out of the process's order, its reader
  // into `closing` (closed by the caller once the order's lock is let go);
  // the order's lock held (and this table's, by the caller).
  void release(OpenChunks::iterator it, std::vector<ChunkReader>& closing);

  std::filesystem::path directory_;
  std::chrono::nanoseconds settle_time_;
  ChangeTest change_test_;
  std::mutex mutex_;
  bool present_ = false;
  bool settled_ = false;
  DirectoryStamp stamp_;
  std::vector<Chunk> chunks_;
  std::atomic<std::size_t> known_{0};  // chunks_.size(), for other threads
  // How the walk over the chunks ended: Missing, or Unreadable (InvalidPath
  // for anything at or past it).
  ChunkStat::State tail_ = ChunkStat::Missing;
  std::atomic<std::size_t> open_{0};     // chunks with a reader
  std::vector<std::size_t> read_ahead_;  // chunks holding a read-ahead, last first
  std::size_t last_read_ = SIZE_MAX;
  // The watch; a directory (device, inode) that could not be watched is
  // not tried again (unless for want of descriptors or memory).
  Watch watch_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unwatchable_;
};

// The ChunkTables of the whole process, keyed by directory path (as given,
// compared as text: "a//b" and "a/b" have a table each), for single reads
// from anywhere: the vumiacq module's raw_event / parsed_event / acq[i] /
// len(), and server routes.
//
// Acquisitions read in turn: a table stays, with its watch, whatever other
// acquisitions are read meanwhile, as long as the tables kept hold at most
// kTables acquisitions and kChunks chunks in all (about 23 MiB); beyond,
// the least recently read table is dropped, and its acquisition, read
// again, is built again (a stat pair per chunk). The files of the tables
// kept stay open as long as the open chunks of the process fit the budget
// above: one per eight descriptors of the soft RLIMIT_NOFILE, i.e. 128 at
// the usual 1,024 (32 acquisitions read from kReaders chunks each, or 128
// read from one); beyond, the chunk read longest ago is closed, whichever
// table holds it, and a read there opens its chunk again (as a chunk not
// yet open costs, above). So the cost of a call is the same for one
// acquisition or for any number read in turn up to those bounds, also
// after random reads of one acquisition filled the budget (its chunks are
// the ones closed), and a table back after its files were closed takes in
// what changed meanwhile as if it had never gone. A call costs a lock of
// the process besides its table's (and one more when its chunk is not the
// one read last in the process, or its table's size changed).
//
// Thread-safe: any thread may call at any time. Calls on the same directory
// are serialised (the table's lock, held for the read); calls on
// different directories run in parallel. Blocks on the file system like
// Acquisition does: callers on the async runtime run it on its blocking pool.
class SharedChunkTables {
 public:
  static constexpr std::size_t kTables = 256;
  static constexpr std::size_t kChunks = std::size_t{1} << 18;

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

  // Drops the table of `directory`, closing its chunk files once no call is
  // using them: a removed acquisition's space must not wait for an eviction.
  void forget(const std::filesystem::path& directory);

 private:
  struct Slot {
    explicit Slot(const std::filesystem::path& directory) : table(directory) {}
    ChunkTable table;
    // As of the table's last call; written under SharedChunkTables::mutex_.
    std::atomic<std::size_t> chunks{0};
    bool kept = true;  // guarded by SharedChunkTables::mutex_
  };
  using Slots = std::list<std::shared_ptr<Slot>>;  // most recently used first


  // The table of `directory`, made the most recent.
  std::shared_ptr<Slot> slot(const std::filesystem::path& directory);
  // Runs `call` on the table of `directory`, then notes its size.
  template <class Call>
  auto with_table(const std::filesystem::path& directory, Call&& call);
  // Drops the least recently used tables beyond the bounds (into
  // `dropped`, released outside the lock).
  void trim(std::vector<std::shared_ptr<Slot>>& dropped);
  void drop(Slots::iterator it, std::vector<std::shared_ptr<Slot>>& dropped);

  std::mutex mutex_;
  Slots slots_;
  // By the path's text: a hash of it costs a call less than one of the
  // path's components.
  std::unordered_map<std::string, Slots::iterator> by_path_;
  std::size_t chunks_ = 0;  // of the tables kept
};

}  // namespace vumiacq::acquisition
