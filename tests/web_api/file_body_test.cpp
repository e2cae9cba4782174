// A file answer's file let go while the answer waits and opened again by
// its name: what a change of the folders or of the file in the meantime
// leads to, with openat2 and without it (refused by a seccomp filter, as
// an old kernel or a sandbox does), on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "src/web_api/body.hpp"
#include "tests/web_api/swappable_tree.hpp"

namespace zederid_or::web_api {
namespace {

using testing::OpensWatch;
using testing::SwappableTree;

// From here on this process's openat2 fails with `error`.
bool refuse_openat2(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0);
  return fd < 0 && errno == error;
}

// What `run` says, run in a child process whose openat2 fails with
// `error` (works when 0).
std::string in_child(int error, const std::function<std::string()>& run) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string said = error == 0 || refuse_openat2(error) ? run() : "openat2 not refused";
    const ssize_t written = ::write(pipe_fds[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child failed: " + said;
  }
  return said;
}

TEST(FileBodyTest, AParkedFileIsReopenedThroughNoLink) {
  // The file is parked, its tree changed, and the file opened again: only
  // the same file at the same name, reached through no link, is; nothing
  // in a tree of the same names outside the root is ever opened.
  struct Change {
    std::string name;
    std::function<void(const SwappableTree&)> make;
    std::string outcome;
  };
  const Change changes[] = {
      {"nothing", [](const SwappableTree&) {}, "reopened, 0 opened outside"},
      {"its folder swapped for a link", [](const SwappableTree& t) { t.swap_for_link("acq/chunks"); },
       "refused, 0 opened outside"},
      {"a folder above swapped for a link", [](const SwappableTree& t) { t.swap_for_link("acq"); },
       "refused, 0 opened outside"},
      {"the file swapped for a link", [](const SwappableTree& t) { t.swap_for_link("acq/chunks/chunk.bin"); },
       "refused, 0 opened outside"},
      {"a folder moved away", [](const SwappableTree& t) { t.move_away("acq"); }, "refused, 0 opened outside"},
      {"the file renamed over", [](const SwappableTree& t) { t.replace_file(); }, "refused, 0 opened outside"},
      {"the file removed", [](const SwappableTree& t) { std::filesystem::remove(t.file()); },
       "refused, 0 opened outside"},
  };
  const std::pair<std::string, int> kernels[] = {
      {"openat2", 0}, {"openat2 unknown (ENOSYS)", ENOSYS}, {"openat2 forbidden (EPERM)", EPERM}};
  for (const auto& [kernel, error] : kernels) {
    for (const auto& change : changes) {
      const std::string outcome = in_child(error, [&] {
        const SwappableTree tree(1000);
        FileBody body(::open(tree.file().c_str(), O_RDONLY | O_CLOEXEC), 0, 1000);
        if (!body.park()) return std::string("not parked");
        OpensWatch watch(tree);
        change.make(tree);
        const bool reopened = body.unpark();
        return std::string(reopened ? "reopened" : "refused") + ", " + std::to_string(watch.opens()) +
               " opened outside";
      });
      EXPECT_EQ(outcome, change.outcome) << kernel << ", " << change.name;
    }
  }
}

// On a file system without birth time (ext4 with 128-byte inodes, in the
// child's own mount namespace) a parked file is told apart by its inode's
// generation number: the same file is opened again, and a file made under
// its name that got its freed inode number is refused.
TEST(FileBodyTest, WithoutBirthTimeAFileTakingTheFreedInodeIsRefused) {
  const std::string changes[] = {"kept", "made again"};
  for (const std::string& change : changes) {
    char folder[] = "/tmp/vumi-body-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string at = std::string(folder) + "/mnt", image = std::string(folder) + "/fs.img";
    ::mkdir(at.c_str(), 0755);
    const std::string outcome = in_child(0, [&] {
      const std::string mount = "PATH=/usr/sbin:/sbin:/usr/bin:/bin mke2fs -q -F -t ext4 -I 128 -b 1024 " + image +
                                " 8M >/dev/null 2>&1 && mount -o loop " + image + " " + at;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          std::system(mount.c_str()) != 0) {
        return std::string("not mounted");
      }
      const std::string file = at + "/chunk.bin";
      auto make = [&] {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, std::string(1000, 'x').data(), 1000) == 1000;
        if (fd >= 0) ::close(fd);
        return written;
      };
      struct stat before{};
      if (!make() || ::stat(file.c_str(), &before) != 0) return std::string("no file");
      FileBody body(::open(file.c_str(), O_RDONLY | O_CLOEXEC), 0, 1000);
      if (!body.park()) return std::string("not parked");
      struct stat after{};
      if (change == "made again" && (::unlink(file.c_str()) != 0 || !make() || ::stat(file.c_str(), &after) != 0 ||
                                     after.st_ino != before.st_ino)) {
        return std::string("not made again with its inode number");
      }
      return std::string(body.unpark() ? "reopened" : "refused");
    });
    EXPECT_EQ(outcome, change == "kept" ? "reopened" : "refused") << change;
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace zederid_or::web_api
