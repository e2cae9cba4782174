#include "vumiacq/src/acquisition/tree_walk.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

namespace vumiacq::acquisition {
namespace {

// Names listed at a time when a directory is listed again until empty.
constexpr std::size_t kBatch = 16384;

// The watches the walks of the process hold.
std::atomic<std::size_t> held_watches{0};

std::optional<std::size_t> read_limit(const char* path) {
  FILE* file = std::fopen(path, "re");
  if (!file) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  if (!read) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// `steps` ".." components, as one relative path.
std::string climb_path(std::size_t steps) {
  std::string path;
  path.reserve(3 * steps);
  for (std::size_t i = 0; i < steps; ++i) path += i == 0 ? ".." : "/..";
  return path;
}

}  // namespace

std::size_t walk_watch_budget() {
  static const std::size_t budget = [] {
    std::size_t limit = SIZE_MAX;
    for (const char* path : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
      if (auto value = read_limit(path)) limit = std::min(limit, *value);
    }
    // The kernel's old default, when neither can be read.
    if (limit == SIZE_MAX) limit = 8192;
    return limit / kWatchShare;
  }();
  return budget;
}

std::optional<Looked> look(int dirfd, const char* name) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MNT_ID, &stx) != 0) {
    return std::nullopt;
  }
  Looked out;
  out.directory = S_ISDIR(stx.stx_mode);
  out.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  out.inode = stx.stx_ino;
  out.size = stx.stx_size;
  out.has_mount = (stx.stx_mask & STATX_MNT_ID) != 0;
  out.mount = stx.stx_mnt_id;
  return out;
}

FileDescriptor open_directory(int dirfd, const std::string& name, const Looked& looked) {
  FileDescriptor fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  auto self = look(fd.get(), "");
  if (!self || !looked.same_directory(*self)) {
    const int err = self ? ESTALE : errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

TreeWalk::End TreeWalk::run(FileDescriptor top, const Looked& self) {
  clear();
  watched_.clear();
  unwatched_ = renamed_ = moved_ = kNone;
  // What earlier walks' watches said is theirs.
  if (watches_ >= 0) drain();
  renamed_ = kNone;
  const End end = walk(std::move(top), self);
  // The watches of a walk that ended halfway are given back too.
  clear();
  return end;
}

TreeWalk::End TreeWalk::walk(FileDescriptor top, const Looked& self) {
  enter(std::move(top), self, "");
  for (;;) {
    Level& level = levels_.back();
    if (level.batch.empty() && !level.listed) {
      const std::size_t limit = reading_ == Reading::Once ? SIZE_MAX : kBatch;
      auto skip = [&](std::string_view n) { return level.kept.contains(n); };
      auto add = [&](std::string_view n, unsigned char type) { level.batch.emplace_back(n, type); };
      if (!read_entries(level.fd.get(), limit, skip, add)) {
        const int err = errno;
        level.batch.clear();
        level.listed = true;
        level.whole = false;
        if (visitor_.failed(Entry{level.fd.get(), level.self, {}}, err) == Visit::Stop) return End::Stopped;
      } else if (reading_ == Reading::Once || level.batch.empty()) {
        level.listed = true;
      } else {
        // Taken from the back: the directories last.
        std::stable_partition(level.batch.begin(), level.batch.end(),
                              [](const auto& e) { return e.second == DT_DIR || e.second == DT_UNKNOWN; });
      }
    }
    if (level.batch.empty()) {
      if (auto end = leave()) return *end;
      continue;
    }
    auto [name, type] = std::move(level.batch.back());
    level.batch.pop_back();
    const Entry entry{level.fd.get(), level.self, name};
    auto looked = looks_ == Looks::Directories && type != DT_DIR && type != DT_UNKNOWN
                      ? std::optional<Looked>(Looked{})
                      : look(level.fd.get(), name.c_str());
    Visit visit;
    if (!looked) {
      if (errno == ENOENT) continue;
      visit = visitor_.failed(entry, errno);
    } else {
      visit = visitor_.entry(entry, *looked);
    }
    if (visit == Visit::Enter && looked) {
      FileDescriptor fd = open_directory(level.fd.get(), name, *looked);
      if (fd) {
        enter(std::move(fd), *looked, std::move(name));
        continue;
      }
      if (errno == ENOENT) continue;
      visit = visitor_.failed(entry, errno);
    }
    if (visit == Visit::Leave) {
      if (auto end = abandon()) return *end;
      continue;
    }
    if (!apply(visit, name)) return End::Stopped;
  }
}

bool TreeWalk::apply(Visit visit, const std::string& name) {
  switch (visit) {
    case Visit::Done: return true;
    case Visit::Stop: return false;
    case Visit::Enter:
    case Visit::Kept:
    case Visit::Leave: break;
  }
  Level& level = levels_.back();
  level.kept.insert(name);
  level.whole = false;
  return true;
}

void TreeWalk::enter(FileDescriptor fd, const Looked& self, std::string name) {
  if (open_ == kWalkDescriptors) {
    levels_[lowest_open_].fd.reset();
    ++lowest_open_;
    --open_;
  }
  levels_.push_back(Level{std::move(fd), self, std::move(name), {}, {}, false, true, -1});
  ++open_;
  if (anchor_) watch(levels_.size() - 1);
}

void TreeWalk::watch(std::size_t level) {
  // An odd level is told of by the watch of the level above (its entries'
  // renames), which was in place before it was opened there; a level below
  // one no watch tells of is passed by every climb anyway.
  if (level % 2 == 1 || unwatched_ < level) return;
  Level& l = levels_[level];
  if (watches_ >= 0) {
    if (held_watches.fetch_add(1) < walk_watch_budget()) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", l.fd.get());
      l.wd = ::inotify_add_watch(watches_, path, IN_MOVE_SELF | IN_MOVED_FROM | IN_ONLYDIR);
    }
    if (l.wd < 0) held_watches.fetch_sub(1);
  }
  if (l.wd < 0) {
    unwatched_ = std::min(unwatched_, level);
    return;
  }
  watched_[l.wd] = level;
  // Renamed before its watch was in place: its parent tells.
  const Looked* parent = level > 0 ? &levels_[level - 1].self : above_top_ == 1 ? &*anchor_ : nullptr;
  if (parent) {
    auto up = look(l.fd.get(), "..");
    if (!up || !parent->same_directory(*up)) renamed_ = std::min(renamed_, level);
  }
}

std::optional<TreeWalk::End> TreeWalk::up(Level& child) {
  child = std::move(levels_.back());
  levels_.pop_back();
  // Given back before the level goes: what it said is passed over.
  unwatch(child);
  for (std::size_t* level : {&unwatched_, &renamed_, &moved_})
    if (*level >= levels_.size()) *level = kNone;
  if (levels_.empty()) return child.whole ? End::Whole : End::Partial;
  Level& parent = levels_.back();
  if (!parent.fd) {
    FileDescriptor dotdot(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<Looked> self = dotdot ? look(dotdot.get(), "") : std::nullopt;
    if (!self || !parent.self.same_directory(*self)) {
      const int err = self ? ESTALE : errno;
      clear();
      errno = err;
      return End::Lost;
    }
    parent.fd = std::move(dotdot);
    lowest_open_ = levels_.size() - 1;
    ++open_;
  }
  child.fd.reset();
  --open_;
  return std::nullopt;
}

std::optional<TreeWalk::End> TreeWalk::leave() {
  Level child;
  if (auto end = up(child)) return end;
  const Visit visit = visitor_.left(Entry{levels_.back().fd.get(), levels_.back().self, child.name}, child.whole);
  if (visit == Visit::Leave) return abandon();
  if (!apply(visit, child.name)) return End::Stopped;
  return std::nullopt;
}

std::optional<TreeWalk::End> TreeWalk::abandon() {
  Level gone;
  auto end = up(gone);
  // The top itself left: what is left of it stays.
  if (end == End::Whole) return End::Partial;
  return end;
}

std::filesystem::path TreeWalk::where(std::string_view name) const {
  std::filesystem::path path;
  for (std::size_t i = 1; i < levels_.size(); ++i) path /= levels_[i].name;
  if (!name.empty()) path /= name;
  return path;
}

void TreeWalk::stay_below(const Looked& anchor, std::size_t above_top, int watches) {
  anchor_ = anchor;
  above_top_ = above_top;
  watches_ = watches;
}

void TreeWalk::unwatch(Level& level) {
  if (level.wd < 0) return;
  watched_.erase(level.wd);
  ::inotify_rm_watch(watches_, level.wd);
  held_watches.fetch_sub(1);
  level.wd = -1;
}

void TreeWalk::clear() {
  for (Level& level : levels_) unwatch(level);
  levels_.clear();
  open_ = lowest_open_ = 0;
}

bool TreeWalk::in_place() {
  const std::size_t depth = levels_.size();
  if (moved_ < depth) return false;
  // Without a watch held there is nothing to read: every level is climbed.
  if (!watched_.empty()) drain();
  const std::size_t from = std::min(unwatched_, renamed_);
  if (from >= depth) return true;
  // Where the climb ends is all a climb tells: only when it is not where
  // it should be are the levels looked at one by one.
  if (!below(from) && !linked_up_to(from)) return false;
  renamed_ = kNone;
  return true;
}

bool TreeWalk::below(std::size_t from) {
  const std::size_t depth = levels_.size();
  // The top is the anchor itself: nothing above it to look at.
  const bool to_anchor = from == 0 && above_top_ == 1;
  const std::size_t target = from == 0 ? 0 : from - 1;
  std::size_t steps = to_anchor ? depth : depth - 1 - target;
  if (steps == 0) return true;
  const Looked& expected = to_anchor ? *anchor_ : levels_[target].self;
  // The last stretch is looked at through its path: no descriptor is
  // opened for it (the check comes before every unlink).
  const std::size_t last = (steps - 1) % kClimb + 1;
  int at = levels_.back().fd.get();
  FileDescriptor hop;
  if (steps > last) {
    hop = climb(steps - last);
    if (!hop) return false;
    at = hop.get();
  }
  auto seen = look(at, climb_path(last).c_str());
  return seen && expected.same_directory(*seen);
}

FileDescriptor TreeWalk::climb(std::size_t steps) const {
  int at = levels_.back().fd.get();
  FileDescriptor hop;
  while (steps > 0) {
    const std::size_t now = std::min(steps, kClimb);
    hop = FileDescriptor(::openat(at, climb_path(now).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!hop) return hop;
    at = hop.get();
    steps -= now;
  }
  if (!hop) hop = FileDescriptor(::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return hop;
}

FileDescriptor TreeWalk::reopen_top() const {
  FileDescriptor top = climb(levels_.size() - 1);
  auto seen = top ? look(top.get(), "") : std::nullopt;
  if (!seen || !levels_.front().self.same_directory(*seen)) return FileDescriptor();
  return top;
}

void TreeWalk::drain() {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watches_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing it said can be trusted any more: every level is looked at.
      if (errno != EAGAIN && errno != EWOULDBLOCK) renamed_ = 0;
      return;
    }
    ssize_t at = 0;
    while (at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        renamed_ = 0;
        continue;
      }
      // A level left behind (its watch given back as the walk went up).
      auto it = watched_.find(event->wd);
      if (it == watched_.end()) continue;
      const std::size_t level = it->second;
      if (event->mask & IN_IGNORED) {
        // The watch is gone (its file system unmounted): no longer told.
        levels_[level].wd = -1;
        unwatched_ = std::min(unwatched_, level);
        watched_.erase(it);
        held_watches.fetch_sub(1);
        continue;
      }
      if (event->mask & IN_MOVE_SELF) renamed_ = std::min(renamed_, level);
      // An entry renamed: the level below when it is that one. One entered
      // later is opened in this level, after the rename.
      if ((event->mask & IN_MOVED_FROM) && event->len > 0 && level + 1 < levels_.size() &&
          levels_[level + 1].name == std::string_view(event->name)) {
        renamed_ = std::min(renamed_, level + 1);
      }
    }
    // Room left for more: the queue was empty.
    if (n + static_cast<ssize_t>(sizeof(struct inotify_event) + NAME_MAX + 1) <= static_cast<ssize_t>(sizeof buffer)) {
      return;
    }
  }
}

bool TreeWalk::linked_up_to(std::size_t from) {
  int at = levels_.back().fd.get();
  FileDescriptor hop;
  for (std::size_t level = levels_.size() - 1;; --level) {
    // The top is the anchor itself: nothing above it to look at.
    if (level == 0 && above_top_ == 0) return true;
    const Looked& parent = level > 0 ? levels_[level - 1].self : *anchor_;
    FileDescriptor up(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::optional<Looked> seen = up ? look(up.get(), "") : std::nullopt;
    if (!seen || !parent.same_directory(*seen)) {
      moved_ = level;
      return false;
    }
    if (level == from) return true;
    hop = std::move(up);
    at = hop.get();
  }
}

}  // namespace vumiacq::acquisition
