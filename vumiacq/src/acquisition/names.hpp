// Acquisition names and the acquisition root.
//
// Acquisitions are the directories directly in one root. A name from a client
// is one plain path component: not empty, not "." or "..", without "/" or
// "\", without a drive prefix ("C:", "C:x"), without NUL or another control
// character (0x00-0x1F, 0x7F; a NUL would cut the path at the system call),
// valid UTF-8 (a name must travel as JSON text), and not kRemovalDirectory,
// the store's own hidden directory. The length is left to the file system (a
// name past its limit names nothing there).
//
// An entry of the root is taken for a name only when it is a directory of
// its own: an entry that is a symbolic link is nothing, wherever it points
// (a sibling, the root, outside the root), so nothing outside the root is
// ever reached through a name, and one directory never answers to two names.
//
// Every route, listing and worker that turns a name into a path in the root
// goes through root_entry (or open_root_entry over it), so a name means the
// same to all of them, and a listing shows exactly the names the others
// accept. All calls but is_plain_name look at the file system (one lstat,
// plus Acquisition::is_valid for the opening ones) and read no file content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vumiacq/src/acquisition/acquisition.hpp"

namespace vumiacq::acquisition {

// The hidden directory of the root into which a removed acquisition is
// renamed, in one step, before its files are removed (root_names.hpp).
inline constexpr std::string_view kRemovalDirectory = ".removing";

// The name rule above. Pure, no file system access.
bool is_plain_name(std::string_view name) noexcept;

// Why a name names no entry (or no acquisition), in the order it is checked.
enum class NameRefusal : std::uint8_t {
  NotPlain,        // `name` breaks the name rule
  Missing,         // nothing of that name can be looked up in the root
  Link,            // root/name is a symbolic link, whatever it points to
  NotDirectory,    // root/name is not a directory
  NotAcquisition,  // a directory, but not one Acquisition::open takes
};

// root/name (not resolved; `root` as given) when `name` is plain and
// root/name is a directory that is not a symbolic link.
std::expected<std::filesystem::path, NameRefusal> root_entry(const std::filesystem::path& root,
                                                             std::string_view name);

// root_entry, then Acquisition::open on it.
std::expected<Acquisition, NameRefusal> open_root_entry(const std::filesystem::path& root, std::string_view name);

// The acquisitions among `paths` (entries of one root, as list_entries gives
// them), in order: each path's last component must pass open_root_entry in
// the path's parent. What a listing shows.
std::vector<Acquisition> root_acquisitions(const std::vector<std::filesystem::path>& paths);

}  // namespace vumiacq::acquisition
