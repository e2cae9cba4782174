#include "vumiacq/src/acquisition/root_names.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/src/log.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"

namespace vumiacq::acquisition {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vumiacq::acquisition";

bool is_own_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_as_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

struct RootNames::Shared {
  // Held across the system calls of one change, never across a deletion of
  // files.
  std::mutex names;
  std::map<std::string, std::size_t, std::less<>> holds;
  std::uint64_t removals = 0;  // numbers the entries of the removal directory

  std::mutex sweep;
  bool sweeping = false;
  bool again = false;
};

RootNames::RootNames(fs::path root) : root_(std::move(root)), shared_(std::make_shared<Shared>()) {}

RootNames::~RootNames() = default;

RootNames::Hold& RootNames::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    name_ = std::move(other.name_);
    acquisition_ = std::move(other.acquisition_);
  }
  return *this;
}

void RootNames::Hold::release() noexcept {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->names);
    auto it = shared_->holds.find(name_);
    if (it != shared_->holds.end() && --it->second == 0) shared_->holds.erase(it);
  }
  shared_.reset();
}

std::expected<RootNames::Hold, NameRefusal> RootNames::hold(std::string_view name) {
  std::lock_guard lock(shared_->names);
  auto acquisition = open_root_entry(root_, name);
  if (!acquisition) return std::unexpected(acquisition.error());
  auto [it, inserted] = shared_->holds.try_emplace(std::string(name), 0);
  ++it->second;
  return Hold(shared_, std::string(name), std::move(*acquisition));
}

bool RootNames::held(std::string_view name) const {
  std::lock_guard lock(shared_->names);
  return shared_->holds.contains(name);
}

std::expected<void, AcquisitionError> RootNames::create(std::string_view name, const Metadata& metadata) {
  if (!is_plain_name(name)) return std::unexpected(AcquisitionError::InvalidPath);
  std::lock_guard lock(shared_->names);
  auto created = Acquisition::create(root_ / name, metadata);
  if (!created) return std::unexpected(created.error());
  return {};
}

std::expected<void, RootNames::MoveRefusal> RootNames::move(std::string_view source, std::string_view destination) {
  std::lock_guard lock(shared_->names);
  auto acquisition = open_root_entry(root_, source);
  if (!acquisition) return std::unexpected(MoveRefusal::NoSource);
  if (!is_plain_name(destination)) return std::unexpected(MoveRefusal::BadDestination);
  // A writer would go on writing into the moved directory and open its
  // next chunks under the old name.
  if (shared_->holds.contains(source)) return std::unexpected(MoveRefusal::Held);
  auto moved = acquisition->move_to(root_ / destination);
  if (moved) return {};
  if (moved.error() == AcquisitionError::AlreadyExists) return std::unexpected(MoveRefusal::BadDestination);
  // Gone under another process's hands: as if it had never been there.
  if (!is_own_directory(root_ / source)) return std::unexpected(MoveRefusal::NoSource);
  return std::unexpected(MoveRefusal::Failed);
}

std::expected<void, RootNames::RemoveRefusal> RootNames::remove(std::string_view name) {
  std::lock_guard lock(shared_->names);
  auto entry = root_entry(root_, name);
  if (!entry) {
    switch (entry.error()) {
      case NameRefusal::NotPlain: return std::unexpected(RemoveRefusal::NotPlain);
      case NameRefusal::Missing: return std::unexpected(RemoveRefusal::Missing);
      default: return std::unexpected(RemoveRefusal::NotDirectory);
    }
  }
  if (shared_->holds.contains(name)) return std::unexpected(RemoveRefusal::Held);

  const fs::path removal = removal_directory();
  if (::mkdir(removal.c_str(), 0700) != 0 && errno != EEXIST) {
    vlog::emit(vlog::Level::Error, kTarget, {},
               fmt::format("Could not make the removal directory {}: {}", debug_path(removal),
                           std::system_category().message(errno)));
    return std::unexpected(RemoveRefusal::Failed);
  }
  if (!is_own_directory(removal)) {
    vlog::emit(vlog::Level::Error, kTarget, {},
               fmt::format("The removal directory {} is not a directory", debug_path(removal)));
    return std::unexpected(RemoveRefusal::Failed);
  }
  // A number no entry there has yet (leftovers of an earlier run may).
  for (;;) {
    const fs::path target = removal / std::to_string(shared_->removals++);
    if (::renameat2(AT_FDCWD, entry->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      SharedChunkTables::instance().forget(*entry);
      return {};
    }
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err == ENOENT && !exists_as_entry(*entry)) return std::unexpected(RemoveRefusal::Missing);
    vlog::emit(vlog::Level::Error, kTarget, {},
               fmt::format("Could not remove acquisition {}: {}", debug_path(*entry),
                           std::system_category().message(err)));
    return std::unexpected(RemoveRefusal::Failed);
  }
}

void RootNames::remove_leftovers() {
  {
    std::lock_guard lock(shared_->sweep);
    if (shared_->sweeping) {
      shared_->again = true;
      return;
    }
    shared_->sweeping = true;
  }
  const fs::path removal = removal_directory();
  for (;;) {
    if (is_own_directory(removal)) {
      std::error_code ec;
      std::vector<fs::path> entries;
      for (fs::directory_iterator it(removal, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
      }
      // remove_all removes links themselves, never what they point to.
      for (const fs::path& entry : entries) {
        std::error_code removed;
        fs::remove_all(entry, removed);
        if (removed) {
          vlog::emit(vlog::Level::Error, kTarget, {},
                     fmt::format("Could not delete {}: {}", debug_path(entry), removed.message()));
        }
      }
      // Under the name lock: a removal landing now finds the directory, or
      // makes it again.
      std::lock_guard lock(shared_->names);
      if (is_own_directory(removal)) ::rmdir(removal.c_str());
    }
    std::lock_guard lock(shared_->sweep);
    if (!shared_->again) {
      shared_->sweeping = false;
      return;
    }
    shared_->again = false;
  }
}

}  // namespace vumiacq::acquisition
