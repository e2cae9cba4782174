/*
 * Manages acquisition directories on disk; a directory counts as an acquisition when it contains
 * kMetadataFile. create renders the metadata and writes it into a new directory, then reopens it
 * through open. The other methods read the metadata, replace or read misc data files named after
 * their kind, add up sizes with a tree walk, and move the directory without replacing anything.
 * Whole-file reads go through read_whole with a size cap. Listing opens each entry under a root
 * and keeps only the valid acquisitions.
 */
#include "vumiacq/src/acquisition/acquisition.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/src/log.hpp"
#include "text/debug_quote.hpp"
#include "text/utf8.hpp"
#include "vumiacq/src/acquisition/posix_file.hpp"
#include "vumiacq/src/acquisition/tree_walk.hpp"

namespace vumiacq::acquisition {
namespace {

constexpr std::string_view kTarget = "vumiacq::acquisition";

// The system's message text for an errno value.
std::string os_message(int err) { return std::system_category().message(err); }

// Maps errno values to kind names; any unlisted code gives "Uncategorized".
std::string_view os_error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EXDEV: return "CrossesDevices";
    case EBUSY: return "ResourceBusy";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EINVAL: return "InvalidInput";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    default: return "Uncategorized";
  }
}

// An OS error in detailed form: code, kind and message.
std::string os_error_debug(int err) {
  // The doubled braces are literal braces in fmt, so the result looks like "Os { code: <errno>,
  // kind: NotFound, message: "..." }".
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", err, os_error_kind(err),
                     vumi::text::debug_quote(os_message(err)));
}

// Reads a whole regular file of at most `max_size` bytes. nullopt with
// `err` set on failure; EFBIG for a larger file, told from its size before
// reading (or from what a growing file gave).
std::optional<std::string> read_whole(const std::filesystem::path& path, std::uint64_t max_size,
                                      int& err) {
  std::error_code ec;
  // The file is opened first and then checked with fstat, so the checks apply to the same file
  // that is read.
  FileDescriptor fd = FileDescriptor::open(path, O_RDONLY, 0, ec);
  if (!fd) {
    err = ec.value();
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    // Files that are neither regular files nor directories, such as devices or FIFOs, get EINVAL.
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    err = EFBIG;
    return std::nullopt;
  }
  std::string out;
  // The first chunk is one byte larger than the file, so an unchanged file fills it in one read
  // and the next read returns 0. A reported size of 0 starts with a 4096-byte chunk.
  std::size_t chunk = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  for (;;) {
    // This runs at the top of each pass, so a file that grew past max_size is refused before more
    // is read. A file of exactly max_size passes, because its last read returns 0.
    if (out.size() > max_size) {
      err = EFBIG;
      return std::nullopt;
    }
    std::size_t old = out.size();
    out.resize(old + chunk);
    ssize_t n = ::read(fd.get(), out.data() + old, chunk);
    if (n < 0) {
      if (errno == EINTR) {
        // An interrupted read gives back the space it reserved and is retried.
        out.resize(old);
        continue;
      }
      err = errno;
      return std::nullopt;
    }
    // Shrinks the buffer to the bytes actually read; a read of 0 ends the loop.
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    chunk = 65536;
  }
  return out;
}

// Writes `data` to a new file `path` (must not exist). Returns errno or 0.
int write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  std::error_code ec;
  // O_EXCL makes the open fail with EEXIST if the file exists, so an existing file is never
  // overwritten.
  FileDescriptor fd = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644, ec);
  if (!fd) return ec.value();
  bool ok = false;
  pwrite_full(fd.get(), data, 0, ok);
  // EIO stands in when errno is 0, so a failed write never returns 0.
  if (!ok) return errno ? errno : EIO;
  // The descriptor is released before close so the wrapper does not close it again, and a failing
  // close is reported to the caller.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

// Adds up the sizes of what is not a directory.
class SizeVisitor final : public TreeWalk::Visitor {
 public:
  TreeWalk::Visit entry(const TreeWalk::Entry&, const Looked& looked) override {
    // Directories are entered, and only the sizes of their non-directory contents are added.
    if (looked.directory) return TreeWalk::Visit::Enter;
    total += looked.size;
    return TreeWalk::Visit::Done;
  }
  TreeWalk::Visit failed(const TreeWalk::Entry&, int err) override {
    // Records the error and stops the walk at the first failure.
    error = err;
    return TreeWalk::Visit::Stop;
  }

  std::uint64_t total = 0;
  int error = 0;
};

}  // namespace

std::string_view to_string(MiscDataKind kind) noexcept {
  switch (kind) {
    case MiscDataKind::readout_metadata: return "readout_metadata";
    case MiscDataKind::pedestals_calibration: return "pedestals_calibration";
    case MiscDataKind::timing_calibration: return "timing_calibration";
    case MiscDataKind::adc2mv_calibration: return "adc2mv_calibration";
  }
  // Reached only for a value that is not one of the listed enumerators.
  return "unknown";
}

std::optional<MiscDataKind> misc_data_kind_from_name(std::string_view name) noexcept {
  // A linear scan with exact, case-sensitive matching against each kind's name.
  for (MiscDataKind k : kAllMiscDataKinds)
    if (to_string(k) == name) return k;
  return std::nullopt;
}

bool Acquisition::is_valid(const std::filesystem::path& path) {
  // NUL is checked first because c_str() would cut the path at that byte.
  if (path.empty() || has_nul(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Only the presence of kMetadataFile is checked, and an entry of any type counts.
  return ::stat((path / kMetadataFile).c_str(), &st) == 0;
}

std::expected<Acquisition, AcquisitionError> Acquisition::open(std::filesystem::path path) {
  if (!is_valid(path)) return std::unexpected(AcquisitionError::InvalidPath);
  return Acquisition(std::move(path));
}

std::expected<Acquisition, AcquisitionError> Acquisition::create(std::filesystem::path root,
                                                                 const Metadata& metadata) {
  vlog::Span span({}, kTarget, "create", {{"root", root.string()}});
  vlog::emit(vlog::Level::Debug, kTarget, span,
             fmt::format("Creating acquisition: {}", debug_path(root)));
  auto fail = [&](AcquisitionError e) -> std::expected<Acquisition, AcquisitionError> {
    vlog::emit(vlog::Level::Error, kTarget, span, std::string(e.display_text()),
               {{"error", std::string(e.display_text())}});
    return std::unexpected(std::move(e));
  };

  // The metadata is rendered before the disk is touched, so invalid metadata leaves no directory
  // behind.
  auto text = render_metadata(metadata);
  if (!text) return fail(AcquisitionError::InvalidMetadata);

  if (root.empty() || has_nul(root)) return fail(AcquisitionError::InvalidPath);
  if (::mkdir(root.c_str(), 0755) != 0) {
    // An existing name gives AlreadyExists; any other mkdir failure, such as a missing parent or a
    // permission error, gives InvalidPath.
    return fail(errno == EEXIST ? AcquisitionError::AlreadyExists : AcquisitionError::InvalidPath);
  }
  // From here on the directory is ours: take it away again on failure so the
  // name stays free (only what we put there; a directory someone else filled
  // meanwhile stays).
  auto remove_made = [&] {
    ::unlink((root / kMetadataFile).c_str());
    ::rmdir(root.c_str());
  };
  // A byte view over the rendered text, with no copy.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (write_new_file(root / kMetadataFile, bytes) != 0) {
    remove_made();
    return fail(AcquisitionError::CreationError);
  }
  // Reopening through open puts the new directory through the same is_valid check as any other
  // opened acquisition.
  auto opened = open(root);
  if (!opened) {
    remove_made();
    return fail(opened.error());
  }
  return opened;
}

std::optional<std::string> Acquisition::name() const {
  std::filesystem::path p = path_;
  // For "runs/a/" the file name is empty, so the parent "runs/a" gives "a". For "/" there is no
  // relative path, and the empty name leads to nullopt.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // trailing '/'
  std::filesystem::path last = p.filename();
  const std::string& s = last.native();
  // Paths ending in "." or "..", and names that are not valid UTF-8, have no name.
  if (s.empty() || s == "." || s == ".." || !vumi::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::expected<std::string, AcquisitionError> Acquisition::metadata_str() const {
  int err = 0;
  auto text = read_whole(path_ / kMetadataFile, kMaxMetadataFileSize, err);
  // The errno from read_whole is dropped: a read failure and invalid UTF-8 both give the same
  // access error.
  if (!text || !vumi::text::is_valid_utf8(*text))
    return std::unexpected(AcquisitionError::access("failed to read metadata"));
  return std::move(*text);
}

std::expected<Metadata, MetadataFormatError> Acquisition::metadata() const {
  auto text = metadata_str();
  // A read failure is kept apart from a parse failure; only the parse failure carries parser
  // details.
  if (!text) return std::unexpected(MetadataFormatError{MetadataFormatError::Unreadable, {}});
  auto parsed = parse_metadata(*text);
  if (!parsed) return std::unexpected(MetadataFormatError{MetadataFormatError::Yaml, parsed.error()});
  return std::move(*parsed);
}

std::expected<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
  // O_DIRECTORY makes the open fail if the path is not a directory.
  FileDescriptor top(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<Looked> self = top ? look(top.get(), "") : std::nullopt;
  // errno at this point is the value reported when the open or the look failed.
  int err = errno;
  if (self) {
    SizeVisitor sizes;
    const TreeWalk::End end = TreeWalk(sizes, TreeWalk::Reading::Once).run(std::move(top), *self);
    // A complete walk returns the total. A Lost end reports errno, and any other end reports the
    // error the visitor recorded.
    if (end == TreeWalk::End::Whole) return sizes.total;
    err = end == TreeWalk::End::Lost ? errno : sizes.error;
  }
  return std::unexpected(AcquisitionError::access("failed to read acquisition", err));
}

std::expected<void, AcquisitionError> Acquisition::write_misc_data(const MiscData& data) const {
  return write_misc_data(data.kind, data.data);
}

std::expected<void, AcquisitionError> Acquisition::write_misc_data(MiscDataKind kind,
                                                                   std::span<const std::uint8_t> data) const {
  // Shared by all calls in the process; together with the pid it makes each temporary name unique.
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path final_path = path_ / std::string(to_string(kind));
  // A hidden, unique name beside the final file; rename(2) then swaps it in
  // atomically, so readers never see a half-written file.
  std::filesystem::path temp =
      path_ / fmt::format(".{}.{}.{}.tmp", to_string(kind), ::getpid(), counter.fetch_add(1));
  // rename(2) replaces an existing file of the same kind. If either the write or the rename fails,
  // the temporary file is unlinked.
  if (write_new_file(temp, data) != 0 || ::rename(temp.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(AcquisitionError::WriteError);
  }
  return {};
}

std::expected<MiscData, AcquisitionError> Acquisition::read_misc_data(MiscDataKind kind) const {
  int err = 0;
  auto text = read_whole(path_ / std::string(to_string(kind)), kMaxMiscDataSize, err);
  if (!text) {
    // A missing file gets its own error; any other failure carries the OS message.
    if (err == ENOENT) return std::unexpected(AcquisitionError::NoSuchMiscData);
    return std::unexpected(AcquisitionError::access(os_message(err)));
  }
  // The bytes are copied into Bytes, and the kind is attached to them.
  return MiscData{Bytes(text->begin(), text->end()), kind};
}

std::expected<Acquisition::MiscDataFile, AcquisitionError> Acquisition::open_misc_data(MiscDataKind kind) const {
  // read_whole's checks, without the read.
  std::error_code ec;
  // A failed open leaves fd empty and puts its error in ec, which becomes err.
  FileDescriptor fd = FileDescriptor::open(path_ / std::string(to_string(kind)), O_RDONLY, 0, ec);
  int err = ec.value();
  struct stat st {};
  // Each check runs only while fd is open and the earlier checks have passed. Leaving the chain
  // without returning means failure with err.
  if (fd && ::fstat(fd.get(), &st) != 0) {
    err = errno;
  } else if (fd && !S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (fd && static_cast<std::uint64_t>(st.st_size) > kMaxMiscDataSize) {
    err = EFBIG;
  } else if (fd) {
    // Returns the open descriptor and the size reported by fstat; the caller does the reading.
    return MiscDataFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
  }
  if (err == ENOENT) return std::unexpected(AcquisitionError::NoSuchMiscData);
  return std::unexpected(AcquisitionError::access(os_message(err)));
}

std::expected<void, AcquisitionError> Acquisition::move_to(std::filesystem::path destination) {
  // The source must still be a valid acquisition. The destination is checked only for NUL bytes.
  if (!is_valid(path_) || has_nul(destination)) return std::unexpected(AcquisitionError::InvalidPath);
  // renameat2 with RENAME_NOREPLACE: plain rename(2) would silently replace
  // an empty destination directory.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // An existing destination, whether reported as EEXIST or ENOTEMPTY, gives AlreadyExists.
    if (err == EEXIST || err == ENOTEMPTY) return std::unexpected(AcquisitionError::AlreadyExists);
    vlog::emit(vlog::Level::Error, kTarget, {},
               fmt::format("Failed to move acquisition from {} to {} due to {}", debug_path(path_),
                           debug_path(destination), os_error_debug(err)));
    return std::unexpected(AcquisitionError::Unknown);
  }
  vlog::emit(vlog::Level::Info, kTarget, {},
             fmt::format("Moved acquisition from {} to {}", debug_path(path_), debug_path(destination)));
  // path_ is updated only after the move succeeds.
  path_ = std::move(destination);
  return {};
}

std::vector<Acquisition> check_group_task(const std::vector<std::filesystem::path>& paths) {
  std::vector<Acquisition> out;
  for (const auto& p : paths) {
    // Paths that are not acquisitions are dropped without an error; the valid ones stay in their
    // input order.
    if (auto a = Acquisition::open(p)) out.push_back(std::move(*a));
  }
  return out;
}

std::expected<std::vector<std::filesystem::path>, AcquisitionError> list_entries(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> paths;
  // A root containing NUL gives an empty list, not an error.
  if (has_nul(root)) return paths;  // the system would list the part before the NUL
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  // The listing cannot go on past a failed read.
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
  // Only errors that is_resource_shortage accepts are returned. Any other listing error, such as a
  // missing root, returns the entries gathered so far, which may be none.
  if (ec && is_resource_shortage(ec.value()))
    return std::unexpected(AcquisitionError::access(ec.message(), ec.value()));
  return paths;
}

std::vector<std::vector<std::filesystem::path>> group_paths(std::vector<std::filesystem::path> paths) {
  std::vector<std::vector<std::filesystem::path>> groups;
  // Cuts the paths into runs of kListGroupSize, with a shorter last run: 2N+1 paths in groups of N
  // give N, N and 1. No paths gives no groups.
  for (std::size_t i = 0; i < paths.size(); i += kListGroupSize) {
    std::size_t end = std::min(paths.size(), i + kListGroupSize);
    groups.emplace_back(std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return groups;
}

std::expected<std::vector<Acquisition>, AcquisitionError> list_acquisitions(const std::filesystem::path& root) {
  auto paths = list_entries(root);
  if (!paths) return std::unexpected(paths.error());
  // Every listed entry is opened in a single pass; group_paths is not used here.
  return check_group_task(*paths);
}

}  // namespace vumiacq::acquisition
