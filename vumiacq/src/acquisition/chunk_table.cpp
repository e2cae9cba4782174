#include "vumiacq/src/acquisition/chunk_table.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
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

// Readers open in all tables of the process.
std::atomic<std::size_t> open_readers{0};
std::atomic<std::uint64_t> table_builds{0};
// Readers all tables may keep: one per eight descriptors of the soft
// RLIMIT_NOFILE, read at every chunk opened.
std::atomic<std::size_t> reader_budget{1 << 16};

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
    gone = lost = false;
    first_entry = first_index_write = last_bin_write = kNoChunk;
  }
};

// The inotify instance of the process. Every table's call reads the queue
// once (non-blocking); what it brings is filed with the tables of each
// directory, which take it in at their next call. A directory watched by
// several tables has one watch (inotify gives it one watch descriptor),
// let go with the last of them.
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
    std::lock_guard lock(mutex_);
    current();
    if (inotify_) drain();
    if (state.instance != instance_) state.wd = -1;
    const Watched wanted = state.classify(known);
    state.clear();
    return wanted;
  }

 private:
  WatchHub() = default;

  // A forked child shares its parent's queue: what one of them reads the
  // other never sees. The child leaves it to the parent and starts its own.
  void current() {
    const unsigned forks_now = fork_generation();
    if (forks_now == forks_) return;
    forks_ = forks_now;
    if (inotify_) reset();
  }

  // The instance given up: every watch in it is gone.
  void reset() noexcept {
    for (auto& [wd, states] : watchers_) {
      for (WatchState* s : states) s->wd = -1;
    }
    watchers_.clear();
    inotify_.reset();
    ++instance_;
  }

  void drain() {
    alignas(struct inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // The queue cannot be read: nothing it said can be trusted.
        reset();
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [wd, states] : watchers_) {
            for (WatchState* s : states) s->lost = true;
          }
          continue;
        }
        auto it = watchers_.find(event->wd);
        if (it == watchers_.end()) continue;  // a watch given up before
        if (event->mask & IN_IGNORED) {
          // The kernel dropped the watch (its directory deleted).
          for (WatchState* s : it->second) s->wd = -1;
          watchers_.erase(it);
          continue;
        }
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          for (WatchState* s : it->second) s->gone = true;
          continue;
        }
        const char* name = event->len > 0 ? event->name : "";
        for (WatchState* s : it->second) s->note(event->mask, name);
      }
    }
  }

  std::mutex mutex_;
  FileDescriptor inotify_;
  unsigned forks_ = fork_generation();
  unsigned instance_ = 0;  // instances given up so far
  std::unordered_map<int, std::vector<WatchState*>> watchers_;
};

ChunkTable::Watch::Watch() noexcept = default;
ChunkTable::Watch::Watch(Watch&& other) noexcept : state_(std::move(other.state_)) {}

ChunkTable::Watch& ChunkTable::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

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
// Held: the budget of open readers

ChunkTable::Held& ChunkTable::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    remove(count_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

ChunkTable::Held::~Held() { remove(count_); }

void ChunkTable::Held::add() noexcept {
  ++count_;
  open_readers.fetch_add(1, std::memory_order_relaxed);
}

void ChunkTable::Held::remove(std::size_t n) noexcept {
  n = std::min(n, count_);
  count_ -= n;
  open_readers.fetch_sub(n, std::memory_order_relaxed);
}

void ChunkTable::Held::read_limit() noexcept {
  struct rlimit limit {};
  std::size_t budget = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min<std::size_t>(budget, limit.rlim_cur / 8);
  }
  reader_budget.store(budget, std::memory_order_relaxed);
}

bool ChunkTable::Held::over_budget() noexcept {
  return open_readers.load(std::memory_order_relaxed) >= reader_budget.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// ChunkTable

ChunkTable::ChunkTable(std::filesystem::path directory, std::chrono::nanoseconds settle_time,
                       ChangeTest change_test)
    : directory_(std::move(directory)), settle_time_(settle_time), change_test_(change_test) {}

void ChunkTable::clear() {
  present_ = false;
  chunks_.clear();
  close_files();
  tail_ = ChunkStat::Missing;
}

void ChunkTable::close_files(std::size_t n) noexcept {
  if (n < open_.size()) {
    for (; n > 0; --n) close_reader(std::prev(open_.end()));
    return;
  }
  for (Chunk& c : chunks_) c.reader.reset();
  held_.remove(open_.size());
  open_.clear();
  read_ahead_.clear();
  last_read_ = SIZE_MAX;
}

std::size_t ChunkTable::over_budget() noexcept {
  const std::size_t open = open_readers.load(std::memory_order_relaxed);
  const std::size_t budget = reader_budget.load(std::memory_order_relaxed);
  return open > budget ? open - budget : 0;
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
    unwatchable_ = identity;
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
  for (auto it = open_.begin(); it != open_.end();) {
    const std::size_t k = it->chunk();
    bool kept = false;
    if (k < chunks_.size() && k < before.size()) {
      const ChunkStat& was = before[k].stat;
      const ChunkStat& now = chunks_[k].stat;
      const bool grown = k + 1 == before.size() && same_chunk_files(was, now) && now.events > was.events;
      kept = same_index(was, now) || grown;
      if (kept) {
        it->set_count(now.events);
        chunks_[k].reader = it;
      }
    }
    auto next = std::next(it);
    if (!kept) {
      held_.remove();
      open_.erase(it);
    }
    it = next;
  }
}

void ChunkTable::extend() {
  std::uint64_t end = total();
  for (;;) {
    ChunkStat s = stat_chunk(directory_, chunks_.size());
    if (s.state != ChunkStat::Present) {
      tail_ = s.state;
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
      if (last.reader) (*last.reader)->set_count(s.events);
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

void ChunkTable::close_reader(Readers::iterator it) {
  chunks_[it->chunk()].reader.reset();
  held_.remove();
  open_.erase(it);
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
    if (oldest < chunks_.size() && chunks_[oldest].reader) (*chunks_[oldest].reader)->drop_read_ahead();
  }
}

std::expected<ChunkReader*, AcquisitionError> ChunkTable::reader_for(std::size_t k, bool& rebuilt) {
  Chunk* chunk = &chunks_[k];
  if (chunk->reader) {
    open_.splice(open_.begin(), open_, *chunk->reader);
  } else {
    auto opened = ChunkReader::open(directory_, k, chunk->stat.events);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->same_files(chunk->stat)) {
      rebuild();
      rebuilt = true;
      return nullptr;
    }
    Held::read_limit();
    while (open_.size() >= kReaders && Held::over_budget()) close_reader(std::prev(open_.end()));
    open_.push_front(std::move(*opened));
    held_.add();
    chunk->reader = open_.begin();
  }
  ChunkReader& reader = open_.front();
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
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = find(index);
    if (!found) return std::unexpected(found.error());
    if (!found->reader) continue;
    auto extent = found->reader->extent(found->local);
    if (!extent) return std::unexpected(extent.error());
    FileDescriptor bin(::fcntl(found->reader->bin_fd(), F_DUPFD_CLOEXEC, 0));
    if (!bin) return std::unexpected(AcquisitionError::InvalidPath);
    return EventFile{std::move(bin), extent->offset, extent->length};
  }
  return std::unexpected(AcquisitionError::InvalidPath);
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
  if (auto found = by_path_.find(directory); found != by_path_.end()) {
    slots_.splice(slots_.begin(), slots_, found->second);
  } else {
    slots_.push_front(std::make_shared<Slot>(directory));
    by_path_.emplace(directory, slots_.begin());
    trim(dropped);
  }
  std::shared_ptr<Slot> chosen = slots_.front();
  // The files of the least recently read tables closed, as many as the
  // budget is exceeded by (a table of kReaders chunks or more keeps itself
  // within it). A table in use is passed over.
  std::size_t excess = with_files_ > (chosen->files ? 1 : 0) ? ChunkTable::over_budget() : 0;
  for (auto it = slots_.rbegin(); excess > 0 && it != slots_.rend(); ++it) {
    Slot& s = **it;
    if (&s == chosen.get() || !s.files) continue;
    std::unique_lock table_lock(s.mutex, std::try_to_lock);
    if (!table_lock) continue;
    const std::size_t n = std::min(excess, s.table.open_chunks());
    s.table.close_files(n);
    excess -= n;
    if (s.table.open_chunks() == 0) {
      s.files = false;
      --with_files_;
    }
  }
  return chosen;
}

template <class Call>
auto SharedChunkTables::with_table(const std::filesystem::path& directory, Call&& call) {
  auto s = slot(directory);
  std::unique_lock table_lock(s->mutex);
  auto result = call(s->table);
  const std::size_t chunks = s->table.chunks();
  const bool files = s->table.open_chunks() > 0;
  table_lock.unlock();
  std::vector<std::shared_ptr<Slot>> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (s->kept) {
    chunks_ = chunks_ - s->chunks + chunks;
    s->chunks = chunks;
    if (files && !s->files) ++with_files_;
    if (!files && s->files) --with_files_;
    s->files = files;
    trim(dropped);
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
  chunks_ -= s.chunks;
  if (s.files) --with_files_;
  by_path_.erase(s.table.directory());
  dropped.push_back(std::move(*it));
  slots_.erase(it);
}

void SharedChunkTables::forget(const std::filesystem::path& directory) {
  std::vector<std::shared_ptr<Slot>> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  auto found = by_path_.find(directory);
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
