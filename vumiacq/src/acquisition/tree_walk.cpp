#include "vumiacq/src/acquisition/tree_walk.hpp"

#include <sys/stat.h>

namespace vumiacq::acquisition {
namespace {

// Names listed at a time when a directory is listed again until empty.
constexpr std::size_t kBatch = 16384;

// `steps` ".." components, as one relative path.
std::string climb_path(std::size_t steps) {
  std::string path;
  path.reserve(3 * steps);
  for (std::size_t i = 0; i < steps; ++i) path += i == 0 ? ".." : "/..";
  return path;
}

}  // namespace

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
  levels_.clear();
  open_ = lowest_open_ = 0;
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
  levels_.push_back(Level{std::move(fd), self, std::move(name), {}, {}, false, true});
  ++open_;
}

std::optional<TreeWalk::End> TreeWalk::up(Level& child) {
  child = std::move(levels_.back());
  levels_.pop_back();
  if (levels_.empty()) return child.whole ? End::Whole : End::Partial;
  Level& parent = levels_.back();
  if (!parent.fd) {
    FileDescriptor dotdot(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<Looked> self = dotdot ? look(dotdot.get(), "") : std::nullopt;
    if (!self || !parent.self.same_directory(*self)) {
      const int err = self ? ESTALE : errno;
      levels_.clear();
      open_ = lowest_open_ = 0;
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

bool TreeWalk::in_place(const Looked& anchor, std::size_t above_top) const {
  std::size_t steps = levels_.size() - 1 + above_top;
  if (steps == 0) return true;
  int from = levels_.back().fd.get();
  FileDescriptor hop;
  // Deeper than one path of ".." may go: a step at a time. Only where the
  // climb ends matters: the anchor there means inside it.
  while (steps > kClimb) {
    hop = FileDescriptor(::openat(from, climb_path(kClimb).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!hop) return false;
    from = hop.get();
    steps -= kClimb;
  }
  std::optional<Looked> ancestor = look(from, climb_path(steps).c_str());
  return ancestor && anchor.same_directory(*ancestor);
}

}  // namespace vumiacq::acquisition
