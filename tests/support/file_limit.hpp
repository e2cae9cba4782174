// Lowers the process's soft limit on open files for one test, and puts it
// back however the test ends (a failed ASSERT included).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <vector>

namespace vumi::testing {

class FileLimit {
 public:
  // Lowers the soft limit to `soft`; ok() tells whether it took.
  explicit FileLimit(rlim_t soft) noexcept {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FileLimit() { restore(); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

  bool ok() const noexcept { return lowered_; }

  // Puts the limit back now (once).
  void restore() noexcept {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// Takes every descriptor the process has left, under a soft limit lowered
// to `spare` above those open now: while it holds them, every open, socket
// or pipe of the process fails with EMFILE. Gives them (and the limit) back
// at release() or however the test ends.
class TakenDescriptors {
 public:
  explicit TakenDescriptors(rlim_t spare = 16)
      : limit_(static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                 std::filesystem::directory_iterator{})) +
               spare) {
    take();
  }
  ~TakenDescriptors() { release(); }
  TakenDescriptors(const TakenDescriptors&) = delete;
  TakenDescriptors& operator=(const TakenDescriptors&) = delete;

  bool ok() const noexcept { return limit_.ok() && !taken_.empty(); }

  // Takes again what the process let go since.
  void take() {
    if (!limit_.ok()) return;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }

  void release() noexcept {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    limit_.restore();
  }

 private:
  FileLimit limit_;
  std::vector<int> taken_;
};

}  // namespace vumi::testing
