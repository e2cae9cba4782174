/*
 * Turns a client's name into a directory of the root, and tells whether an acquisition is still
 * the directory at its path. is_plain_name checks only the text; root_entry adds an lstat, plus a
 * stat when a link is followed for reading; open_root_entry hands that path to Acquisition::open,
 * and root_acquisitions applies it to listed paths. directory_identity records a device and inode
 * that acquisition_gone compares later.
 */
#include "vumiacq/src/acquisition/names.hpp"

#include <sys/stat.h>

#include "text/utf8.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

namespace fs = std::filesystem;

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // The byte is read as unsigned, so bytes from 0x80 up pass here and are left to the UTF-8
    // check at the end.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  // A drive prefix is a path to a Windows client: refused, so a name means
  // the same on every host.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  return vumi::text::is_valid_utf8(name);
}

std::expected<fs::path, NameRefusal> root_entry(const fs::path& root, std::string_view name, EntryUse use) {
  if (!is_plain_name(name)) return std::unexpected(NameRefusal::NotPlain);
  if (root.empty() || has_nul(root)) return std::unexpected(NameRefusal::Missing);
  fs::path joined = root / name;
  struct stat st {};
  // This is lstat, not stat, so a link is seen as a link and Write can refuse it before anything
  // behind it is looked at.
  if (::lstat(joined.c_str(), &st) != 0) return std::unexpected(NameRefusal::Missing);
  if (S_ISLNK(st.st_mode)) {
    if (use == EntryUse::Write) return std::unexpected(NameRefusal::Link);
    // Dangling, a loop, or too long a chain: nothing at the end of it.
    if (::stat(joined.c_str(), &st) != 0) return std::unexpected(NameRefusal::Missing);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(NameRefusal::NotDirectory);
  return joined;
}

std::expected<Acquisition, NameRefusal> open_root_entry(const fs::path& root, std::string_view name, EntryUse use) {
  auto path = root_entry(root, name, use);
  if (!path) return std::unexpected(path.error());
  auto acquisition = Acquisition::open(std::move(*path));
  if (!acquisition) return std::unexpected(NameRefusal::NotAcquisition);
  return std::move(*acquisition);
}

std::vector<Acquisition> root_acquisitions(const std::vector<fs::path>& paths) {
  std::vector<Acquisition> out;
  for (const fs::path& path : paths) {
    // Each path is split into parent and last component, so a listed entry meets the same name
    // rule and link handling as a client's name; entries that fail are dropped.
    if (auto acquisition = open_root_entry(path.parent_path(), path.filename().native(), EntryUse::Read)) {
      out.push_back(std::move(*acquisition));
    }
  }
  return out;
}

std::optional<DirectoryIdentity> directory_identity(const fs::path& path) {
  struct stat st {};
  if (path.empty() || has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool acquisition_gone(const Acquisition& acquisition, const std::optional<DirectoryIdentity>& seen) {
  if (!seen || !Acquisition::is_valid(acquisition.path())) return true;
  // A different device or inode, or no directory at all, means another directory now answers to
  // the name.
  return directory_identity(acquisition.path()) != seen;
}

}  // namespace vumiacq::acquisition
