#include "vumiacq/src/acquisition/names.hpp"

#include <sys/stat.h>

#include "text/utf8.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {

namespace fs = std::filesystem;

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." || name == kRemovalDirectory) return false;
  for (unsigned char c : name) {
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

std::expected<fs::path, NameRefusal> root_entry(const fs::path& root, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(NameRefusal::NotPlain);
  if (root.empty() || has_nul(root)) return std::unexpected(NameRefusal::Missing);
  fs::path joined = root / name;
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0) return std::unexpected(NameRefusal::Missing);
  if (S_ISLNK(st.st_mode)) return std::unexpected(NameRefusal::Link);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(NameRefusal::NotDirectory);
  return joined;
}

std::expected<Acquisition, NameRefusal> open_root_entry(const fs::path& root, std::string_view name) {
  auto path = root_entry(root, name);
  if (!path) return std::unexpected(path.error());
  auto acquisition = Acquisition::open(std::move(*path));
  if (!acquisition) return std::unexpected(NameRefusal::NotAcquisition);
  return std::move(*acquisition);
}

std::vector<Acquisition> root_acquisitions(const std::vector<fs::path>& paths) {
  std::vector<Acquisition> out;
  for (const fs::path& path : paths) {
    if (auto acquisition = open_root_entry(path.parent_path(), path.filename().native())) {
      out.push_back(std::move(*acquisition));
    }
  }
  return out;
}

}  // namespace vumiacq::acquisition
