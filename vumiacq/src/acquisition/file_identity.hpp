// FileIdentity: what tells a file apart from any other that takes its name,
// or its inode number, later. The inode number alone does not: ext2, ext3
// and ext4 give a freed number to the next file made in its group at once.
// With it goes the file's birth time where the file system keeps one; else
// the inode's generation number (FS_IOC_GETVERSION: ext2/3/4 with 128-byte
// inodes, among others, drawn anew for each inode made); a file system with
// neither (NFSv3, many FUSE ones) gives no identity, and whoever needs one
// must not take such a file for the one it saw before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vumiacq::acquisition {

struct FileIdentity {
  enum class By : std::uint8_t { Birth, Generation };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  By by = By::Birth;
  // The birth time in ns since the epoch, or the generation number.
  std::int64_t mark = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file `fd`, when it is a file of `type` (S_IFREG,
// S_IFDIR...): nullopt when it is not, or when its file system gives none.
std::optional<FileIdentity> file_identity(int fd, mode_t type);

// The same for the entry `name` of the directory `dirfd`, never followed
// (a link is none of these types) nor automounted. The entry is opened only
// where the file system keeps no birth time.
std::optional<FileIdentity> file_identity_at(int dirfd, const char* name, mode_t type);

}  // namespace vumiacq::acquisition
