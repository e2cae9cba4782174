#include "vumiacq/src/acquisition/chunk_table.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace vumiacq::acquisition {
namespace {

std::chrono::nanoseconds since_epoch(std::int64_t sec, std::int64_t nsec) {
  return std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
}

// The .idx the reader has open still says what `c` does.
enum class IndexCheck { Same, Grown, Changed };
IndexCheck check_index(const ChunkReader& reader, const ChunkStat& c) {
  struct stat st {};
  if (::fstat(reader.idx_fd(), &st) != 0 || !S_ISREG(st.st_mode)) return IndexCheck::Changed;
  if (st.st_ino != c.idx_inode || st.st_dev != c.idx_device) return IndexCheck::Changed;
  const std::uint64_t events = static_cast<std::uint64_t>(st.st_size) / kIndexEntrySize;
  if (events > c.events) return IndexCheck::Grown;
  if (events == c.events && st.st_ctim.tv_sec == c.idx_changed_sec &&
      st.st_ctim.tv_nsec == c.idx_changed_nsec) {
    return IndexCheck::Same;
  }
  return IndexCheck::Changed;
}

bool same_chunk_files(const ChunkStat& a, const ChunkStat& b) {
  return a.bin_inode == b.bin_inode && a.bin_device == b.bin_device &&
         a.idx_inode == b.idx_inode && a.idx_device == b.idx_device;
}

bool same_index(const ChunkStat& a, const ChunkStat& b) {
  return same_chunk_files(a, b) && a.events == b.events &&
         a.idx_changed_sec == b.idx_changed_sec && a.idx_changed_nsec == b.idx_changed_nsec;
}

std::atomic<std::uint64_t> table_builds{0};

// Chunks all tables may keep open: one per eight descriptors of the soft
// RLIMIT_NOFILE (two descriptors each: a quarter of the limit).
std::size_t chunk_budget() noexcept {
  struct rlimit limit {};
  std::size_t budget = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min<std::size_t>(budget, limit.rlim_cur / 8);
  }
  return std::max<std::size_t>(budget, 1);
}

// File systems whose changes all pass through this kernel, so a watch sees
// every one. Network and user-space file systems (NFS, SMB, FUSE, 9p,
// Ceph...) are left to the timestamps: changes made elsewhere raise no
// event.
bool watchable(const std::filesystem::path& directory) {
  struct statfs fs {};
  if (::statfs(directory.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
    case 0x3153464AUL:  // jfs
    case 0x52654973UL:  // reiserfs
    case 0xCA451A4EUL:  // bcachefs
    case 0x794C7630UL:  // overlayfs
      return true;
    default:
      return false;
  }
}

// "<n>.bin" / "<n>.idx" as the store names them: the number without
// leading zeros.
struct ChunkName {
  std::uint64_t chunk = 0;
  bool index = false;
};
std::optional<ChunkName> parse_chunk_name(std::string_view name) {
  if (name.size() < 5) return std::nullopt;
  const std::string_view ext = name.substr(name.size() - 4);
  if (ext != ".bin" && ext != ".idx") return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - 4);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  ChunkName out;
  out.index = ext == ".idx";
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.chunk);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Forks so far, as the child sees it. A child shares its parent's inotify
// queue: what one of them reads the other never sees, so a child starts a
// queue of its own.
std::atomic<unsigned> forks{0};
unsigned fork_generation() {
  static const bool counted = ::pthread_atfork(nullptr, nullptr, [] {
    forks.fetch_add(1, std::memory_order_relaxed);
  }) == 0;
  (void)counted;
  return forks.load(std::memory_order_relaxed);
}

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr std::uint64_t kNoChunk = UINT64_MAX;

}  // namespace

// ---------------------------------------------------------------------------
// The watches: one inotify instance for the process

// What the queue said of one table's directory since the table last took
// it in: enough to tell, for any number of chunks the table knows, what
// the events ask for (a few writes to a .bin past the end may ask for a
// look there that was not needed).
struct ChunkTable::WatchState {
  // Something below changed since the table last took it in: lets a call
  // with nothing filed for it and nothing queued pass without the hub's lock.
  std::atomic<bool> filed{false};
  int wd = -1;              // -1: the watch is gone
  unsigned instance = 0;    // the hub's instance it belongs to
  bool gone = false;        // the directory itself deleted, moved, unmounted
  bool lost = false;        // events lost (queue overflow)
  std::uint64_t first_entry = kNoChunk;        // least chunk created, removed or renamed
  std::uint64_t first_index_write = kNoChunk;  // least chunk whose .idx was written
  std::uint64_t last_bin_write = kNoChunk;     // greatest chunk whose .bin was written

  void note(std::uint32_t mask, const char* name) {
    const auto chunk = parse_chunk_name(name);
    if (!chunk) return;  // metadata, calibration files...
    filed.store(true, std::memory_order_relaxed);
    if (mask != IN_MODIFY) {
      first_entry = std::min(first_entry, chunk->chunk);
    } else if (chunk->index) {
      first_index_write = std::min(first_index_write, chunk->chunk);
    } else if (last_bin_write == kNoChunk || chunk->chunk > last_bin_write) {
      last_bin_write = chunk->chunk;
    }
  }

  // For a table of `known` chunks: a chunk past the first missing one
  // changes nothing; the first missing one is looked at; any other built
  // again, except writes to the newest chunk (appended events) and to a
  // .bin (event bytes never change once indexed: writes to a .bin are the
  // writer appending or cutting its preallocated end).
  Watched classify(std::size_t known) const {
    if (wd < 0 || gone) return Watched::Rewatch;
    if (lost) return Watched::Rebuild;
    if (first_entry < known) return Watched::Rebuild;
    if (first_index_write != kNoChunk && first_index_write + 1 < known) return Watched::Rebuild;
    if (first_entry == known || (first_index_write != kNoChunk && first_index_write <= known) ||
        (last_bin_write != kNoChunk && last_bin_write >= known)) {
      return Watched::LookPastEnd;
    }
    return Watched::Nothing;
  }

  void clear() {
    filed.store(false, std::memory_order_relaxed);
    gone = lost = false;
    first_entry = first_index_write = last_bin_write = kNoChunk;
  }

  // The watch gone, or events lost: the owner must look.
  void drop() {
    wd = -1;
    filed.store(true, std::memory_order_relaxed);
  }
};

// The inotify instance of the process. Every table's call reads the queue
// once (non-blocking); what it brings is filed with the tables of each
// directory, which take it in at their next call. A directory watched by
// several tables has one watch (inotify gives it one watch descriptor),
// let go with the last of them.
//
// A call that finds the queue empty and nothing filed for its table takes
// no lock: `reading_` counts the calls between their read of the queue and
// the end of their filing, so an empty read while another call may still
// be filing what it took goes the locked way and waits for it.
class ChunkTable::WatchHub {
 public:
  static WatchHub& instance() {
    static auto* hub = new WatchHub();
    return *hub;
  }

  bool add(const std::filesystem::path& directory, WatchState& state) {
    std::lock_guard lock(mutex_);
    current();
    if (!inotify_) {
      inotify_ = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (!inotify_) return false;
      fd_.store(inotify_.get(), std::memory_order_release);
    }
    const int wd = ::inotify_add_watch(inotify_.get(), directory.c_str(), kWatchMask);
    if (wd < 0) return false;
    state.wd = wd;
    state.instance = instance_;
    state.clear();
    watchers_[wd].push_back(&state);
    return true;
  }

  void remove(WatchState& state) noexcept {
    std::lock_guard lock(mutex_);
    current();
    if (state.wd < 0 || state.instance != instance_) return;
    auto it = watchers_.find(state.wd);
    if (it != watchers_.end()) {
      std::erase(it->second, &state);
      if (it->second.empty()) {
        (void)::inotify_rm_watch(inotify_.get(), state.wd);
        watchers_.erase(it);
      }
    }
    state.wd = -1;
  }

  Watched take(WatchState& state, std::size_t known) {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0 || forks_.load(std::memory_order_acquire) != fork_generation() ||
        state.filed.load(std::memory_order_acquire)) {
      return take_locked(state, known, {});
    }
    reading_.fetch_add(1);
    alignas(struct inotify_event) char buffer[kBuffer];
    ssize_t n;
    do {
      n = ::read(fd, buffer, kBuffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing queued, and nothing taken by another call that it has not
      // filed yet: nothing changed (a table with nothing filed is clear).
      if (reading_.fetch_sub(1) == 1 && !state.filed.load(std::memory_order_acquire)) {
        return Watched::Nothing;
      }
      return take_locked(state, known, {});
    }
    auto wanted = take_locked(state, known, {buffer, n > 0 ? static_cast<std::size_t>(n) : 0});
    reading_.fetch_sub(1);
    return wanted;
  }

 private:
  static constexpr std::size_t kBuffer = 16 * 1024;

  // The lock is held only briefly: taken across a fork. Registered by the
  // one hub (each module that links this code refers to the same one).
  WatchHub() {
    const auto let_go = [] { instance().mutex_.unlock(); };
    ::pthread_atfork([] { instance().mutex_.lock(); }, let_go, let_go);
  }

  // What the caller took from the queue, `taken`, is filed first.
  Watched take_locked(WatchState& state, std::size_t known, std::span<const char> taken) {
    std::lock_guard lock(mutex_);
    current();
    file(taken);
    if (inotify_) drain();
    if (state.instance != instance_) state.wd = -1;
    const Watched wanted = state.classify(known);
    state.clear();
    return wanted;
  }

  // A forked child shares its parent's queue: what one of them reads the
  // other never sees. The child leaves it to the parent and starts its own.
  void current() {
    const unsigned forks_now = fork_generation();
    if (forks_now == forks_.load(std::memory_order_relaxed)) return;
    if (inotify_) {
      for (auto& [wd, states] : watchers_) {
        for (WatchState* s : states) s->drop();
      }
      watchers_.clear();
      fd_.store(-1, std::memory_order_release);
      inotify_.reset();
      ++instance_;
    }
    forks_.store(forks_now, std::memory_order_release);
  }

  void drain() {
    alignas(struct inotify_event) char buffer[kBuffer];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, kBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) lose_all();  // nothing it said can be trusted
        return;
      }
      file({buffer, static_cast<std::size_t>(n)});
    }
  }

  void lose_all() {
    for (auto& [wd, states] : watchers_) {
      for (WatchState* s : states) {
        s->lost = true;
        s->filed.store(true, std::memory_order_relaxed);
      }
    }
  }

  void file(std::span<const char> events) {
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= events.size();) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(events.data() + at);
      at += sizeof(struct inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        lose_all();
        continue;
      }
      auto it = watchers_.find(event->wd);
      if (it == watchers_.end()) continue;  // a watch given up before
      if (event->mask & IN_IGNORED) {
        // The kernel dropped the watch (its directory deleted).
        for (WatchState* s : it->second) s->drop();
        watchers_.erase(it);
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        for (WatchState* s : it->second) {
          s->gone = true;
          s->filed.store(true, std::memory_order_relaxed);
        }
        continue;
      }
      const char* name = event->len > 0 ? event->name : "";
      for (WatchState* s : it->second) s->note(event->mask, name);
    }
  }

  std::mutex mutex_;
  FileDescriptor inotify_;
  std::atomic<int> fd_{-1};  // inotify_, for the calls that take no lock
  std::atomic<unsigned> forks_{fork_generation()};
  std::atomic<unsigned> reading_{0};
  unsigned instance_ = 0;  // instances given up so far
  std::unordered_map<int, std::vector<WatchState*>> watchers_;
};

ChunkTable::Watch::Watch() noexcept = default;

ChunkTable::Watch::~Watch() { stop(); }

bool ChunkTable::Watch::start(const std::filesystem::path& directory) {
  stop();
  auto state = std::make_unique<WatchState>();
  if (!WatchHub::instance().add(directory, *state)) return false;
  state_ = std::move(state);
  return true;
}

void ChunkTable::Watch::stop() noexcept {
  if (!state_) return;
  WatchHub::instance().remove(*state_);
  state_.reset();
}

ChunkTable::Watched ChunkTable::Watch::take(std::size_t known) {
  if (!state_) return Watched::Rewatch;
  return WatchHub::instance().take(*state_, known);
}

// ---------------------------------------------------------------------------
// Budget: the open chunks of the process in one order of reading

class ChunkTable::Budget {
 public:
  static Budget& instance() {
    static auto* budget = new Budget();
    return *budget;
  }

  // The lock of the order; a holder may try (never wait for) a table's lock.
  std::mutex mutex;
  OpenChunks order;  // most recently read first
  // order.front(), for a read that need not move its chunk (no lock).
  std::atomic<const OpenChunk*> front{nullptr};

  void note_front() noexcept {
    front.store(order.empty() ? nullptr : &order.front(), std::memory_order_relaxed);
  }

 private:
  // As the hub's.
  Budget() {
    const auto let_go = [] { instance().mutex.unlock(); };
    ::pthread_atfork([] { instance().mutex.lock(); }, let_go, let_go);
  }
};

const bool ChunkTable::made_across_forks_ = [] {
  (void)fork_generation();
  (void)WatchHub::instance();
  (void)Budget::instance();
  return true;
}();

// The order's lock held, and the owner's.
void ChunkTable::release(OpenChunks::iterator it, std::vector<ChunkReader>& closing) {
  chunks_[it->reader.chunk()].reader.reset();
  open_.fetch_sub(1, std::memory_order_relaxed);
  closing.push_back(std::move(it->reader));
  Budget::instance().order.erase(it);
}

void ChunkTable::admit(std::size_t k, ChunkReader reader) {
  const std::size_t limit = chunk_budget();
  std::vector<ChunkReader> closing;  // closed once the order's lock is let go
  Budget& budget = Budget::instance();
  std::lock_guard lock(budget.mutex);
  // The chunks read longest ago are closed first, whichever table holds
  // them; one whose table is in a call on another thread is passed over.
  for (auto it = budget.order.end(); budget.order.size() >= limit && it != budget.order.begin();) {
    const auto victim = std::prev(it);
    ChunkTable* owner = victim->table;
    std::unique_lock<std::mutex> owner_lock;
    if (owner != this) {
      owner_lock = std::unique_lock<std::mutex>(owner->mutex_, std::try_to_lock);
      if (!owner_lock.owns_lock()) {
        it = victim;
        continue;
      }
    }
    owner->release(victim, closing);
  }
  budget.order.push_front(OpenChunk{this, std::move(reader)});
  budget.note_front();
  chunks_[k].reader = budget.order.begin();
  open_.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// ChunkTable

ChunkTable::ChunkTable(std::filesystem::path directory, std::chrono::nanoseconds settle_time,
                       ChangeTest change_test)
    : directory_(std::move(directory)), settle_time_(settle_time), change_test_(change_test) {}

ChunkTable::~ChunkTable() {
  // Held while the order lets go of the table's chunks: an eviction on
  // another thread passes this table over.
  std::lock_guard lock(mutex_);
  close_files_locked();
}

void ChunkTable::clear() {
  present_ = false;
  close_files_locked();
  chunks_.clear();
  known_.store(0, std::memory_order_relaxed);
  tail_ = ChunkStat::Missing;
}

void ChunkTable::close_files() noexcept {
  std::lock_guard lock(mutex_);
  close_files_locked();
}

void ChunkTable::close_files_locked() noexcept {
  std::vector<ChunkReader> closing;  // closed once the order's lock is let go
  if (open_.load(std::memory_order_relaxed) > 0) {
    Budget& budget = Budget::instance();
    std::lock_guard lock(budget.mutex);
    for (Chunk& c : chunks_) {
      if (c.reader) release(*c.reader, closing);
    }
    budget.note_front();
  }
  read_ahead_.clear();
  last_read_ = SIZE_MAX;
}

bool ChunkTable::check_directory() {
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    clear();
    watch_.stop();
    return false;
  }
  DirectoryStamp now{st.st_dev,         st.st_ino,          st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  if (change_test_ == ChangeTest::Timestamps) return check_by_timestamps(now);
  if (watching() && present_ && now.device == stamp_.device && now.inode == stamp_.inode) {
    switch (watch_.take(chunks_.size())) {
      case Watched::Nothing:
        return true;
      case Watched::LookPastEnd:
        look_past_end();
        return true;
      case Watched::Rebuild:
        rebuild();
        return true;
      case Watched::Rewatch:
        break;
    }
  }
  const auto identity = std::make_pair(now.device, now.inode);
  if (unwatchable_ != identity) {
    if (start_watch(now)) {
      stamp_ = now;
      present_ = true;
      settled_ = false;  // for timestamps, should the watch be given up
      rebuild();
      return true;
    }
    // Out of descriptors or memory for now: tried again at the next call.
    if (!is_resource_shortage(errno)) unwatchable_ = identity;
  }
  return check_by_timestamps(now);
}

bool ChunkTable::check_by_timestamps(const DirectoryStamp& now) {
  watch_.stop();
  if (present_ && settled_ && now == stamp_) return true;
  // Taken before the chunks are looked at: a change after that instant gets
  // a later timestamp than one settled before it.
  const auto scan_start = std::chrono::system_clock::now().time_since_epoch();
  stamp_ = now;
  present_ = true;
  const auto newest = std::max(since_epoch(now.modified_sec, now.modified_nsec),
                               since_epoch(now.changed_sec, now.changed_nsec));
  settled_ = newest + settle_time_ <= scan_start;
  rebuild();
  return true;
}

bool ChunkTable::start_watch(DirectoryStamp& now) {
  watch_.stop();
  errno = 0;  // what a failure leaves tells whether to try again
  if (!watchable(directory_)) return false;
  if (!watch_.start(directory_)) return false;
  // What the path names from now on; a change between the stat before and
  // the watch shows here, a later one in the queue.
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    watch_.stop();
    return false;
  }
  now = DirectoryStamp{st.st_dev,         st.st_ino,          st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  // Whatever is queued so far is in what the table is about to read.
  (void)watch_.take(0);
  return watching();
}

std::uint64_t ChunkTable::builds() noexcept { return table_builds.load(std::memory_order_relaxed); }

void ChunkTable::rebuild() {
  table_builds.fetch_add(1, std::memory_order_relaxed);
  std::vector<Chunk> before = std::move(chunks_);
  chunks_.clear();
  tail_ = ChunkStat::Missing;
  extend();
  // A reader stays while its chunk is the same files with the same entries
  // (or, for what was the newest chunk, more of them): what it read of them
  // still holds.
  std::vector<ChunkReader> closing;  // closed once the order's lock is let go
  Budget& budget = Budget::instance();
  std::unique_lock<std::mutex> order_lock(budget.mutex, std::defer_lock);
  for (std::size_t k = 0; k < before.size(); ++k) {
    if (!before[k].reader) continue;
    if (k < chunks_.size()) {
      const ChunkStat& was = before[k].stat;
      const ChunkStat& now = chunks_[k].stat;
      const bool grown = k + 1 == before.size() && same_chunk_files(was, now) && now.events > was.events;
      if (same_index(was, now) || grown) {
        (*before[k].reader)->reader.set_count(now.events);
        chunks_[k].reader = before[k].reader;
        continue;
      }
    }
    if (!order_lock) order_lock.lock();
    open_.fetch_sub(1, std::memory_order_relaxed);
    closing.push_back(std::move((*before[k].reader)->reader));
    budget.order.erase(*before[k].reader);
  }
  if (order_lock) {
    budget.note_front();
    order_lock.unlock();
  }
}

void ChunkTable::extend() {
  std::uint64_t end = total();
  for (;;) {
    ChunkStat s = stat_chunk(directory_, chunks_.size());
    if (s.state != ChunkStat::Present) {
      tail_ = s.state;
      known_.store(chunks_.size(), std::memory_order_relaxed);
      return;
    }
    end += s.events;
    chunks_.push_back(Chunk{s, end, std::nullopt});
  }
}

void ChunkTable::look_past_end() {
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    const ChunkStat s = stat_chunk(directory_, chunks_.size() - 1);
    if (s.state != ChunkStat::Present || !same_chunk_files(s, last.stat) ||
        s.events < last.stat.events) {
      rebuild();
      return;
    }
    if (!same_index(s, last.stat)) {
      if (s.events == last.stat.events) {
        rebuild();  // rewritten without growing
        return;
      }
      last.end += s.events - last.stat.events;
      last.stat = s;
      if (last.reader) (*last.reader)->reader.set_count(s.events);
    }
  }
  const ChunkStat next = stat_chunk(directory_, chunks_.size());
  if (next.state == tail_) return;
  // Watched, a new chunk is all that changed; by timestamps the directory
  // said nothing about the others.
  if (watching() && next.state == ChunkStat::Present) {
    extend();
  } else {
    rebuild();
  }
}

void ChunkTable::keep_read_ahead(std::size_t k) {
  auto it = std::find(read_ahead_.begin(), read_ahead_.end(), k);
  if (it != read_ahead_.end()) {
    std::rotate(read_ahead_.begin(), it, it + 1);
    return;
  }
  read_ahead_.insert(read_ahead_.begin(), k);
  if (read_ahead_.size() > kReaders) {
    const std::size_t oldest = read_ahead_.back();
    read_ahead_.pop_back();
    if (oldest < chunks_.size() && chunks_[oldest].reader) (*chunks_[oldest].reader)->reader.drop_read_ahead();
  }
}

std::expected<ChunkReader*, AcquisitionError> ChunkTable::reader_for(std::size_t k, bool& rebuilt) {
  Chunk* chunk = &chunks_[k];
  Budget& budget = Budget::instance();
  if (chunk->reader) {
    // Read before: made the process's most recent, unless it is already.
    const OpenChunks::iterator it = *chunk->reader;
    if (budget.front.load(std::memory_order_relaxed) != &*it) {
      std::lock_guard lock(budget.mutex);
      budget.order.splice(budget.order.begin(), budget.order, it);
      budget.note_front();
    }
  } else {
    auto opened = ChunkReader::open(directory_, k, chunk->stat.events);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->same_files(chunk->stat)) {
      rebuild();
      rebuilt = true;
      return nullptr;
    }
    admit(k, std::move(*opened));
  }
  ChunkReader& reader = (*chunk->reader)->reader;
  // Watched, a change of the .idx is in the queue already.
  if (watching()) return &reader;
  switch (check_index(reader, chunk->stat)) {
    case IndexCheck::Same:
      return &reader;
    case IndexCheck::Grown:
      if (k + 1 == chunks_.size()) {
        // Events appended to the newest chunk; the ones known are unchanged.
        const ChunkStat s = stat_chunk(directory_, k);
        if (s.state == ChunkStat::Present && same_chunk_files(s, chunk->stat) &&
            s.events > chunk->stat.events) {
          chunk->end += s.events - chunk->stat.events;
          chunk->stat = s;
          reader.set_count(s.events);
          return &reader;
        }
      }
      break;
    case IndexCheck::Changed:
      break;
  }
  rebuild();
  rebuilt = true;
  return nullptr;
}

std::expected<std::uint64_t, AcquisitionError> ChunkTable::len() {
  std::lock_guard lock(mutex_);
  if (!check_directory()) return 0;
  if (!watching()) look_past_end();
  if (tail_ == ChunkStat::Unreadable) return std::unexpected(AcquisitionError::InvalidPath);
  return total();
}

std::expected<Bytes, AcquisitionError> ChunkTable::read(std::uint64_t index) {
  Bytes out;
  if (auto r = read_into(index, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ChunkTable::Found, AcquisitionError> ChunkTable::find(std::uint64_t index) {
  if (!check_directory()) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  if (index >= total() && !watching()) look_past_end();
  if (index >= total()) {
    return std::unexpected(tail_ == ChunkStat::Unreadable ? AcquisitionError::InvalidPath
                                                          : AcquisitionError::IndexOutOfBounds);
  }
  const auto k = static_cast<std::size_t>(
      std::upper_bound(chunks_.begin(), chunks_.end(), index,
                       [](std::uint64_t i, const Chunk& c) { return i < c.end; }) -
      chunks_.begin());
  bool rebuilt = false;
  auto reader = reader_for(k, rebuilt);
  if (!reader) return std::unexpected(reader.error());
  if (rebuilt) return Found{};
  return Found{*reader, k, index - (k == 0 ? 0 : chunks_[k - 1].end)};
}

std::expected<void, AcquisitionError> ChunkTable::read_into(std::uint64_t index, Bytes& out) {
  std::lock_guard lock(mutex_);
  // A table built again is tried once more; files that keep changing under
  // it are read the store's way.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = find(index);
    if (!found) return std::unexpected(found.error());
    if (!found->reader) continue;
    // Reads in one chunk one after the other get its read-ahead; a read
    // that jumps from chunk to chunk reads just its event.
    const bool again = last_read_ == found->chunk;
    last_read_ = found->chunk;
    if (!again) return found->reader->read_single(found->local, out);
    keep_read_ahead(found->chunk);
    return found->reader->read(found->local, out);
  }
  auto handle = Acquisition::open(directory_);
  if (!handle) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  auto bytes = handle->read_event(index);
  if (!bytes) return std::unexpected(bytes.error());
  out = std::move(*bytes);
  return {};
}

std::expected<ChunkTable::EventFile, AcquisitionError> ChunkTable::locate(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = find(index);
    if (!found) return std::unexpected(found.error());
    if (!found->reader) continue;
    auto extent = found->reader->extent(found->local);
    if (!extent) return std::unexpected(extent.error());
    FileDescriptor bin(::fcntl(found->reader->bin_fd(), F_DUPFD_CLOEXEC, 0));
    if (!bin) return std::unexpected(AcquisitionError::access(std::strerror(errno)));
    return EventFile{std::move(bin), extent->offset, extent->length};
  }
  return std::unexpected(AcquisitionError::access("the chunk files keep changing"));
}

// ---------------------------------------------------------------------------
// SharedChunkTables

SharedChunkTables& SharedChunkTables::instance() {
  static auto* tables = new SharedChunkTables();
  return *tables;
}

std::shared_ptr<SharedChunkTables::Slot> SharedChunkTables::slot(
    const std::filesystem::path& directory) {
  std::vector<std::shared_ptr<Slot>> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (auto found = by_path_.find(directory.native()); found != by_path_.end()) {
    slots_.splice(slots_.begin(), slots_, found->second);
  } else {
    slots_.push_front(std::make_shared<Slot>(directory));
    by_path_.emplace(directory.native(), slots_.begin());
    trim(dropped);
  }
  return slots_.front();
}

template <class Call>
auto SharedChunkTables::with_table(const std::filesystem::path& directory, Call&& call) {
  auto s = slot(directory);
  auto result = call(s->table);
  // The size is noted only when it changed: a call takes the lock of the
  // process once.
  if (s->table.chunks() != s->chunks.load(std::memory_order_relaxed)) {
    std::vector<std::shared_ptr<Slot>> dropped;  // closed outside the lock
    std::lock_guard lock(mutex_);
    if (s->kept) {
      const std::size_t chunks = s->table.chunks();
      chunks_ = chunks_ - s->chunks.load(std::memory_order_relaxed) + chunks;
      s->chunks.store(chunks, std::memory_order_relaxed);
      trim(dropped);
    }
  }
  return result;
}

void SharedChunkTables::trim(std::vector<std::shared_ptr<Slot>>& dropped) {
  while (slots_.size() > 1 && (slots_.size() > kTables || chunks_ > kChunks)) {
    drop(std::prev(slots_.end()), dropped);
  }
}

void SharedChunkTables::drop(Slots::iterator it, std::vector<std::shared_ptr<Slot>>& dropped) {
  // A slot dropped here may still be in use by another thread; it goes
  // when that thread is done with it.
  Slot& s = **it;
  s.kept = false;
  chunks_ -= s.chunks.load(std::memory_order_relaxed);
  by_path_.erase(s.table.directory().native());
  dropped.push_back(std::move(*it));
  slots_.erase(it);
}

void SharedChunkTables::forget(const std::filesystem::path& directory) {
  std::vector<std::shared_ptr<Slot>> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  auto found = by_path_.find(directory.native());
  if (found == by_path_.end()) return;
  drop(found->second, dropped);
}

std::expected<std::uint64_t, AcquisitionError> SharedChunkTables::len(
    const std::filesystem::path& directory) {
  return with_table(directory, [](ChunkTable& table) { return table.len(); });
}

std::expected<Bytes, AcquisitionError> SharedChunkTables::read_event(
    const std::filesystem::path& directory, std::uint64_t index) {
  return with_table(directory, [index](ChunkTable& table) { return table.read(index); });
}

std::expected<void, AcquisitionError> SharedChunkTables::read_event_into(
    const std::filesystem::path& directory, std::uint64_t index, Bytes& out) {
  return with_table(directory, [index, &out](ChunkTable& table) { return table.read_into(index, out); });
}

std::expected<ChunkTable::EventFile, AcquisitionError> SharedChunkTables::locate_event(
    const std::filesystem::path& directory, std::uint64_t index) {
  return with_table(directory, [index](ChunkTable& table) { return table.locate(index); });
}

}  // namespace vumiacq::acquisition
