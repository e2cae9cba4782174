#include "vumiacq/src/acquisition/root_names.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/src/log.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/file_identity.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"
#include "vumiacq/src/acquisition/tree_walk.hpp"

namespace vumiacq::acquisition {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a removal in the call (no room for a removal place) deletes
// before it tries the place again: the storage worker waits for it within
// its request's 5 s.
constexpr auto kAtOnceFor = std::chrono::seconds(2);

constexpr std::string_view kMarkerText = "Acquisitions the server is deleting; this folder goes once they are gone.\n";

std::string os_message(int err) { return std::system_category().message(err); }

void log_error(std::string_view target, const std::string& message) {
  vlog::emit(vlog::Level::Error, target, {}, message);
}

bool exists_as_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A deletion in the root itself that outlasted its call (no room for a
// removal place), noted in a place's marker: the next start goes on with
// it as long as the name still leads to that directory, told apart from
// any later one of the name as file_identity.hpp does; on its file system,
// with the root's device. Where that cannot be done it is not noted.
struct Noted {
  std::string name;
  std::uint64_t inode = 0;
  FileIdentity::By by = FileIdentity::By::Birth;
  std::int64_t mark = 0;
  // False for a note that cannot tell it apart (earlier runs noted "no
  // birth time" so): what it notes is never deleted.
  bool known = true;
};

// The marker's own text, then a line for each deletion noted there:
// "at-once <inode> <birth> <name>", or "at-once-generation <inode>
// <generation> <name>" where the file system keeps no birth time (a line
// earlier runs pass over). Single spaces; the name runs to the end of its
// line, as it is (a plain name holds no line break). Rewritten within the
// marker's first block: no room is needed on a full disk.
constexpr std::string_view kNotedLine = "at-once ";
constexpr std::string_view kNotedByGeneration = "at-once-generation ";
constexpr std::size_t kMarkerMost = 4096;
// What earlier runs noted for "no birth time".
constexpr std::int64_t kNoBirth = -1;

std::string marker_text(const std::vector<Noted>& noted) {
  std::string text(kMarkerText);
  for (const Noted& n : noted) {
    const auto start = n.by == FileIdentity::By::Birth ? kNotedLine : kNotedByGeneration;
    text += fmt::format("{}{} {} {}\n", start, n.inode, n.mark, n.name);
  }
  return text;
}

// One line of a marker's notes (its line break taken off); nullopt for a
// line that is no note, or not whole.
std::optional<Noted> parse_note(std::string_view line) {
  Noted n;
  if (line.starts_with(kNotedByGeneration)) {
    n.by = FileIdentity::By::Generation;
    line.remove_prefix(kNotedByGeneration.size());
  } else if (line.starts_with(kNotedLine)) {
    line.remove_prefix(kNotedLine.size());
  } else {
    return std::nullopt;
  }
  // A number and the one space after it.
  auto number = [&line](auto& out) {
    const char* end = line.data() + line.size();
    auto [at, ec] = std::from_chars(line.data(), end, out);
    if (ec != std::errc{} || at == end || *at != ' ') return false;
    line.remove_prefix(static_cast<std::size_t>(at - line.data()) + 1);
    return true;
  };
  if (!number(n.inode) || !number(n.mark)) return std::nullopt;
  n.known = n.by == FileIdentity::By::Generation ? n.mark > 0 : n.mark != kNoBirth;
  n.name = line;
  if (!is_plain_name(n.name)) return std::nullopt;
  return n;
}

// The deletions the marker of `place` notes; nullopt when it is no marker
// of ours. A line not whole (a write cut short) is passed over.
std::optional<std::vector<Noted>> read_marker(int place) {
  const int fd = ::openat(place, std::string(kRemovalMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FileDescriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) < kMarkerText.size() || static_cast<std::size_t>(st.st_size) > kMarkerMost) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  auto read = pread_full(fd, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0);
  if (!read || *read != text.size() || !text.starts_with(kMarkerText)) return std::nullopt;
  std::vector<Noted> noted;
  std::string_view rest = std::string_view(text).substr(kMarkerText.size());
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    if (auto note = parse_note(rest.substr(0, end))) noted.push_back(std::move(*note));
  }
  return noted;
}

bool has_marker(int place) { return read_marker(place).has_value(); }

bool write_marker(int place) {
  const int fd = ::openat(place, std::string(kRemovalMarker).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FileDescriptor file(fd);
  bool ok = false;
  pwrite_full(fd, std::span(reinterpret_cast<const std::uint8_t*>(kMarkerText.data()), kMarkerText.size()), 0, ok);
  return ok && ::close(file.release()) == 0;
}

// Writes `noted` into the marker of `place` (kept as it was on failure,
// but for a line cut short).
bool rewrite_marker(int place, const std::vector<Noted>& noted) {
  const std::string text = marker_text(noted);
  if (text.size() > kMarkerMost || !read_marker(place)) return false;
  const int fd = ::openat(place, std::string(kRemovalMarker).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  FileDescriptor file(fd);
  bool ok = false;
  pwrite_full(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0, ok);
  return ok && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::close(file.release()) == 0;
}

// Whether the marker of the place `name` of `root` may note deletions: one
// look, not followed, where many places may be left; only a marker longer
// than the plain text is read (and checked) for its notes.
bool may_note(int root, const std::string& name) {
  const std::string marker = name + "/" + std::string(kRemovalMarker);
  struct statx stx {};
  if (::statx(root, marker.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE, &stx) != 0) {
    return errno != ENOENT && errno != ENOTDIR;
  }
  return S_ISREG(stx.stx_mode) && stx.stx_size > kMarkerText.size();
}

// The note for the directory `name` of `dirfd`, not followed: nullopt when
// it cannot be told apart from a later one of its name.
std::optional<Noted> identify(int dirfd, const std::string& name) {
  auto id = file_identity_at(dirfd, name.c_str(), S_IFDIR);
  if (!id) return std::nullopt;
  return Noted{name, id->inode, id->by, id->mark};
}

// True while `name` in the directory `dirfd` is the directory `self`.
bool still_there(int dirfd, const std::string& name, const Looked& self) {
  auto looked = look(dirfd, name.c_str());
  return looked && self.same_directory(*looked);
}

// Deletes trees below a directory held open, through descriptors only
// (root_names.hpp), and only while `anchor` (an entry of the root, the
// removal place or the acquisition itself) is still where it was, and the
// directory an entry is deleted from still lies below it. Failures are
// logged; what could not be deleted stays.
class TreeRemoval final : TreeWalk::Visitor {
 public:
  // The entry of the root the trees must stay in.
  struct Anchor {
    int root;
    const std::string& name;
    const Looked& self;
  };
  // Ended: told to stop (the server stops) or out of time; the rest stays.
  // Placed: what is left was renamed into a removal place (Placing).
  enum class Outcome : std::uint8_t { Gone, Kept, Moved, Ended, Placed };

  // What a try to rename what is left into a removal place made of it: the
  // rest goes there, or not but it is noted in a place's marker, or neither.
  enum class Placing : std::uint8_t { Placed, Noted, NotYet };
  using Place = std::function<Placing()>;

  // `base` is the open directory the trees lie in, shown in logs as `shown`.
  // It ends at the next entry once `stopping` is set or at `until`.
  // `watches`: an inotify instance of the caller's for the walks (one
  // whose walks never run at once with these), else one of its own.
  // `place`, for a deletion in the root itself: tried every kAtOnceFor,
  // and, while it is not even noted, as soon as two entries more are gone
  // (room for a place, on a disk whose inodes are all taken), then four,
  // eight...
  TreeRemoval(int base, fs::path shown, std::string_view target, Anchor anchor, const std::atomic<bool>& stopping,
              Clock::time_point until = Clock::time_point::max(), int watches = -1, Place place = {})
      : base_(base),
        shown_(std::move(shown)),
        target_(target),
        anchor_(anchor),
        stopping_(stopping),
        until_(until),
        lent_watches_(watches),
        place_(std::move(place)),
        next_place_(Clock::now() + kAtOnceFor) {}

  // Deletes base/name and everything under it.
  Outcome remove(const std::string& name) {
    top_ = &name;
    walk_ = nullptr;
    moved_ = false;
    ended_ = false;
    warned_ = false;
    left_.clear();
    if (!go_on()) return stopped();
    auto base = look(base_, "");
    if (!base) return kept(name, errno);
    above_top_ = base->same_directory(anchor_.self) ? 1 : 0;
    auto entry = look(base_, name.c_str());
    if (!entry) return errno == ENOENT ? Outcome::Gone : kept(name, errno);
    if (entry->directory && base->same_mount(*entry)) {
      FileDescriptor fd = open_directory(base_, name, *entry);
      if (!fd) return errno == ENOENT ? Outcome::Gone : kept(name, errno);
      // A file is unlinked without a look: unlink never follows it.
      TreeWalk walk(*this, TreeWalk::Reading::UntilEmpty, TreeWalk::Looks::Directories);
      if (lent_watches_ < 0 && !watches_) watches_ = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      walk.stay_below(anchor_.self, above_top_, lent_watches_ >= 0 ? lent_watches_ : watches_.get());
      walk_ = &walk;
      const TreeWalk::End end = walk.run(std::move(fd), *entry);
      walk_ = nullptr;
      // A way up lost to a directory that moved away was warned of.
      if (end == TreeWalk::End::Lost && !warned_) {
        const int err = errno;
        log_error(target_, fmt::format("Could not delete {}: {}", debug_path(shown_ / name),
                                       err == ESTALE ? "it was moved while being deleted" : os_message(err)));
      }
      if (ended_ || moved_ || placed_) return stopped();
      if (end != TreeWalk::End::Whole) return Outcome::Kept;
    }
    // A mount point is not entered: rmdir refuses it (EBUSY).
    if (!go_on()) return stopped();
    if (::unlinkat(base_, name.c_str(), entry->directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return kept(name, errno);
    }
    return Outcome::Gone;
  }

 private:
  using Visit = TreeWalk::Visit;

  Visit entry(const TreeWalk::Entry& entry, const Looked& looked) override {
    if (!go_on()) return Visit::Stop;
    if (looked.directory) {
      // Moved back in, or found again under a directory that moved: it
      // stays as it is.
      if (left_.contains({looked.device, looked.inode})) return Visit::Kept;
      if (entry.directory.same_mount(looked)) {
        // Below a stretch of levels no watch tells of, every check climbs
        // it: the folder is walked later from the top instead, so that a
        // chain of any depth costs what its length does.
        if (walk_->climbed() >= TreeWalk::kClimb) {
          if (!walk_->in_place()) return moved_away(entry);
          if (hoist(entry)) return Visit::Done;
        }
        return Visit::Enter;
      }
    }
    return take_away(entry, looked.directory);
  }

  Visit failed(const TreeWalk::Entry& entry, int err) override {
    log(entry.name, err);
    return Visit::Kept;
  }

  Visit left(const TreeWalk::Entry& entry, bool whole) override {
    if (!whole) return Visit::Kept;
    if (!go_on()) return Visit::Stop;
    return take_away(entry, true);
  }

  Visit take_away(const TreeWalk::Entry& entry, bool directory) {
    // The directory is held open: moved out meanwhile, it would still
    // take the unlink.
    if (!walk_->in_place()) return moved_away(entry);
    if (::unlinkat(entry.dirfd, entry.name.c_str(), directory ? AT_REMOVEDIR : 0) == 0) {
      ++freed_;
      return Visit::Done;
    }
    if (errno == ENOENT) return Visit::Done;
    log(entry.name, errno);
    return Visit::Kept;
  }

  // Renames the folder `entry` into the top of the walk (which lists it
  // again once its listing runs out): it stays inside what is removed.
  bool hoist(const TreeWalk::Entry& entry) {
    FileDescriptor top = walk_->reopen_top();
    if (!top) return false;
    for (int tries = 0; tries < 16; ++tries) {
      const std::string name = fmt::format("{}{}", kHoisted, hoisted_++);
      if (::renameat2(entry.dirfd, entry.name.c_str(), top.get(), name.c_str(), RENAME_NOREPLACE) == 0) return true;
      if (errno != EEXIST) return false;
    }
    return false;
  }

  Visit moved_away(const TreeWalk::Entry& entry) {
    left_.emplace(entry.directory.device, entry.directory.inode);
    if (!warned_) {
      warned_ = true;
      vlog::emit(vlog::Level::Warn, target_, {},
                 fmt::format("{} was moved away while being deleted: what is left in it stays",
                             debug_path(shown_ / *top_ / walk_->where({}))));
    }
    return Visit::Leave;
  }

  // Whether to go on: not told to end, and the anchor still in the root
  // (remembered once it is not).
  bool go_on() {
    if (place_ && !placed_ && !ended_) {
      const auto now = Clock::now();
      if (now >= next_place_ || (!noted_ && freed_ >= eager_)) {
        const Placing placing = place_();
        placed_ = placing == Placing::Placed;
        noted_ = placing == Placing::Noted;
        next_place_ = now + kAtOnceFor;
        // What it frees may never make room (a full disk taken by others):
        // ever fewer tries.
        if (freed_ >= eager_) eager_ *= 2;
        freed_ = 0;
      }
    }
    // Renamed away by the server itself: no move of a user's.
    if (placed_) return false;
    if (!ended_ && (stopping_.load(std::memory_order_relaxed) ||
                    (until_ != Clock::time_point::max() && Clock::now() >= until_))) {
      ended_ = true;
    }
    if (!ended_ && !moved_ && !still_there(anchor_.root, anchor_.name, anchor_.self)) moved_ = true;
    return !ended_ && !moved_;
  }

  Outcome stopped() const { return placed_ ? Outcome::Placed : ended_ ? Outcome::Ended : Outcome::Moved; }

  Outcome kept(const std::string& name, int err) {
    log_error(target_, fmt::format("Could not delete {}: {}", debug_path(shown_ / name), os_message(err)));
    return Outcome::Kept;
  }

  // Logs that the entry `inner` of the directory being walked (or that
  // directory itself for an empty name) could not be deleted.
  void log(const std::string& inner, int err) {
    log_error(target_,
              fmt::format("Could not delete {}: {}", debug_path(shown_ / *top_ / walk_->where(inner)), os_message(err)));
  }

  int base_;
  fs::path shown_;
  std::string_view target_;
  Anchor anchor_;
  const std::string* top_ = nullptr;
  TreeWalk* walk_ = nullptr;
  std::size_t above_top_ = 0;  // the anchor's levels above the top
  const std::atomic<bool>& stopping_;
  Clock::time_point until_;
  int lent_watches_;        // the caller's inotify instance, or -1
  FileDescriptor watches_;  // else its own, for the walks of all its trees
  static constexpr std::string_view kHoisted = "deeper-";
  std::uint64_t hoisted_ = 0;
  Place place_;
  Clock::time_point next_place_;
  std::size_t freed_ = 0;  // entries unlinked since the last try to place
  std::size_t eager_ = 2;  // tried again after so many, while not noted
  bool noted_ = false;
  bool placed_ = false;
  bool moved_ = false;
  bool ended_ = false;
  bool warned_ = false;
  // Directories that moved away (device, inode): never entered again.
  std::set<std::pair<std::uint64_t, std::uint64_t>> left_;
};

// Whether `name` is one the server gives what it renames into a place: a
// number.
bool is_removal_number(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A removal place: a directory of the root made and marked by a RootNames.
struct RemovalPlace {
  std::string name;  // in the root
  Looked self;
  FileDescriptor fd;  // open while it is the current place, or being emptied
  // What the server renamed into it and has not yet tried to delete. For a
  // place an earlier run left, its numbered entries, once it is opened.
  std::set<std::string, std::less<>> owned;
  bool earlier = false;
  // The deletions in the root its marker notes: it stays while there are.
  std::vector<Noted> noted;
};

struct RootNames::Shared {
  explicit Shared(std::string target) : target(std::move(target)) {}

  const std::string target;  // of the log
  // Held across the system calls of one change, never across a deletion of
  // files.
  std::mutex names;
  std::map<std::string, std::size_t, std::less<>> holds;
  // Acquisitions being deleted in the root itself (no room for a place).
  std::set<std::string, std::less<>> deleting;
  std::uint64_t removals = 0;  // numbers the entries of a removal place
  std::shared_ptr<RemovalPlace> current;              // where remove() renames to
  std::vector<std::shared_ptr<RemovalPlace>> places;  // to empty, current included

  // Deleted in the root (no room for a place) past the call's time, in the
  // background: still in `deleting` until done.
  std::vector<std::string> at_once;
  // Set when the server stops: removals end at their next entry.
  std::atomic<bool> stopping{false};

  // The place whose marker notes the deletion of `name`, if any.
  RemovalPlace* noted(std::string_view name) const {
    for (const auto& place : places) {
      if (std::ranges::any_of(place->noted, [&](const Noted& n) { return n.name == name; })) return place.get();
    }
    return nullptr;
  }

  std::mutex sweep;
  bool sweeping = false;
  bool again = false;
  bool scanned = false;     // the root was searched for earlier runs' places
  bool notes_read = false;  // and their markers for the deletions they note
};

namespace {

bool is_place_name(std::string_view name) { return name.starts_with(kRemovalPlacePrefix); }

// Whether root/name is a removal place as this moment finds it: a directory
// of its own that holds the marker.
bool is_place(const fs::path& root, const std::string& name) {
  FileDescriptor fd(::open((root / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && has_marker(fd.get());
}

// A new place, marked; nullptr with `err` set when it cannot be made.
std::shared_ptr<RemovalPlace> make_place(const fs::path& root, int& err) {
  std::string path = (root / fmt::format("{}XXXXXX", kRemovalPlacePrefix)).native();
  if (!::mkdtemp(path.data())) {
    err = errno;
    return nullptr;
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<Looked> self = fd ? look(fd.get(), "") : std::nullopt;
  if (!self || !write_marker(fd.get())) {
    err = errno;
    if (fd) ::unlinkat(fd.get(), std::string(kRemovalMarker).c_str(), 0);
    ::rmdir(path.c_str());
    return nullptr;
  }
  return std::make_shared<RemovalPlace>(RemovalPlace{fs::path(path).filename().native(), *self, std::move(fd), {}, false});
}

// Deletes what the server put into `place` (opening it first when it is
// not open), only while the place is in the root `root_fd`, and until
// `stopping`.
void empty_place(int root_fd, const fs::path& root, RemovalPlace& place, std::mutex& names, std::string_view target,
                 const std::atomic<bool>& stopping, int watches) {
  if (!still_there(root_fd, place.name, place.self)) return;
  if (!place.fd) {
    place.fd = open_directory(root_fd, place.name, place.self);
    if (!place.fd || !has_marker(place.fd.get())) {
      if (!place.fd && errno != ENOENT) {
        log_error(target, fmt::format("Could not delete {}: {}", debug_path(root / place.name), os_message(errno)));
      }
      place.fd.reset();
      return;
    }
    if (place.earlier) {
      std::vector<std::string> entries;
      if (!read_names(place.fd.get(), SIZE_MAX, [](std::string_view n) { return !is_removal_number(n); }, entries)) {
        log_error(target, fmt::format("Could not delete {}: {}", debug_path(root / place.name), os_message(errno)));
      }
      std::lock_guard lock(names);
      place.owned.insert(entries.begin(), entries.end());
      place.earlier = false;
    }
  }
  std::vector<std::string> owned;
  {
    std::lock_guard lock(names);
    owned.assign(place.owned.begin(), place.owned.end());
  }
  TreeRemoval removal(place.fd.get(), root / place.name, target, {root_fd, place.name, place.self}, stopping,
                      Clock::time_point::max(), watches);
  for (const std::string& entry : owned) {
    // What could not be deleted is left for the next start.
    const auto outcome = removal.remove(entry);
    if (outcome == TreeRemoval::Outcome::Moved || outcome == TreeRemoval::Outcome::Ended) return;
    std::lock_guard lock(names);
    place.owned.erase(entry);
  }
}

// After emptying `place`, under the name lock (no removal lands in it
// meanwhile): takes it away when nothing but its marker is left, and tells
// whether the sweep is done with it (gone, moved out of the root, or all it
// can delete is deleted).
bool settle(int root_fd, const fs::path& root, std::shared_ptr<RemovalPlace>& current_place, RemovalPlace& place,
            std::string_view target) {
  const bool current = current_place.get() == &place;
  if (!still_there(root_fd, place.name, place.self)) {
    if (place.fd) {
      vlog::emit(vlog::Level::Warn, target, {},
                 fmt::format("{} was moved out of the root while being emptied: what is left in it stays",
                             debug_path(root / place.name)));
    }
    if (current) current_place.reset();
    return true;
  }
  // Its marker notes deletions still going on.
  if (!place.noted.empty()) return false;
  if (!place.fd) return !current;
  if (!place.owned.empty()) return false;
  std::vector<std::string> left;
  if (read_names(place.fd.get(), 1, [](std::string_view n) { return n == kRemovalMarker; }, left) && left.empty()) {
    ::unlinkat(place.fd.get(), std::string(kRemovalMarker).c_str(), 0);
    if (::unlinkat(root_fd, place.name.c_str(), AT_REMOVEDIR) == 0) {
      if (current) current_place.reset();
      return true;
    }
    // Something came in meanwhile (another process): still a place.
    write_marker(place.fd.get());
  }
  return !current;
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
  scan_locked();
  auto acquisition = open_root_entry(root_, name, EntryUse::Write);
  if (!acquisition) return std::unexpected(acquisition.error());
  if (shared_->deleting.contains(name)) return std::unexpected(NameRefusal::Missing);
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
  scan_locked();
  auto acquisition = open_root_entry(root_, source, EntryUse::Write);
  if (!acquisition || shared_->deleting.contains(source)) return std::unexpected(MoveRefusal::NoSource);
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
  std::unique_lock lock(shared_->names);
  scan_locked();
  auto entry = root_entry(root_, name, EntryUse::Write);
  if (!entry) {
    switch (entry.error()) {
      case NameRefusal::NotPlain: return std::unexpected(RemoveRefusal::NotPlain);
      case NameRefusal::Missing: return std::unexpected(RemoveRefusal::Missing);
      default: return std::unexpected(RemoveRefusal::NotDirectory);
    }
  }
  // A place of the store's own is no client's to remove; one being deleted
  // is as good as gone.
  if (shared_->deleting.contains(name) || (is_place_name(name) && is_place(root_, std::string(name)))) {
    return std::unexpected(RemoveRefusal::Missing);
  }
  if (shared_->holds.contains(name)) return std::unexpected(RemoveRefusal::Held);

  const int err = into_place(*entry);
  if (err == 0) return {};
  if (err == ENOENT && !exists_as_entry(*entry)) return std::unexpected(RemoveRefusal::Missing);
  if (err != ENOSPC && err != EDQUOT) {
    if (err == ENOENT) {
      log_error(shared_->target,
                fmt::format("Could not remove acquisition {}: {}", debug_path(*entry), os_message(err)));
    }
    return std::unexpected(RemoveRefusal::Failed);
  }
  // A full disk is where a removal is needed most.
  vlog::emit(vlog::Level::Warn, shared_->target, {},
             fmt::format("No room for {} in a removal directory of {} ({}): deleting it at once", debug_path(*entry),
                         debug_path(root_), os_message(err)));
  const std::string deleted(name);
  shared_->deleting.insert(deleted);
  // A place that takes no entry may still note it (its marker needs no room).
  bool noted = note_locked(deleted);
  lock.unlock();
  const auto outcome = delete_at_once(deleted, Clock::now() + kAtOnceFor);
  lock.lock();
  auto done = [&] {
    unnote_locked(deleted);
    shared_->deleting.erase(deleted);
  };
  if (outcome == AtOnce::Gone || outcome == AtOnce::Placed) {
    done();
    return {};
  }
  // Out of time (or the server stops): what is left goes into a place now
  // that some room is free, else on in the background, noted in a place
  // when one can be had; a stop leaves what is noted to the next start.
  if (outcome == AtOnce::Ended) {
    if (into_place(*entry) == 0) {
      done();
      return {};
    }
    noted = noted || note_locked(deleted);
    if (!shared_->stopping.load()) {
      shared_->at_once.push_back(deleted);
      return {};
    }
    if (noted) return {};
    log_error(shared_->target, fmt::format("Could not delete {}: the server stopped first", debug_path(*entry)));
  }
  done();
  return std::unexpected(RemoveRefusal::Failed);
}

int RootNames::into_place(const fs::path& entry) {
  auto& current = shared_->current;
  int err = 0;
  if (!current || !still_there(AT_FDCWD, (root_ / current->name).native(), current->self)) {
    current = make_place(root_, err);
    if (current) {
      shared_->places.push_back(current);
    } else if (err != ENOSPC && err != EDQUOT) {
      log_error(shared_->target, fmt::format("Could not make a removal directory in {}: {}", debug_path(root_),
                                             os_message(err)));
      return err;
    }
  }
  // A number no entry there has yet (leftovers of an earlier run may).
  while (current) {
    std::string target = std::to_string(shared_->removals++);
    if (::renameat2(AT_FDCWD, entry.c_str(), current->fd.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
      current->owned.insert(std::move(target));
      SharedChunkTables::instance().forget(entry);
      return 0;
    }
    err = errno;
    if (err == EEXIST || err == ENOTEMPTY) continue;
    // A place that must grow on a full disk (ext4) is no place.
    if (err != ENOSPC && err != EDQUOT && err != ENOENT) {
      log_error(shared_->target,
                fmt::format("Could not remove acquisition {}: {}", debug_path(entry), os_message(err)));
    }
    break;
  }
  return err;
}

RootNames::AtOnce RootNames::delete_at_once(const std::string& name, Clock::time_point until) {
  FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<Looked> self = root ? look(root.get(), name.c_str()) : std::nullopt;
  if (!self) {
    if (errno == ENOENT) return AtOnce::Gone;
    log_error(shared_->target, fmt::format("Could not delete {}: {}", debug_path(root_ / name), os_message(errno)));
    return AtOnce::Failed;
  }
  // The shared tables' open chunk files would keep their space taken.
  SharedChunkTables::instance().forget(root_ / name);
  // In the background (the call frees all it can in its time): what is
  // left goes into a place as soon as one takes it.
  TreeRemoval::Place place;
  if (until == Clock::time_point::max()) {
    place = [&] {
      std::lock_guard lock(shared_->names);
      auto entry = root_entry(root_, name, EntryUse::Write);
      if (entry && into_place(*entry) == 0) return TreeRemoval::Placing::Placed;
      return note_locked(name) ? TreeRemoval::Placing::Noted : TreeRemoval::Placing::NotYet;
    };
  }
  TreeRemoval removal(root.get(), root_, shared_->target, {root.get(), name, *self}, shared_->stopping, until, -1,
                      std::move(place));
  switch (removal.remove(name)) {
    case TreeRemoval::Outcome::Gone: return AtOnce::Gone;
    case TreeRemoval::Outcome::Placed: return AtOnce::Placed;
    case TreeRemoval::Outcome::Ended: return AtOnce::Ended;
    default: return AtOnce::Failed;
  }
}

void RootNames::stop_removals() { shared_->stopping.store(true); }

void RootNames::finish_at_once() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(shared_->names);
    names = shared_->at_once;
  }
  for (const std::string& name : names) {
    AtOnce outcome = AtOnce::Gone;
    {
      std::lock_guard lock(shared_->names);
      if (shared_->stopping.load()) return;
      auto entry = root_entry(root_, name, EntryUse::Write);
      // Room for a place since: it goes there.
      if (!entry || into_place(*entry) == 0) {
        outcome = AtOnce::Placed;
      } else {
        note_locked(name);
      }
    }
    if (outcome != AtOnce::Placed) outcome = delete_at_once(name, Clock::time_point::max());
    std::lock_guard lock(shared_->names);
    if (outcome == AtOnce::Ended) {
      // The server stops: what is left goes into a place, else it stays
      // noted for the next start (noted nowhere, under its name).
      auto entry = root_entry(root_, name, EntryUse::Write);
      if (entry && into_place(*entry) != 0) {
        if (!note_locked(name)) {
          log_error(shared_->target,
                    fmt::format("Could not delete {}: the server stopped first", debug_path(root_ / name)));
        }
        return;
      }
    }
    unnote_locked(name);
    shared_->deleting.erase(name);
    std::erase(shared_->at_once, name);
  }
}

bool RootNames::note_locked(const std::string& name) {
  if (shared_->noted(name)) return true;
  auto& place = shared_->current;
  if (!place || !place->fd || !still_there(AT_FDCWD, (root_ / place->name).native(), place->self)) return false;
  FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto noted = root ? identify(root.get(), name) : std::nullopt;
  if (!noted) return false;
  place->noted.push_back(std::move(*noted));
  if (rewrite_marker(place->fd.get(), place->noted)) return true;
  place->noted.pop_back();
  return false;
}

void RootNames::unnote_locked(const std::string& name) {
  RemovalPlace* place = shared_->noted(name);
  if (!place) return;
  std::erase_if(place->noted, [&](const Noted& n) { return n.name == name; });
  FileDescriptor opened;
  int fd = place->fd.get();
  if (!place->fd) {
    opened = open_directory(AT_FDCWD, (root_ / place->name).native(), place->self);
    fd = opened.get();
  }
  if (fd >= 0) rewrite_marker(fd, place->noted);
}

void RootNames::scan_locked(bool places) {
  if (shared_->scanned || (!places && shared_->notes_read)) return;
  // No root (yet): looked for again at the next call.
  FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  // A noted folder lies on the root's file system.
  struct stat root_stat {};
  if (::fstat(root.get(), &root_stat) != 0) return;
  const std::uint64_t root_device = root_stat.st_dev;
  const bool notes = !shared_->notes_read;
  shared_->notes_read = true;
  shared_->scanned = places;
  // Only names here: each place is opened when its turn comes, but for its
  // marker's notes.
  std::vector<std::string> found;
  if (!read_names(root.get(), SIZE_MAX, [](std::string_view n) { return !is_place_name(n); }, found)) {
    log_error(shared_->target, fmt::format("Could not delete in {}: {}", debug_path(root_), os_message(errno)));
    return;
  }
  for (std::string& name : found) {
    // Only the notes are wanted: a place whose marker notes none is passed.
    if (!places && !may_note(root.get(), name)) continue;
    auto self = look(root.get(), name.c_str());
    if (!self || !self->directory) continue;
    if (std::ranges::any_of(shared_->places, [&](const auto& p) { return p->self.same_directory(*self); })) continue;
    auto place = std::make_shared<RemovalPlace>(RemovalPlace{std::move(name), *self, {}, {}, true, {}});
    FileDescriptor fd = notes ? open_directory(root.get(), place->name, *self) : FileDescriptor();
    auto noted = fd ? read_marker(fd.get()) : std::nullopt;
    if (noted && !noted->empty()) {
      // Deletions an earlier run left halfway, where the name still leads
      // to the same directory (and no one holds it): refused from now on,
      // and gone on with.
      std::vector<Noted> kept;
      for (Noted& n : *noted) {
        auto now = file_identity_at(root.get(), n.name.c_str(), S_IFDIR);
        if (!n.known) {
          // Noted by an earlier run where the file system keeps no birth
          // time: the folder of that name may be a later one.
          if (now || errno != ENOENT) {
            vlog::emit(vlog::Level::Warn, shared_->target, {},
                       fmt::format("{} may be what a deletion stopped by the server left, or a folder made since "
                                   "under its name: it stays",
                                   debug_path(root_ / n.name)));
          }
          continue;
        }
        const FileIdentity was{root_device, n.inode, n.by, n.mark};
        if (now != was || shared_->holds.contains(n.name) || shared_->noted(n.name)) continue;
        shared_->deleting.insert(n.name);
        shared_->at_once.push_back(n.name);
        kept.push_back(std::move(n));
      }
      if (kept.size() != noted->size()) rewrite_marker(fd.get(), kept);
      place->noted = std::move(kept);
    }
    if (places || !place->noted.empty()) shared_->places.push_back(std::move(place));
  }
}

void RootNames::remove_leftovers() {
  {
    std::lock_guard lock(shared_->sweep);
    if (shared_->stopping.load()) return;
    if (shared_->sweeping) {
      shared_->again = true;
      return;
    }
    shared_->sweeping = true;
  }
  for (;;) {
    FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      log_error(shared_->target, fmt::format("Could not delete in {}: {}", debug_path(root_), os_message(errno)));
    } else {
      {
        std::lock_guard lock(shared_->names);
        scan_locked(true);
      }
      finish_at_once();
      sweep(root.get());
    }
    std::lock_guard lock(shared_->sweep);
    if (!shared_->again) {
      shared_->sweeping = false;
      return;
    }
    shared_->again = false;
  }
}

void RootNames::sweep(int root) {
  std::vector<std::shared_ptr<RemovalPlace>> places;
  {
    std::lock_guard lock(shared_->names);
    places = shared_->places;
  }
  // One inotify instance for the walks of every place: closing one that
  // held watches waits for the kernel, which a start that finds many
  // places would pay for each.
  FileDescriptor watches;
  if (!places.empty()) watches = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (const auto& place : places) {
    if (shared_->stopping.load()) return;
    empty_place(root, root_, *place, shared_->names, shared_->target, shared_->stopping, watches ? watches.get() : -1);
    std::lock_guard lock(shared_->names);
    if (settle(root, root_, shared_->current, *place, shared_->target)) std::erase(shared_->places, place);
    // One place open at a time, besides the one removals go to.
    if (shared_->current != place) place->fd.reset();
  }
}

}  // namespace vumiacq::acquisition
