#include "vumiacq/src/acquisition/names.hpp"

#include <algorithm>
#include <system_error>

namespace vumiacq::acquisition {
namespace {

namespace fs = std::filesystem;

// Both paths resolved: `root` is a proper prefix of `path`, by components.
bool proper_prefix(const fs::path& root, const fs::path& path) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end() && path_it != path.end();
}

}  // namespace

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  // A drive prefix is a path to a Windows client: refused, so a name means
  // the same on every host.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  return true;
}

bool strictly_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return proper_prefix(real_root, real);
}

std::optional<fs::path> child_of(const fs::path& root, std::string_view name) {
  if (!is_plain_name(name)) return std::nullopt;
  fs::path joined = root / name;
  if (!strictly_inside(root, joined)) return std::nullopt;
  return joined;
}

std::expected<fs::path, RemovalRefusal> removable_child(const fs::path& root, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(RemovalRefusal::NotPlain);
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(RemovalRefusal::Missing);
  const fs::path joined = real_root / name;
  const fs::file_status link_status = fs::symlink_status(joined, ec);
  if (ec || !fs::exists(link_status)) return std::unexpected(RemovalRefusal::Missing);
  if (fs::is_symlink(link_status)) return std::unexpected(RemovalRefusal::Link);
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec) return std::unexpected(RemovalRefusal::Missing);
  const fs::file_status status = fs::status(resolved, ec);
  if (ec || !fs::is_directory(status)) return std::unexpected(RemovalRefusal::NotDirectory);
  if (!proper_prefix(real_root, resolved)) return std::unexpected(RemovalRefusal::Outside);
  return resolved;
}

}  // namespace vumiacq::acquisition
