// Acquisition names and the acquisition root.
//
// Acquisitions are the directories directly in one root. A name from a client
// is one plain path component: not empty, not "." or "..", without "/" or
// "\", without a drive prefix ("C:", "C:x") and without NUL or another
// control character (0x00-0x1F, 0x7F; a NUL would cut the path at the system
// call). The length is left to the file system (a name past its limit names
// nothing there).
//
// Containment is decided on resolved paths (links followed), compared
// component by component: an entry is strictly inside the root when the
// resolved root is a proper prefix of it. A link in the root to a sibling
// acquisition is inside; a link leading out of the root is not.
//
// Everything that turns a client's name into a path in the root goes through
// these calls, so one name means the same to every route and worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vumiacq::acquisition {

// The name rule above. Pure, no file system access.
bool is_plain_name(std::string_view name) noexcept;

// True when `path` resolves to an entry strictly inside the resolved `root`
// (never the root itself). A missing last part is allowed: the existing
// prefix is resolved and the rest appended lexically. False when `root`
// cannot be resolved or `path` cannot be resolved that way.
bool strictly_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// root/name (not resolved) when `name` is plain and root/name is strictly
// inside `root`; nullopt otherwise. root/name need not exist (a missing
// entry stays inside), but one that exists and leads out of the root through
// a link is refused, and so is one that cannot be looked up (a name past the
// file system's length limit). Opening the returned path is the caller's
// business.
std::optional<std::filesystem::path> child_of(const std::filesystem::path& root, std::string_view name);

// Why removable_child refused a name, in the order it checks.
enum class RemovalRefusal : std::uint8_t {
  NotPlain,      // `name` breaks the name rule
  Missing,       // the root cannot be resolved, or nothing of that name is in it
  Link,          // root/name is a symbolic link, whatever it points to
  NotDirectory,  // root/name is not a directory
  Outside,       // root/name resolves outside the root (or to the root)
};

// The directory a recursive removal of `name` may take away: the resolved
// root/name. Links are refused outright, even to a sibling: removing through
// one would reach outside the root or remove the target while the link
// stays. The caller still removes without following links inside.
std::expected<std::filesystem::path, RemovalRefusal> removable_child(const std::filesystem::path& root,
                                                                     std::string_view name);

}  // namespace vumiacq::acquisition
