// file_identity on real file systems, each mounted in a child process's own
// mount namespace: what tells a folder or a file apart from a later one that
// takes its name and its inode number (ext2 and ext4 with 128-byte inodes
// keep no birth time and give a freed number again at once).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/acquisition/support.hpp"
#include "vumiacq/src/acquisition/file_identity.hpp"

namespace {

namespace fs = std::filesystem;
using vumiacq::acquisition::file_identity;
using vumiacq::acquisition::file_identity_at;
using vumiacq::acquisition::FileIdentity;
using By = FileIdentity::By;

struct FileSystem {
  std::string name;
  std::string mkfs;  // with the image and its size to follow; empty for a tmpfs
  By by;
  bool reuses_inodes;
};

// In a child: `at` holds a new file system of its own, private to the child.
bool mount_own(const FileSystem& system, const fs::path& at, const fs::path& image) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (system.mkfs.empty()) return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  const std::string command = "PATH=/usr/sbin:/sbin:/usr/bin:/bin " + system.mkfs + " " + image.string() +
                              " 8M >/dev/null 2>&1 && mount -o loop " + image.string() + " " + at.string();
  return std::system(command.c_str()) == 0;
}

// In a child: what is wrong with the identities on the file system `system`
// mounted at `at` (nothing: exit 0).
[[noreturn]] void check(const FileSystem& system, const fs::path& at, const fs::path& image) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  if (!mount_own(system, at, image)) fail("not mounted");
  const int dir = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::mkdirat(dir, "run", 0755) != 0) fail("no folder");
  const auto first = file_identity_at(dir, "run", S_IFDIR);
  if (!first || first->by != system.by) fail("no identity, or not the kind expected");
  const int opened = ::openat(dir, "run", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file_identity(opened, S_IFDIR) != first) fail("the open folder is told apart from itself");
  if (file_identity(opened, S_IFREG) || file_identity_at(dir, "run", S_IFREG)) fail("a folder taken for a file");
  ::close(opened);
  // The user removes it and makes another of the same name; later, as a
  // birth time is kept to the kernel's clock tick (a few ms).
  if (::unlinkat(dir, "run", AT_REMOVEDIR) != 0) fail("not removed");
  if (system.by == By::Birth) ::usleep(50'000);
  if (::mkdirat(dir, "run", 0755) != 0) fail("not made again");
  const auto second = file_identity_at(dir, "run", S_IFDIR);
  if (!second || (system.reuses_inodes && second->inode != first->inode)) fail("the inode number was not given again");
  if (second == first) fail("a later folder taken for the first");
  // A file, and a link (never followed).
  const int file = ::openat(dir, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  const auto of_file = file_identity(file, S_IFREG);
  if (!of_file || file_identity_at(dir, "file", S_IFREG) != of_file) fail("a file not told as itself");
  ::close(file);
  if (::symlinkat("run", dir, "link") != 0 || file_identity_at(dir, "link", S_IFDIR)) fail("a link followed");
  if (file_identity_at(dir, "missing", S_IFDIR)) fail("a missing entry has an identity");
  ::close(dir);
  std::_Exit(0);
}

TEST(FileIdentity, TellsALaterFolderOfTheSameNameAndInodeApart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FileSystem file_systems[] = {
      {"tmpfs", "", By::Birth, false},
      {"ext4", "mke2fs -q -F -t ext4 -I 256 -b 1024", By::Birth, true},
      {"ext2, 128-byte inodes", "mke2fs -q -F -t ext2 -I 128 -b 1024", By::Generation, true},
      {"ext4, 128-byte inodes", "mke2fs -q -F -t ext4 -I 128 -b 1024", By::Generation, true},
  };
  for (const auto& system : file_systems) {
    vumi::testing::TempDir at;
    vumi::testing::TempDir images;
    EXPECT_EXIT(check(system, at.path(), images.path() / "fs.img"), ::testing::ExitedWithCode(0), "") << system.name;
  }
}

}  // namespace
