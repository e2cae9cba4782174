#include "src/web_api/body.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace zederid_or::web_api {

namespace {

std::shared_ptr<const int> own(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

// Opens `path` folder by folder from "/", each folder opened as itself and
// never through a link, for kernels without openat2 (or sandboxes that
// forbid it).
int open_walking(std::string_view path, int flags) {
  if (!path.starts_with('/')) {
    errno = EINVAL;
    return -1;
  }
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t at = 1; dir >= 0;) {
    const std::size_t end = path.find('/', at);
    const std::string name(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    int next = -1;
    if (name.empty() || name == "." || name == "..") {
      errno = ENOENT;
    } else if (end == std::string_view::npos) {
      next = ::openat(dir, name.c_str(), flags | O_NOFOLLOW);
    } else {
      // A link here is opened as the link itself, which is no folder.
      next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int error = errno;
    ::close(dir);
    errno = error;
    if (next < 0 || end == std::string_view::npos) return next;
    dir = next;
    at = end + 1;
  }
  return -1;
}

// Opens `path`, a name as /proc/self/fd gives it (absolute, no link, no
// "." or ".."), following no link in any of its folders nor at its end:
// a folder swapped for a link to elsewhere leads nowhere, not elsewhere.
int open_following_no_link(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  return open_walking(path, flags);
}

}  // namespace

FileBody::FileBody(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(own(fd)), offset_(offset), length_(length) {}

bool FileBody::park() {
  if (parked_) return true;
  if (!fd_ || *fd_ < 0 || fd_.use_count() != 1) return false;
  auto file = vumiacq::acquisition::file_identity(*fd_, S_IFREG);
  if (!file) return false;
  Identity id{{}, *file};
  std::array<char, 4096> path{};
  const std::string link = "/proc/self/fd/" + std::to_string(*fd_);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return false;
  id.path.assign(path.data(), static_cast<std::size_t>(n));
  // Unlinked: there is no name to find it by.
  if (std::string_view(id.path).ends_with(" (deleted)")) return false;
  parked_ = std::move(id);
  fd_.reset();
  return true;
}

bool FileBody::unpark() {
  if (!parked_) return true;
  const Identity id = std::move(*parked_);
  parked_.reset();
  // The name is reached through no link, so what it leads to is where the
  // file was; that it is the same file is checked before a byte is read.
  const int fd = open_following_no_link(id.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  fd_ = own(fd);
  if (vumiacq::acquisition::file_identity(fd, S_IFREG) != id.file) {
    fd_ = own(-1);
    return false;
  }
  return true;
}

}  // namespace zederid_or::web_api
