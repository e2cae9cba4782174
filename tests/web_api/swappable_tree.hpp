// A file inside a root, `root/acq/chunks/chunk.bin`, and outside the root a
// tree of the same names, `outside/acq/chunks/chunk.bin`, to swap a folder
// of the file's name for a link to its namesake outside; and a watch that
// tells whether anything in the outside tree was opened.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace zederid_or::web_api::testing {

class SwappableTree {
 public:
  explicit SwappableTree(std::size_t size) {
    for (const auto& [top, fill] : {std::pair{root(), 'r'}, std::pair{outside(), 'o'}}) {
      std::filesystem::create_directories(top / "acq" / "chunks");
      std::ofstream(top / "acq" / "chunks" / "chunk.bin", std::ios::binary) << std::string(size, fill);
    }
  }

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path outside() const { return dir_ / "outside"; }
  // The file inside the root.
  std::filesystem::path file() const { return root() / "acq" / "chunks" / "chunk.bin"; }

  // `relative` (a folder or the file, from the root) moved aside and a link
  // to its namesake outside put in its place.
  void swap_for_link(const std::filesystem::path& relative) const {
    std::filesystem::rename(root() / relative, dir_ / "moved-aside");
    std::filesystem::create_symlink(outside() / relative, root() / relative);
  }
  // `relative` moved out of the root, nothing in its place.
  void move_away(const std::filesystem::path& relative) const {
    std::filesystem::rename(root() / relative, dir_ / "moved-aside");
  }
  // Another file renamed over the file.
  void replace_file() const {
    std::ofstream(dir_ / "new.bin", std::ios::binary) << "new";
    std::filesystem::rename(dir_ / "new.bin", file());
  }

 private:
  vumi::testing::TempDir dir_;
};

// Counts the opens of the outside tree's folders and of the files in them,
// from its making on.
class OpensWatch {
 public:
  explicit OpensWatch(const SwappableTree& tree) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    for (const auto& folder : {tree.outside() / "acq", tree.outside() / "acq" / "chunks"}) {
      if (::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify_add_watch failed");
    }
  }
  ~OpensWatch() { ::close(fd_); }
  OpensWatch(const OpensWatch&) = delete;
  OpensWatch& operator=(const OpensWatch&) = delete;

  // The opens seen so far (the kernel queues the event as the open is done).
  std::size_t opens() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->mask & IN_OPEN) ++opens_;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens_;
  }

 private:
  int fd_;
  std::size_t opens_ = 0;
};

}  // namespace zederid_or::web_api::testing
