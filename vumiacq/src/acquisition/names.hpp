// Acquisition names and the acquisition root.
//
// Acquisitions are the directories directly in one root. A name from a client
// is one plain path component: not empty, not "." or "..", without "/" or
// "\", without a drive prefix ("C:", "C:x"), without NUL or another control
// character (0x00-0x1F, 0x7F; a NUL would cut the path at the system call),
// and valid UTF-8 (a name must travel as JSON text). No other name is
// reserved: hidden names, the store's own removal places included, are names
// like any other (a removal place is no acquisition: it holds no
// metadata.yml). The length is left to the file system (a name past its
// limit names nothing there).
//
// An entry of the root is taken in one of two ways, chosen by what the caller
// does with it:
//  - EntryUse::Read (listings, details, events, reading calibration files,
//    the disk usage): a symbolic link is the entry it leads to, wherever that
//    lies, under the link's own name. A dangling link, a link loop or a link
//    to a file names no directory.
//  - EntryUse::Write (the output, writing calibration files, move, removal):
//    a symbolic link is nothing, wherever it points, so nothing outside the
//    root is ever changed through a name and a change never reaches a
//    directory that answers to two names.
//
// Every route, listing and worker that turns a name into a path in the root
// goes through root_entry (or open_root_entry over it), so a name means the
// same to all of them, and a listing shows exactly the names that reading
// accepts. All calls but is_plain_name look at the file system (an lstat, a
// stat for a link followed, plus Acquisition::is_valid for the opening ones)
// and read no file content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vumiacq/src/acquisition/acquisition.hpp"

namespace vumiacq::acquisition {

// The name rule above. Pure, no file system access.
bool is_plain_name(std::string_view name) noexcept;

// How the caller uses root/name (see above).
enum class EntryUse : std::uint8_t { Read, Write };

// Why a name names no entry (or no acquisition), in the order it is checked.
enum class NameRefusal : std::uint8_t {
  NotPlain,        // `name` breaks the name rule
  Missing,         // nothing of that name in the root (for Read: nor at the end of its link)
  Link,            // Write only: root/name is a symbolic link, whatever it points to
  NotDirectory,    // root/name (for Read: what it leads to) is not a directory
  NotAcquisition,  // a directory, but not one Acquisition::open takes
};

// root/name (not resolved; `root` as given) when `name` is plain and
// root/name is a directory for `use`.
std::expected<std::filesystem::path, NameRefusal> root_entry(const std::filesystem::path& root,
                                                             std::string_view name, EntryUse use);

// root_entry, then Acquisition::open on it.
std::expected<Acquisition, NameRefusal> open_root_entry(const std::filesystem::path& root, std::string_view name,
                                                        EntryUse use);

// The acquisitions among `paths` (entries of one root, as list_entries gives
// them), in order: each path's last component must pass open_root_entry for
// reading in the path's parent. What a listing shows.
std::vector<Acquisition> root_acquisitions(const std::vector<std::filesystem::path>& paths);

// Which directory a path leads to at one moment (links followed).
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};
std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& path);

// For a reader whose read of an acquisition failed: true when the
// acquisition is gone from its path since `seen` was taken there (removed,
// moved away, replaced by another directory, no longer an acquisition), so
// the failure tells of a change of names, not of a fault in the acquisition.
bool acquisition_gone(const Acquisition& acquisition, const std::optional<DirectoryIdentity>& seen);

}  // namespace vumiacq::acquisition
