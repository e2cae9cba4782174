#include "vumiacq/src/acquisition/file_identity.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vumiacq::acquisition {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_INO;

// The identity statx gives: whole with a birth time, else with no mark yet.
std::optional<FileIdentity> from_statx(const struct statx& info, mode_t type) {
  if ((info.stx_mask & kWanted) != kWanted || (info.stx_mode & S_IFMT) != type) return std::nullopt;
  FileIdentity id;
  id.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  id.inode = info.stx_ino;
  if (info.stx_mask & STATX_BTIME) {
    id.mark = info.stx_btime.tv_sec * std::int64_t{1'000'000'000} + info.stx_btime.tv_nsec;
  } else {
    id.by = FileIdentity::By::Generation;
    id.mark = -1;
  }
  return id;
}

// The generation number of the open file `fd`; 0 where none is given. The
// file systems write an int, FUSE the ioctl's full size: the first four
// bytes hold it either way.
std::uint32_t generation(int fd) {
  unsigned char buffer[sizeof(long)] = {};
  if (::ioctl(fd, FS_IOC_GETVERSION, buffer) != 0) return 0;
  std::uint32_t number = 0;
  std::memcpy(&number, buffer, sizeof number);
  return number;
}

// Completes `id`, taken without a birth time, from the open file `fd`: a
// generation of 0 tells nothing (a file system that keeps none may answer
// so).
std::optional<FileIdentity> with_generation(FileIdentity id, int fd) {
  const std::uint32_t number = generation(fd);
  if (number == 0) return std::nullopt;
  id.mark = number;
  return id;
}

}  // namespace

std::optional<FileIdentity> file_identity(int fd, mode_t type) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted | STATX_BTIME, &info) != 0) return std::nullopt;
  auto id = from_statx(info, type);
  if (!id || id->by == FileIdentity::By::Birth) return id;
  return with_generation(*id, fd);
}

std::optional<FileIdentity> file_identity_at(int dirfd, const char* name, mode_t type) {
  struct statx info {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  auto id = from_statx(info, type);
  if (!id || id->by == FileIdentity::By::Birth) return id;
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (type == S_IFDIR ? O_DIRECTORY : 0);
  const int fd = ::openat(dirfd, name, flags);
  if (fd < 0) return std::nullopt;
  // What was opened must be what statx saw.
  auto opened = file_identity(fd, type);
  const int err = errno;
  ::close(fd);
  errno = err;
  if (!opened || opened->device != id->device || opened->inode != id->inode) return std::nullopt;
  return opened;
}

}  // namespace vumiacq::acquisition
