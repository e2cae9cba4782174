#include "vumiacq/src/acquisition/root_names.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/src/log.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerText = "Acquisitions the server is deleting; this folder goes once they are gone.\n";
// Entries read from a directory at a time while deleting it.
constexpr std::size_t kBatch = 16384;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string os_message(int err) { return std::system_category().message(err); }

void log_error(std::string_view target, const std::string& message) {
  vlog::emit(vlog::Level::Error, target, {}, message);
}

bool exists_as_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What one lookup tells of an entry, without following it.
struct Looked {
  bool directory = false;
  std::uint64_t device = 0, inode = 0, mount = 0;
  bool has_mount = false;

  bool same_directory(const Looked& other) const {
    return other.directory && device == other.device && inode == other.inode;
  }
  // Whether `inner`, an entry of this directory, lies on the same mount.
  bool same_mount(const Looked& inner) const {
    if (has_mount && inner.has_mount) return mount == inner.mount;
    return device == inner.device;
  }
};

// statx of `name` in `dirfd` (or of `dirfd` itself for an empty name), never
// following a link. nullopt with errno set on failure.
std::optional<Looked> look(int dirfd, const char* name) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) != 0) return std::nullopt;
  Looked out;
  out.directory = S_ISDIR(stx.stx_mode);
  out.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  out.inode = stx.stx_ino;
  out.has_mount = (stx.stx_mask & STATX_MNT_ID) != 0;
  out.mount = stx.stx_mnt_id;
  return out;
}

// The names in the directory `dirfd`, "." and ".." left out, and those
// `skip` says to skip; at most `limit`. False (errno set) when it cannot be
// read.
template <class Skip>
bool read_names(int dirfd, std::size_t limit, Skip skip, std::vector<std::string>& out) {
  // A descriptor of its own: closedir closes it, and it reads from the start.
  const int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int err = errno;
    ::close(own);
    errno = err;
    return false;
  }
  bool ok = true;
  while (out.size() < limit) {
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (!e) {
      ok = errno == 0;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || skip(name)) continue;
    out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  errno = err;
  return ok;
}

bool has_marker(int place) {
  const int fd = ::openat(place, std::string(kRemovalMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  FileDescriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) != kMarkerText.size()) {
    return false;
  }
  std::string text(kMarkerText.size(), '\0');
  auto read = pread_full(fd, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0);
  return read && *read == text.size() && text == kMarkerText;
}

bool write_marker(int place) {
  const int fd = ::openat(place, std::string(kRemovalMarker).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FileDescriptor file(fd);
  bool ok = false;
  pwrite_full(fd, std::span(reinterpret_cast<const std::uint8_t*>(kMarkerText.data()), kMarkerText.size()), 0, ok);
  return ok && ::close(file.release()) == 0;
}

// Deletes one tree below a directory held open, through descriptors only
// (root_names.hpp). Failures are logged; what could not be deleted stays.
class TreeRemoval {
 public:
  // `base` is the open directory the trees lie in, shown in logs as `shown`.
  TreeRemoval(int base, fs::path shown, std::string_view target)
      : base_(base), shown_(std::move(shown)), target_(target) {}

  // Deletes base/name and everything under it. True when it is gone.
  bool remove(const std::string& name) {
    gone_ = false;
    auto base = look(base_, "");
    if (!base) return fail(name, errno);
    auto entry = look(base_, name.c_str());
    if (!entry) return errno == ENOENT || fail(name, errno);
    if (!entry->directory || !base->same_mount(*entry)) {
      // A mount point is not entered: rmdir refuses it (EBUSY).
      if (::unlinkat(base_, name.c_str(), entry->directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        return fail(name, errno);
      }
      return true;
    }
    if (!enter(base_, name, *entry)) return false;
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.batch.empty() && !top.unreadable) {
        if (!read_names(top.fd.get(), kBatch, [&](std::string_view n) { return top.kept.contains(n); }, top.batch)) {
          top.unreadable = true;
          fail("", errno);
        }
      }
      if (top.batch.empty()) {
        if (!leave()) return false;
        continue;
      }
      std::string inner = std::move(top.batch.back());
      top.batch.pop_back();
      auto looked = look(top.fd.get(), inner.c_str());
      if (!looked) {
        if (errno != ENOENT) keep(inner, errno);
        continue;
      }
      if (looked->directory && top.self.same_mount(*looked)) {
        if (!enter(top.fd.get(), inner, *looked)) levels_.back().kept.insert(inner);
        continue;
      }
      if (::unlinkat(top.fd.get(), inner.c_str(), looked->directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        keep(inner, errno);
      }
    }
    return gone_;
  }

 private:
  // A directory on the way down.
  struct Level {
    FileDescriptor fd;  // closed while deeper levels take the descriptors
    Looked self;
    std::string name;                 // in the level above
    std::vector<std::string> batch;   // read, not yet deleted
    std::set<std::string, std::less<>> kept;  // could not be deleted
    bool unreadable = false;
  };

  // Opens `name` in `dirfd` as the directory `looked` saw, and goes down.
  // False (logged) when it cannot.
  bool enter(int dirfd, const std::string& name, const Looked& looked) {
    const int fd = ::openat(dirfd, name.c_str(), kDirectoryFlags);
    if (fd < 0) {
      // Also a link or a file swapped in after the lookup: not followed,
      // and left for the next start.
      fail(name, errno);
      return false;
    }
    FileDescriptor opened(fd);
    auto self = look(fd, "");
    if (!self || !looked.same_directory(*self)) {
      fail(name, self ? ESTALE : errno);
      return false;
    }
    // Keep the descriptors bounded: the lowest open level gives its up.
    if (open_ + 2 > kRemovalDescriptors) {
      levels_[lowest_open_].fd.reset();
      ++lowest_open_;
      --open_;
    }
    levels_.push_back(Level{std::move(opened), *self, name, {}, {}, false});
    ++open_;
    return true;
  }

  // The top level is done: back to the level above, removing the top's
  // directory when nothing was kept in it. False when the way back up is
  // lost (the tree was moved meanwhile): the deletion stops there.
  bool leave() {
    Level child = std::move(levels_.back());
    levels_.pop_back();
    int parent_fd = base_;
    if (!levels_.empty()) {
      Level& parent = levels_.back();
      if (!parent.fd) {
        // Back up through "..", which is the directory's real parent and
        // never a link; it must be the directory left on the way down.
        const int fd = ::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::optional<Looked> self = fd >= 0 ? look(fd, "") : std::nullopt;
        if (fd < 0 || !self || !parent.self.same_directory(*self)) {
          if (fd >= 0) ::close(fd);
          log_error(target_,
                    fmt::format("Could not delete {}: it was moved while being deleted", debug_path(shown_path(""))));
          levels_.clear();
          open_ = lowest_open_ = 0;
          return false;
        }
        parent.fd = FileDescriptor(fd);
        lowest_open_ = levels_.size() - 1;
        ++open_;
      }
      parent_fd = parent.fd.get();
    }
    child.fd.reset();
    --open_;
    bool removed = false;
    if (child.kept.empty() && !child.unreadable) {
      if (::unlinkat(parent_fd, child.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        removed = true;
      } else {
        fail(child.name, errno);
      }
    }
    if (levels_.empty()) {
      gone_ = removed;
    } else if (!removed) {
      levels_.back().kept.insert(child.name);
    }
    return true;
  }

  void keep(const std::string& inner, int err) {
    levels_.back().kept.insert(inner);
    fail(inner, err);
  }

  // Logs that the entry `inner` of the top level (or the top level itself
  // for an empty name) could not be deleted. Always false.
  bool fail(const std::string& inner, int err) {
    log_error(target_, fmt::format("Could not delete {}: {}", debug_path(shown_path(inner)), os_message(err)));
    return false;
  }

  fs::path shown_path(const std::string& inner) const {
    fs::path path = shown_;
    for (const Level& level : levels_) path /= level.name;
    if (!inner.empty()) path /= inner;
    return path;
  }

  int base_;
  fs::path shown_;
  std::string_view target_;
  std::vector<Level> levels_;
  std::size_t open_ = 0;         // levels with an open descriptor
  std::size_t lowest_open_ = 0;  // the levels below it have theirs closed
  bool gone_ = false;
};

}  // namespace

// A removal place: a directory of the root made and marked by a RootNames.
struct RemovalPlace {
  std::string name;  // in the root
  FileDescriptor fd;
  Looked self;
  std::set<std::string, std::less<>> kept;  // entries that could not be deleted: for the next start
};

struct RootNames::Shared {
  explicit Shared(std::string target) : target(std::move(target)) {}

  const std::string target;  // of the log
  // Held across the system calls of one change, never across a deletion of
  // files.
  std::mutex names;
  std::map<std::string, std::size_t, std::less<>> holds;
  std::uint64_t removals = 0;  // numbers the entries of a removal place
  std::shared_ptr<RemovalPlace> current;               // where remove() renames to
  std::vector<std::shared_ptr<RemovalPlace>> places;   // all known, current included

  std::mutex sweep;
  bool sweeping = false;
  bool again = false;
  bool scanned = false;  // the root was searched for earlier runs' places
};

namespace {

// The place root/name as this moment finds it: a directory of its own that
// holds the marker. Opened once, so later changes of the name do not matter.
std::shared_ptr<RemovalPlace> open_place(const fs::path& root, const std::string& name) {
  const int fd = ::open((root / name).c_str(), kDirectoryFlags);
  if (fd < 0) return nullptr;
  FileDescriptor opened(fd);
  auto self = look(fd, "");
  if (!self || !has_marker(fd)) return nullptr;
  return std::make_shared<RemovalPlace>(RemovalPlace{name, std::move(opened), *self, {}});
}

bool is_place_name(std::string_view name) { return name.starts_with(kRemovalPlacePrefix); }

// True while root/place.name is still the place itself.
bool in_root(const fs::path& root, const RemovalPlace& place) {
  auto looked = look(AT_FDCWD, (root / place.name).c_str());
  return looked && place.self.same_directory(*looked);
}

std::shared_ptr<RemovalPlace> make_place(const fs::path& root, std::string_view target) {
  std::string path = (root / fmt::format("{}XXXXXX", kRemovalPlacePrefix)).native();
  if (!::mkdtemp(path.data())) {
    const int err = errno;
    log_error(target, fmt::format("Could not make the removal directory {}: {}", debug_path(path), os_message(err)));
    return nullptr;
  }
  const int fd = ::open(path.c_str(), kDirectoryFlags);
  FileDescriptor opened(fd);
  std::optional<Looked> self = fd >= 0 ? look(fd, "") : std::nullopt;
  if (!self || !write_marker(fd)) {
    const int err = errno;
    if (fd >= 0) ::unlinkat(fd, std::string(kRemovalMarker).c_str(), 0);
    ::rmdir(path.c_str());
    log_error(target, fmt::format("Could not make the removal directory {}: {}", debug_path(path), os_message(err)));
    return nullptr;
  }
  return std::make_shared<RemovalPlace>(RemovalPlace{fs::path(path).filename().native(), std::move(opened), *self, {}});
}

// Deletes what `place` holds but its marker and what was kept before.
void empty_place(const fs::path& root, RemovalPlace& place, std::string_view target) {
  std::vector<std::string> entries;
  auto skip = [&](std::string_view n) { return n == kRemovalMarker || place.kept.contains(n); };
  if (!read_names(place.fd.get(), SIZE_MAX, skip, entries)) {
    log_error(target, fmt::format("Could not delete {}: {}", debug_path(root / place.name), os_message(errno)));
    return;
  }
  TreeRemoval removal(place.fd.get(), root / place.name, target);
  for (const std::string& entry : entries) {
    if (!removal.remove(entry)) place.kept.insert(entry);
  }
}

// Whether a removal may still come into `place` (or some left to do).
bool waiting(const RemovalPlace& place) {
  std::vector<std::string> left;
  auto skip = [&](std::string_view n) { return n == kRemovalMarker || place.kept.contains(n); };
  return !read_names(place.fd.get(), 1, skip, left) || !left.empty();
}

// Takes an emptied place away, marker and all. False when it stays (not
// empty, or no longer where it was made).
bool finish_place(const fs::path& root, RemovalPlace& place) {
  std::vector<std::string> left;
  if (!read_names(place.fd.get(), 1, [](std::string_view n) { return n == kRemovalMarker; }, left) || !left.empty()) {
    return false;
  }
  if (!in_root(root, place)) return false;
  ::unlinkat(place.fd.get(), std::string(kRemovalMarker).c_str(), 0);
  if (::unlinkat(AT_FDCWD, (root / place.name).c_str(), AT_REMOVEDIR) == 0) return true;
  // Something came in meanwhile (another process): still a place.
  write_marker(place.fd.get());
  return false;
}

}  // namespace

RootNames::RootNames(fs::path root, std::string log_target)
    : root_(std::move(root)), shared_(std::make_shared<Shared>(std::move(log_target))) {}

RootNames::~RootNames() = default;

RootNames::Hold& RootNames::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    name_ = std::move(other.name_);
    acquisition_ = std::move(other.acquisition_);
  }
  return *this;
}

void RootNames::Hold::release() noexcept {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->names);
    auto it = shared_->holds.find(name_);
    if (it != shared_->holds.end() && --it->second == 0) shared_->holds.erase(it);
  }
  shared_.reset();
}

std::expected<RootNames::Hold, NameRefusal> RootNames::hold(std::string_view name) {
  std::lock_guard lock(shared_->names);
  auto acquisition = open_root_entry(root_, name, EntryUse::Write);
  if (!acquisition) return std::unexpected(acquisition.error());
  auto [it, inserted] = shared_->holds.try_emplace(std::string(name), 0);
  ++it->second;
  return Hold(shared_, std::string(name), std::move(*acquisition));
}

bool RootNames::held(std::string_view name) const {
  std::lock_guard lock(shared_->names);
  return shared_->holds.contains(name);
}

std::expected<void, AcquisitionError> RootNames::create(std::string_view name, const Metadata& metadata) {
  if (!is_plain_name(name)) return std::unexpected(AcquisitionError::InvalidPath);
  std::lock_guard lock(shared_->names);
  auto created = Acquisition::create(root_ / name, metadata);
  if (!created) return std::unexpected(created.error());
  return {};
}

std::expected<void, RootNames::MoveRefusal> RootNames::move(std::string_view source, std::string_view destination) {
  std::lock_guard lock(shared_->names);
  auto acquisition = open_root_entry(root_, source, EntryUse::Write);
  if (!acquisition) return std::unexpected(MoveRefusal::NoSource);
  if (!is_plain_name(destination)) return std::unexpected(MoveRefusal::BadDestination);
  // A writer would go on writing into the moved directory and open its
  // next chunks under the old name.
  if (shared_->holds.contains(source)) return std::unexpected(MoveRefusal::Held);
  auto moved = acquisition->move_to(root_ / destination);
  if (moved) return {};
  if (moved.error() == AcquisitionError::AlreadyExists) return std::unexpected(MoveRefusal::BadDestination);
  // Gone under another process's hands: as if it had never been there.
  if (!root_entry(root_, source, EntryUse::Write)) return std::unexpected(MoveRefusal::NoSource);
  return std::unexpected(MoveRefusal::Failed);
}

std::expected<void, RootNames::RemoveRefusal> RootNames::remove(std::string_view name) {
  std::lock_guard lock(shared_->names);
  auto entry = root_entry(root_, name, EntryUse::Write);
  if (!entry) {
    switch (entry.error()) {
      case NameRefusal::NotPlain: return std::unexpected(RemoveRefusal::NotPlain);
      case NameRefusal::Missing: return std::unexpected(RemoveRefusal::Missing);
      default: return std::unexpected(RemoveRefusal::NotDirectory);
    }
  }
  // A place of the store's own is no client's to remove.
  if (is_place_name(name) && open_place(root_, std::string(name))) return std::unexpected(RemoveRefusal::Missing);
  if (shared_->holds.contains(name)) return std::unexpected(RemoveRefusal::Held);

  if (!shared_->current || !in_root(root_, *shared_->current)) {
    shared_->current = make_place(root_, shared_->target);
    if (!shared_->current) return std::unexpected(RemoveRefusal::Failed);
    shared_->places.push_back(shared_->current);
  }
  // A number no entry there has yet (leftovers of an earlier run may).
  for (;;) {
    const std::string target = std::to_string(shared_->removals++);
    if (::renameat2(AT_FDCWD, entry->c_str(), shared_->current->fd.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
      SharedChunkTables::instance().forget(*entry);
      return {};
    }
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err == ENOENT && !exists_as_entry(*entry)) return std::unexpected(RemoveRefusal::Missing);
    log_error(shared_->target,
              fmt::format("Could not remove acquisition {}: {}", debug_path(*entry), os_message(err)));
    return std::unexpected(RemoveRefusal::Failed);
  }
}

void RootNames::remove_leftovers() {
  {
    std::lock_guard lock(shared_->sweep);
    if (shared_->sweeping) {
      shared_->again = true;
      return;
    }
    shared_->sweeping = true;
  }
  for (;;) {
    if (!shared_->scanned) {
      shared_->scanned = true;
      std::vector<std::string> found;
      const int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (root >= 0) {
        FileDescriptor opened(root);
        read_names(root, SIZE_MAX, [](std::string_view n) { return !is_place_name(n); }, found);
      }
      for (const std::string& name : found) {
        auto place = open_place(root_, name);
        if (!place) continue;
        std::lock_guard lock(shared_->names);
        const bool known = std::ranges::any_of(
            shared_->places, [&](const auto& p) { return p->self.same_directory(place->self); });
        if (!known) shared_->places.push_back(std::move(place));
      }
    }
    std::vector<std::shared_ptr<RemovalPlace>> places;
    {
      std::lock_guard lock(shared_->names);
      places = shared_->places;
    }
    for (const auto& place : places) empty_place(root_, *place, shared_->target);
    {
      // Under the name lock: no removal lands in a place while it goes.
      std::lock_guard lock(shared_->names);
      std::erase_if(shared_->places, [&](const std::shared_ptr<RemovalPlace>& place) {
        // One moved out of the root is emptied still, but not taken away.
        const bool done = in_root(root_, *place) ? finish_place(root_, *place) : !waiting(*place);
        if (done && shared_->current == place) shared_->current.reset();
        return done;
      });
    }
    std::lock_guard lock(shared_->sweep);
    if (!shared_->again) {
      shared_->sweeping = false;
      return;
    }
    shared_->again = false;
  }
}

}  // namespace vumiacq::acquisition
