#include "src/web_api/body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace zederid_or::web_api {

namespace {

std::shared_ptr<const int> own(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

// What tells a regular file apart from any other that later takes its name
// or its inode number.
bool identify(int fd, std::uint64_t& device, std::uint64_t& inode, std::int64_t& sec, std::uint32_t& nsec) {
  struct statx info{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
      (info.stx_mask & (STATX_TYPE | STATX_INO | STATX_BTIME)) != (STATX_TYPE | STATX_INO | STATX_BTIME) ||
      !S_ISREG(info.stx_mode)) {
    return false;
  }
  device = makedev(info.stx_dev_major, info.stx_dev_minor);
  inode = info.stx_ino;
  sec = info.stx_btime.tv_sec;
  nsec = info.stx_btime.tv_nsec;
  return true;
}

}  // namespace

FileBody::FileBody(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(own(fd)), offset_(offset), length_(length) {}

bool FileBody::park() {
  if (parked_) return true;
  if (!fd_ || *fd_ < 0 || fd_.use_count() != 1) return false;
  Identity id;
  if (!identify(*fd_, id.device, id.inode, id.born_sec, id.born_nsec)) return false;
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
  // Whatever the name leads to now is checked before a byte is read.
  const int fd = ::open(id.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  fd_ = own(fd);
  Identity now;
  if (!identify(fd, now.device, now.inode, now.born_sec, now.born_nsec) || now.device != id.device ||
      now.inode != id.inode || now.born_sec != id.born_sec || now.born_nsec != id.born_nsec) {
    fd_ = own(-1);
    return false;
  }
  return true;
}

}  // namespace zederid_or::web_api
