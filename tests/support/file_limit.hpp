// Lowers the process's soft limit on open files for one test, and puts it
// back however the test ends (a failed ASSERT included).
#pragma once

#include <sys/resource.h>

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

}  // namespace vumi::testing
