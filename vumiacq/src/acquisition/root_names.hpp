// RootNames: the changes of names in one acquisition root (create, move,
// remove) and the names held by writers, each one step against the others.
//
// Each call that changes or holds a name takes the object's lock for the few
// system calls it makes (an lstat and two stats; a mkdir and a small write;
// one rename), so no other change lands between its check and its change:
//  - a held name (the output's) is never moved or removed: move and remove
//    refuse it with Held, and the holder decides (the storage worker ends its
//    writer first);
//  - a removal never catches a creation half-made, and two changes of one
//    name never both succeed.
// Readers (listings, show, events) take no lock: they see the root before or
// after each change. Every change takes its entries as names.hpp does for
// EntryUse::Write: a symbolic link is never moved, removed or held.
//
// A removal is two steps, and touches only what the server moved itself.
// remove() renames the directory, in one rename, into a removal place: a
// hidden directory of the root that this object made (kRemovalPlacePrefix
// and a unique suffix, made by mkdtemp) and marked with kRemovalMarker, a
// file it wrote with O_EXCL; the name is free at once and no name or listing
// reaches it any more. remove_leftovers() then deletes what the server put
// into the removal places, without the lock, for as long as that takes; run
// it in the background. A place is known by its marker, never by its name
// alone: a directory of the root with such a name but no marker (a client's
// acquisition, a user's folder) is an entry like any other and is never
// emptied; a link is never followed. Entries put into a place are named by
// number: a place deletes only the entries this object renamed into it, and
// of a place an earlier run left (an interrupted removal, a failed one) its
// numbered entries; anything else a user puts there stays. The first
// remove_leftovers() of an object finds the places earlier runs left and
// finishes them, opening and emptying one place at a time: the storage
// worker runs one when it starts.
//
// A place is emptied only while it is in the root: one moved out (by a
// user) is no longer the server's; its emptying stops at the next entry,
// what is left in it stays, and it is logged at WARN. So is a directory
// being emptied that moved away from what is removed (out of the place, or
// out of the acquisition deleted at once): before each unlink the walk
// checks that the directory it unlinks in still lies below the place (the
// acquisition), each level in the one above by device and inode through
// ".." (TreeWalk::in_place: levels watched for renames, within a share of
// the user's inotify watches, so the check costs the same at any depth;
// below kClimb levels that no watch tells of, a folder is first renamed
// up to the top of what is removed and walked from there), and a directory
// that left is not touched again (one WARN for each removed entry), while
// the rest goes on.
//
// When no removal place can be made, or the rename into it fails, for want
// of space or inodes (a full disk, where a removal is needed most; on ext4 a
// place that must grow to take one more entry), remove() deletes the
// directory where it is, in the call, as remove_leftovers() would: the name
// is refused to holds, moves and other removals meanwhile, and the call
// succeeds once it is gone. The call deletes for at most 2 s (the storage
// worker waits for it), files before folders: what is left then goes into a
// removal place if the deletion made room for one, else remove_leftovers()
// goes on deleting it where it is, in one walk, the name still refused,
// and renames what is left into a place as soon as one takes it; and the
// call succeeds. Meanwhile a place that takes no entry notes the name (and
// what tells the directory apart from a later one of the name,
// file_identity.hpp) in its marker, so that what a stop leaves goes at the
// next start, the name refused from then on. On a file system that keeps
// neither birth times nor generation numbers nothing is noted: what a stop
// leaves stays under its name, logged, and a later start never touches it.
//
// stop_removals() (the server's stop) ends every removal at its next entry;
// what is left in the places goes at the next start.
//
// Deletion goes through directory descriptors, never through a path walked
// again (tree_walk.hpp): every directory is opened relative to its parent's
// descriptor and checked to be the directory just looked at, every entry is
// unlinked relative to its directory's descriptor, and the place itself is
// held open while it is emptied, so a place or a directory in it swapped for
// a link (or moved) meanwhile is never followed: nothing outside the place
// is deleted. Another file system mounted inside a removed tree is not
// entered. At most kWalkDescriptors descriptors a deletion, however deep the
// tree, and the place's, the current place's, the root's and the walk's
// inotify instance besides. What
// cannot be deleted (permissions, I/O, a mount point) is logged at ERROR
// with its path, left in its place with the marker, not tried again in this
// run and finished by the next start.
//
// Other processes changing the root are not held back; what they do is seen
// as it is (a source gone meanwhile answers NoSource). All calls block on
// the file system; all are thread-safe. The object logs under the target it
// is given (the server's own, so that its log shows what a removal could
// not do).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/acquisition/metadata.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace vumiacq::acquisition {

// The start of the names of removal places, and the marker file in each.
inline constexpr std::string_view kRemovalPlacePrefix = ".vumi-removing-";
inline constexpr std::string_view kRemovalMarker = ".vumi-removal-place";

class RootNames {
  struct Shared;

 public:
  explicit RootNames(std::filesystem::path root, std::string log_target = "vumiacq::acquisition");
  ~RootNames();
  RootNames(const RootNames&) = delete;
  RootNames& operator=(const RootNames&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }

  // An acquisition held under its name: while a hold of a name lives, move
  // and remove refuse that name. Holds of one name add up. Move-only;
  // dropping it releases the name (it may outlive the RootNames).
  class Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    const Acquisition& acquisition() const noexcept { return acquisition_; }
    const std::string& name() const noexcept { return name_; }

   private:
    friend class RootNames;
    Hold(std::shared_ptr<Shared> shared, std::string name, Acquisition acquisition)
        : shared_(std::move(shared)), name_(std::move(name)), acquisition_(std::move(acquisition)) {}
    void release() noexcept;

    std::shared_ptr<Shared> shared_;
    std::string name_;
    Acquisition acquisition_;
  };

  // open_root_entry(root, name, EntryUse::Write) and a hold of `name`, in
  // one step (Missing while remove() deletes that name at once).
  std::expected<Hold, NameRefusal> hold(std::string_view name);

  // True while a hold of `name` lives. A snapshot: it may change right after.
  bool held(std::string_view name) const;

  // Acquisition::create(root/name, metadata) in one step: InvalidPath for a
  // name that breaks the name rule; else what create answers.
  std::expected<void, AcquisitionError> create(std::string_view name, const Metadata& metadata);

  enum class MoveRefusal : std::uint8_t {
    NoSource,        // `source` names no acquisition (open_root_entry for writing: a link is none)
    BadDestination,  // `destination` breaks the name rule, or anything of that name exists (a link included)
    Held,            // `source` is held
    Failed,          // the rename failed otherwise (logged by Acquisition::move_to)
  };
  // Renames root/source to root/destination, checked in the order above.
  std::expected<void, MoveRefusal> move(std::string_view source, std::string_view destination);

  enum class RemoveRefusal : std::uint8_t {
    NotPlain,      // `name` breaks the name rule
    Missing,       // nothing of that name (or the root is gone); also a removal place of the store
    NotDirectory,  // a link (never followed) or not a directory
    Held,          // `name` is held
    Failed,        // the removal place could not be made, the rename failed, or (no room in a place) the
                   // deletion left something (logged)
  };
  // Takes the directory root/name (acquisition or not) out of the root: one
  // rename into this object's removal place (made, and marked, at the first
  // removal after the last one was emptied). Its files stay on disk until
  // remove_leftovers() runs. Without room in a place: deletes it at once.
  std::expected<void, RemoveRefusal> remove(std::string_view name);

  // Deletes what the server put into the removal places (the first call of
  // an object also looks for the places earlier runs left in the root), then
  // takes every place left empty away, marker and all. A call that comes
  // while another runs returns at once; the running one makes one more
  // pass. Cost: one readdir of the root at the first call; a stat, a read
  // of the walk's rename queue and an unlink per entry deleted, and a few
  // calls more per folder (its watch), whatever the depth.
  void remove_leftovers();

  // From now on every removal in progress ends at its next entry, and
  // remove_leftovers() does nothing: what is left goes at the next start.
  // For the server's stop.
  void stop_removals();

 private:
  enum class AtOnce : std::uint8_t { Gone, Failed, Ended, Placed };
  // Renames `entry` (a path in the root) into the current removal place,
  // made first when there is none; 0, or the errno (logged unless no room
  // or ENOENT). Under the name lock.
  int into_place(const std::filesystem::path& entry);
  // Deletes root/name where it is, through descriptors (no room in a
  // removal place), until `until`: Ended when time ran out (or the server
  // stops) with some left. Without a time (in the background) Placed once
  // what is left went into a place (tried every few seconds, and after two,
  // four, eight... entries deleted while there is no place to note it in).
  AtOnce delete_at_once(const std::string& name, std::chrono::steady_clock::time_point until);
  // Goes on with the deletions in the root that outlasted their call.
  void finish_at_once();
  // Notes the deletion of root/name in the current place's marker (true
  // when it is noted); takes the note away. Under the name lock.
  bool note_locked(const std::string& name);
  void unnote_locked(const std::string& name);
  // Once: finds the deletions the markers of the places earlier runs left
  // note (refused from then on), and with `places` (the first
  // remove_leftovers) those places themselves. Under the name lock.
  void scan_locked(bool places = false);
  // One pass of remove_leftovers over the root held open as `root`.
  void sweep(int root);

  std::filesystem::path root_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vumiacq::acquisition
