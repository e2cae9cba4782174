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
// after each change. The names are those of names.hpp (root_entry).
//
// A removal is two steps. remove() renames the directory into the root's
// hidden kRemovalDirectory in one rename: the name is free at once and no
// name or listing reaches it any more. remove_leftovers() then deletes what
// is in there, without the lock, for as long as that takes; run it in the
// background. Whatever an interrupted removal left behind is deleted by the
// next remove_leftovers() (the storage worker runs one when it starts).
//
// Other processes changing the root are not held back; what they do is seen
// as it is (a source gone meanwhile answers NoSource). All calls block on the
// file system; all are thread-safe.
#pragma once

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

class RootNames {
  struct Shared;

 public:
  explicit RootNames(std::filesystem::path root);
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

  // open_root_entry(root, name) and a hold of `name`, in one step.
  std::expected<Hold, NameRefusal> hold(std::string_view name);

  // True while a hold of `name` lives. A snapshot: it may change right after.
  bool held(std::string_view name) const;

  // Acquisition::create(root/name, metadata) in one step: InvalidPath for a
  // name that breaks the name rule; else what create answers.
  std::expected<void, AcquisitionError> create(std::string_view name, const Metadata& metadata);

  enum class MoveRefusal : std::uint8_t {
    NoSource,        // `source` names no acquisition (open_root_entry)
    BadDestination,  // `destination` breaks the name rule, or anything of that name exists (a link included)
    Held,            // `source` is held
    Failed,          // the rename failed otherwise (logged by Acquisition::move_to)
  };
  // Renames root/source to root/destination, checked in the order above.
  std::expected<void, MoveRefusal> move(std::string_view source, std::string_view destination);

  enum class RemoveRefusal : std::uint8_t {
    NotPlain,      // `name` breaks the name rule
    Missing,       // nothing of that name (or the root is gone)
    NotDirectory,  // a link (never followed) or not a directory
    Held,          // `name` is held
    Failed,        // the removal directory or the rename failed (logged)
  };
  // Takes the directory root/name (acquisition or not) out of the root: one
  // rename into kRemovalDirectory. Its files stay on disk until
  // remove_leftovers() runs.
  std::expected<void, RemoveRefusal> remove(std::string_view name);

  // Deletes everything inside kRemovalDirectory, never following a link, and
  // then the directory itself once it is empty. A call that comes while
  // another runs returns at once; the running one makes one more pass. A
  // failure is logged (ERROR) and left for the next call. A removal
  // directory that is not a directory of its own (a link, a file) is left
  // alone.
  void remove_leftovers();

 private:
  std::filesystem::path removal_directory() const { return root_ / kRemovalDirectory; }

  std::filesystem::path root_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vumiacq::acquisition
