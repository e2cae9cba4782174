// TreeWalk: a directory tree walked depth first through descriptors, at any
// depth with a bounded number of them and a stack of its own (no recursion),
// never following a link. Acquisition::total_size and the removals of
// RootNames walk with it.
//
// Every directory is opened relative to its parent's descriptor with
// O_NOFOLLOW | O_DIRECTORY and checked to be the directory its parent's
// entry showed; every entry is looked at (statx) relative to its directory's
// descriptor, never followed (or, with Looks::Directories, every entry the
// listing does not show to be something else than a directory). At most kWalkDescriptors directories of a walk
// are open at once (one more while a directory is listed): on the way down
// the shallowest open ones are closed, and on the way back up each is
// opened again through ".." of its child (the child's real parent, never a
// link) and checked to be the directory left. Should ".." be another
// directory (the tree moved meanwhile), the walk ends there (Lost).
//
// A visitor that finds the directory being walked gone from where the walk
// found it (in_place) leaves it as it is (Leave): the walk goes back up
// without touching it again and goes on in the directory above, which is
// still open unless the directory that moved lies about kWalkDescriptors
// levels or more above where the walk stood: then the way back up is lost
// and the walk ends there (Lost).
//
// What a walk keeps per level is that level's names not yet visited: a
// chain of 20,000 directories costs a few megabytes, not a thread's stack.
// An entry gone between the listing and its look (or its opening) is
// skipped: it is no longer part of the tree.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

// The most directories one walk keeps open.
inline constexpr std::size_t kWalkDescriptors = 16;

// The share of the user's inotify watches (the lower of
// fs.inotify.max_user_watches and the user namespace's
// user.max_inotify_watches) the walks of a process hold at most, together.
inline constexpr std::size_t kWatchShare = 16;  // one in

// The watches the walks of this process may hold (read once).
std::size_t walk_watch_budget();

// What one look tells of an entry, without following it.
struct Looked {
  bool directory = false;
  std::uint64_t device = 0, inode = 0, mount = 0, size = 0;
  bool has_mount = false;

  bool same_directory(const Looked& other) const {
    return directory && other.directory && device == other.device && inode == other.inode;
  }
  // Whether `inner`, an entry of this directory, lies on the same mount.
  bool same_mount(const Looked& inner) const {
    if (has_mount && inner.has_mount) return mount == inner.mount;
    return device == inner.device;
  }
};

// statx of `name` in `dirfd` (or of `dirfd` itself for an empty name),
// never following a link. nullopt with errno set on failure.
std::optional<Looked> look(int dirfd, const char* name);

// Opens `name` in `dirfd` as the directory `looked` saw (a link or anything
// swapped in meanwhile is refused). Invalid with errno set on failure
// (ESTALE for another directory).
FileDescriptor open_directory(int dirfd, const std::string& name, const Looked& looked);

// The entries of the directory `dirfd`, "." and ".." left out, and those
// `skip` says to skip: at most `limit` of them given to `add` (name, and
// the type the listing tells: a DT_ value, DT_UNKNOWN when it tells none).
// False (errno set) when it cannot be read. It reads through a descriptor
// of its own, from the start.
template <class Skip, class Add>
bool read_entries(int dirfd, std::size_t limit, Skip skip, Add add) {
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
  for (std::size_t added = 0; added < limit;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (!e) {
      ok = errno == 0;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || skip(name)) continue;
    add(name, e->d_type);
    ++added;
  }
  const int err = errno;
  ::closedir(dir);
  errno = err;
  return ok;
}

// read_entries, the names alone added to `out`.
template <class Skip>
bool read_names(int dirfd, std::size_t limit, Skip skip, std::vector<std::string>& out) {
  return read_entries(dirfd, limit, skip, [&](std::string_view name, unsigned char) { out.emplace_back(name); });
}

class TreeWalk {
 public:
  // What the visitor made of an entry: go into it (a directory), done with
  // it, kept (it stays: its directory is not whole), leave the directory
  // that holds it as it is (it is no longer part of the tree), or end the
  // walk.
  enum class Visit : std::uint8_t { Enter, Done, Kept, Leave, Stop };
  // How a directory is listed: once, or (for a visitor that takes away
  // every entry it is done with) in batches, again until only what was
  // kept is left, each batch's directories last: what a deletion frees
  // comes first, before the walk goes deeper.
  enum class Reading : std::uint8_t { Once, UntilEmpty };
  // Which entries are looked at (statx) before the visitor sees them: all,
  // or only those the listing does not tell to be no directory (the others
  // come with a Looked that says no directory, and nothing else).
  enum class Looks : std::uint8_t { Every, Directories };
  // Whole: every entry visited, none kept. Partial: some kept (or a
  // directory could not be listed). Stopped: by the visitor. Lost: the way
  // back up is gone.
  enum class End : std::uint8_t { Whole, Partial, Stopped, Lost };

  // An entry `name` of the open directory `dirfd`, which `directory`
  // describes.
  struct Entry {
    int dirfd;
    const Looked& directory;
    const std::string& name;
  };

  class Visitor {
   public:
    virtual ~Visitor() = default;
    // An entry as looked at.
    virtual Visit entry(const Entry& entry, const Looked& looked) = 0;
    // An entry that could not be looked at or entered, or (name empty) the
    // directory `dirfd` itself when it could not be listed; `err` is the
    // errno. Never for ENOENT: the entry is gone.
    virtual Visit failed(const Entry& entry, int err) = 0;
    // The directory `entry` has been walked, `whole` when nothing in it
    // was kept. Done or Kept.
    virtual Visit left(const Entry&, bool whole) { return whole ? Visit::Done : Visit::Kept; }
  };

  TreeWalk(Visitor& visitor, Reading reading, Looks looks = Looks::Every)
      : visitor_(visitor), reading_(reading), looks_(looks) {}

  // Walks what lies below the open directory `top` (taken over), which
  // `self` describes; top itself is the caller's.
  End run(FileDescriptor top, const Looked& self);

  // The path of `name` in the directory being walked, relative to the top.
  std::filesystem::path where(std::string_view name) const;

  // Before run: the directories walked must stay below `anchor`: the top
  // itself (above_top 0) or the directory the top lies in (1). in_place()
  // then tells whether they still do. `watches` is the caller's inotify
  // instance (non-blocking) for the walk's watches, or -1: one instance for
  // many walks, since closing one that held watches waits for the kernel
  // (a grace period, milliseconds).
  void stay_below(const Looked& anchor, std::size_t above_top, int watches);

  // Whether the directory being walked still lies where the walk found it:
  // each level's parent (its "..", a directory's real parent, never a link)
  // is the level above, and the top's is the anchor (above_top 1). For a
  // visitor, during a walk. Every other level entered is watched, for its
  // own rename and for its entries' (so the level below it is told of too;
  // its ".." is checked once the watch is in place): while every level is
  // so watched, a call costs one read of that queue, whatever the depth
  // (and while none is held, none). All walks of the process together
  // hold at most a kWatchShare-th of the user's inotify watches. The
  // levels that are not watched (past that share, or without inotify), and
  // those after a reported rename, are checked by one climb through
  // "../../.." from the current level to the deepest level above them that
  // is watched (or the anchor), kClimb levels a system call (a look at the
  // end of the path, no descriptor opened for it): a chain without watches
  // then costs the square of its depth, at that rate. Only a climb that
  // does not end where it should climbs again a level at a time, to find
  // the level that moved. Once a level is found out of place, every call
  // at or below it answers false without looking again.
  bool in_place();

  // ".." steps in one path of a climb (well within PATH_MAX).
  static constexpr std::size_t kClimb = 1360;

  // The levels, from the current one up, that every in_place() climbs
  // through: those below the shallowest level no watch tells of.
  std::size_t climbed() const { return unwatched_ < levels_.size() ? levels_.size() - unwatched_ : 0; }

  // The top, opened again (O_PATH) by a climb from the current level and
  // checked to be it: invalid when the climb ends elsewhere.
  FileDescriptor reopen_top() const;

 private:
  struct Level {
    FileDescriptor fd;  // closed while deeper levels take the descriptors
    Looked self;
    std::string name;                         // in the level above
    std::vector<std::pair<std::string, unsigned char>> batch;  // listed (name, type), not yet visited
    std::set<std::string, std::less<>> kept;  // left out of a listing again
    bool listed = false;
    bool whole = true;
    int wd = -1;  // its watch for renames, when it has one
  };

  // run, up to the end of the walk (watches not given back yet).
  End walk(FileDescriptor top, const Looked& self);
  // Takes in the visitor's answer for `name` of the top level. False to stop.
  bool apply(Visit visit, const std::string& name);
  void enter(FileDescriptor fd, const Looked& self, std::string name);
  // Back to the level above, once the current one is walked (leave) or left
  // as it is (abandon); Whole/Partial when done with the top, Lost when the
  // way up is gone, Stopped by the visitor, nullopt to go on.
  std::optional<End> leave();
  std::optional<End> abandon();
  // Pops the current level and reopens the one above when it was closed:
  // Partial/Whole for the top, Lost, or nullopt with `child` popped.
  std::optional<End> up(Level& child);

  // Watches the level just entered for renames (stay_below).
  void watch(std::size_t level);
  // Gives back the watch of `level`, when it has one.
  void unwatch(Level& level);
  // Every level's watch given back, the levels dropped.
  void clear();
  // Takes in the renames queued since the last call.
  void drain();
  // Whether the current level lies below level `from` - 1 (the anchor for
  // 0) at its depth: one climb through "../../..", kClimb levels a call.
  bool below(std::size_t from);
  // Whether the levels from the current one up to `from` each lie in the
  // level above (the top in the anchor): a climb a level at a time, which
  // notes the level found out of place.
  bool linked_up_to(std::size_t from);
  // The directory `steps` levels above the current one (O_PATH).
  FileDescriptor climb(std::size_t steps) const;
  static constexpr std::size_t kNone = SIZE_MAX;

  Visitor& visitor_;
  Reading reading_;
  Looks looks_;
  std::vector<Level> levels_;
  std::size_t open_ = 0;         // levels with an open descriptor
  std::size_t lowest_open_ = 0;  // the levels below it have theirs closed
  std::optional<Looked> anchor_;
  std::size_t above_top_ = 0;
  int watches_ = -1;  // inotify: IN_MOVE_SELF and IN_MOVED_FROM of every other level
  std::unordered_map<int, std::size_t> watched_;  // watch descriptor -> level
  std::size_t unwatched_ = kNone;     // the shallowest level no watch tells of
  std::size_t renamed_ = kNone;       // the shallowest level renamed since its last check
  std::size_t moved_ = kNone;         // the shallowest level found out of place
};

}  // namespace vumiacq::acquisition
