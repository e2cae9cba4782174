/*
 * Creates, writes, reads and walks the chunk file pairs of an acquisition directory.
 * WriteChunkFileBuilder::build creates a fresh .idx/.bin pair and writes the header, then hands it
 * to a WriteChunkFile. That writer keeps four offsets in step: the end of accepted events, the end
 * of bytes on file, the committed end, and the count of index entries on file. Event bytes always
 * reach .bin before their entries reach .idx. ReadChunkFile and Acquisition::read_event read
 * events back with pread only. stat_chunk, chunk_count and len walk chunks 0, 1, 2… until the
 * first missing pair.
 */
#include "vumiacq/src/acquisition/chunk.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/src/log.hpp"

namespace vumiacq::acquisition {
namespace {

constexpr std::string_view kTarget = "vumiacq::acquisition::chunk";
// Builder capacities are capped here: every event ends below the capacity, so with at most 2^32
// each end offset fits the u32 of an index entry.
constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 32;

// 256 pages: with 4096-byte pages, or when sysconf gives no positive value, this is 1048576 bytes.
// The writer only shows it in debug_text.
std::uint64_t default_buffering() {
  long page = ::sysconf(_SC_PAGESIZE);
  return 256 * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// A view over the text's bytes, no copy; metadata(span) then copies them into the builder.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file a build created, known by its inode: a build that fails takes back
// only what it made, never a file put under the same name since.
class CreatedFile {
 public:
  // The identity is taken from the open descriptor straight after creation. If fstat fails, known_
  // stays false and remove() never deletes anything.
  CreatedFile(std::filesystem::path path, int fd) : path_(std::move(path)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
      known_ = true;
    }
  }
  // lstat, not stat: a link later put under the name is compared by its own inode, so it never
  // matches and neither it nor its target is removed.
  void remove() const {
    struct stat st {};
    if (known_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
      ::unlink(path_.c_str());
  }

 private:
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool known_ = false;
};

}  // namespace

// Two stats that follow links: Missing when either name is absent (nothing else filled), else
// inodes and devices, and for .idx its ctime. Only .idx decides Unreadable; .bin may be any kind
// of file.
ChunkStat stat_chunk(const std::filesystem::path& directory, std::uint64_t chunk) {
  ChunkStat out;
  struct stat st {};
  if (::stat(chunk_bin_path(directory, chunk).c_str(), &st) != 0) return out;
  out.bin_inode = st.st_ino;
  out.bin_device = st.st_dev;
  if (::stat(chunk_idx_path(directory, chunk).c_str(), &st) != 0) return out;
  out.idx_inode = st.st_ino;
  out.idx_device = st.st_dev;
  out.idx_changed_sec = st.st_ctim.tv_sec;
  out.idx_changed_nsec = st.st_ctim.tv_nsec;
  if (!S_ISREG(st.st_mode)) {
    out.state = ChunkStat::Unreadable;
    return out;
  }
  out.state = ChunkStat::Present;
  // A trailing partial entry is dropped: a 20-byte .idx gives 2 events.
  out.events = static_cast<std::uint64_t>(st.st_size) / kIndexEntrySize;
  return out;
}

// Resource shortage is singled out because it says nothing about the chunk itself, so callers can
// report the system text instead of a path or bounds error.
AcquisitionError chunk_open_error(const std::error_code& ec, AcquisitionError::Kind otherwise) {
  if (is_resource_shortage(ec.value())) return AcquisitionError::access(ec.message(), ec.value());
  return otherwise;
}

std::filesystem::path chunk_bin_path(const std::filesystem::path& directory, std::uint64_t chunk) {
  return directory / fmt::format("{}.bin", chunk);
}

std::filesystem::path chunk_idx_path(const std::filesystem::path& directory, std::uint64_t chunk) {
  return directory / fmt::format("{}.idx", chunk);
}

// ---------------------------------------------------------------------------
// Builder

WriteChunkFileBuilder::WriteChunkFileBuilder()
    : capacity_(kDefaultChunkCapacity), buffering_(default_buffering()) {}

// emplace replaces any earlier metadata; the bytes are copied, so the span need not outlive the
// builder.
WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::span<const std::uint8_t> bytes) {
  metadata_.emplace(bytes.begin(), bytes.end());
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::string_view text) {
  return metadata(as_bytes(text));
}

WriteChunkFileBuilder& WriteChunkFileBuilder::capacity(std::uint64_t bytes) {
  capacity_ = bytes;
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::buffering(std::uint64_t bytes) {
  buffering_ = bytes;
  return *this;
}

std::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::build(
    const Acquisition& acquisition, std::uint64_t chunk) const {
  return build(acquisition.path(), chunk);
}

// Capacity is checked before anything is created, so a refused capacity leaves the directory
// untouched.
std::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::build(
    const std::filesystem::path& directory, std::uint64_t chunk) const {
  // Index offsets are 32-bit: every event must end below 2^32.
  if (capacity_ > kMaxCapacity) return std::unexpected(AcquisitionError::CreationError);
  // Both files are created new, never through a link: anything already
  // there under that number (a file, a directory, a link placed by someone
  // else) is refused rather than emptied or written through. The index
  // comes first, so no reader ever pairs old entries with new data.
  constexpr int kCreate = O_CREAT | O_EXCL | O_NOFOLLOW;
  std::error_code ec;
  std::filesystem::path idx_path = chunk_idx_path(directory, chunk);
  // A build that fails leaves nothing of its own behind: a lone index or an
  // empty pair would block this number for every later attempt (a full disk
  // fails the header write after both files exist).
  FileDescriptor idx = FileDescriptor::open(idx_path, O_WRONLY | kCreate, 0644, ec);
  // O_EXCL makes an existing .idx, of any kind, fail here; since nothing was created yet, nothing
  // is removed.
  if (!idx) return std::unexpected(AcquisitionError::InvalidPath);
  // Recorded before the .bin attempt so that a failure there can take back exactly this file.
  const CreatedFile idx_created(idx_path, idx.get());
  std::filesystem::path bin_path = chunk_bin_path(directory, chunk);
  FileDescriptor bin = FileDescriptor::open(bin_path, O_RDWR | kCreate, 0644, ec);
  if (!bin) {
    // Only the .idx made just above goes; a .bin that blocked the build stays as it was.
    idx_created.remove();
    return std::unexpected(AcquisitionError::InvalidPath);
  }
  const CreatedFile bin_created(bin_path, bin.get());
  // The writer now owns both descriptors; its offsets stay 0 and metadata_written_ false until
  // write_metadata succeeds.
  WriteChunkFile writer(std::move(bin), std::move(idx), std::move(bin_path), capacity_, buffering_);
  if (metadata_) {
    if (auto r = writer.write_metadata(*metadata_); !r) {
      // discard empties bin_, so the writer's destructor does not run truncate() on a pair that is
      // about to be unlinked.
      writer.discard();
      bin_created.remove();
      idx_created.remove();
      return std::unexpected(r.error());
    }
  }
  // Without metadata the writer is returned unwritten; write_event and write_events refuse with
  // MetadataMissing until write_metadata is called.
  return writer;
}

// ---------------------------------------------------------------------------
// Writer

WriteChunkFile::WriteChunkFile(FileDescriptor bin, FileDescriptor idx,
                               std::filesystem::path bin_path, std::uint64_t capacity,
                               std::uint64_t buffering)
    : bin_(std::move(bin)),
      idx_(std::move(idx)),
      bin_path_(std::move(bin_path)),
      capacity_(capacity),
      buffering_(buffering) {
  // The buffer never grows past kChunkWriteBufferSize (write_event flushes first), so this
  // reservation covers it for the writer's life.
  buffer_.reserve(kChunkWriteBufferSize);
}

WriteChunkFile::WriteChunkFile(WriteChunkFile&& other) noexcept
    : bin_(std::move(other.bin_)),
      idx_(std::move(other.idx_)),
      bin_path_(std::move(other.bin_path_)),
      capacity_(other.capacity_),
      buffering_(other.buffering_),
      last_event_offset_(other.last_event_offset_),
      file_offset_(other.file_offset_),
      committed_offset_(other.committed_offset_),
      committed_entries_(other.committed_entries_),
      metadata_written_(other.metadata_written_),
      allocated_(other.allocated_),
      buffer_(std::move(other.buffer_)),
      pending_index_(std::move(other.pending_index_)) {}

// The chunk held now is finalised before the other's state replaces it, since the destructor will
// only ever see the new one.
WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& other) noexcept {
  if (this != &other) {
    if (bin_) (void)truncate();
    bin_ = std::move(other.bin_);
    idx_ = std::move(other.idx_);
    bin_path_ = std::move(other.bin_path_);
    capacity_ = other.capacity_;
    buffering_ = other.buffering_;
    last_event_offset_ = other.last_event_offset_;
    file_offset_ = other.file_offset_;
    committed_offset_ = other.committed_offset_;
    committed_entries_ = other.committed_entries_;
    metadata_written_ = other.metadata_written_;
    allocated_ = other.allocated_;
    buffer_ = std::move(other.buffer_);
    pending_index_ = std::move(other.pending_index_);
  }
  return *this;
}

// Finalising is tied to bin_ holding a file: a discarded writer is closed without touching its
// files.
WriteChunkFile::~WriteChunkFile() {
  if (bin_) (void)truncate();
}

// buffer is shown as filled/size of kChunkWriteBufferSize; the fd is the .bin descriptor.
std::string WriteChunkFile::debug_text() const {
  return fmt::format(
      "WriteChunkFile {{ allocated: {}, bin_file: BufWriter {{ writer: File {{ fd: {}, path: {}, "
      "read: true, write: true }}, buffer: {}/{} }}, buffering: {}, capacity: {}, "
      "last_event_offset: {}, unwritten_amount: {} }}",
      allocated_, bin_.get(), debug_path(bin_path_), buffer_.size(), kChunkWriteBufferSize,
      buffering_, capacity_, last_event_offset_, unwritten_amount());
}

// Written at offset 0 with pwrite, not through the buffer, so the header is on file before any
// event.
std::expected<void, AcquisitionError> WriteChunkFile::write_metadata(
    std::span<const std::uint8_t> bytes) {
  if (metadata_written_) return std::unexpected(AcquisitionError::MetadataAlreadyWritten);
  // The length field is a u32; a larger block could not be described in the header.
  if (bytes.size() > UINT32_MAX) return std::unexpected(AcquisitionError::CreationError);
  std::vector<std::uint8_t> head(kChunkHeaderSize + bytes.size());
  put_u32le(head.data(), kChunkHeaderVersion);
  put_u32le(head.data() + 4, static_cast<std::uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), head.begin() + kChunkHeaderSize);
  bool ok = false;
  pwrite_full(bin_.get(), head, 0, ok);
  if (!ok) return std::unexpected(AcquisitionError::CreationError);
  // All three offsets start after the header: 20 metadata bytes put the first event at 8 + 20 =
  // 28. No index entry exists yet.
  last_event_offset_ = file_offset_ = committed_offset_ = head.size();
  metadata_written_ = true;
  return {};
}

// The buffer and pending entries are dropped unwritten; nothing is finalised.
void WriteChunkFile::discard() noexcept {
  bin_.reset();
  idx_.reset();
  buffer_.clear();
  pending_index_.clear();
}

// Called lazily by the first event, so a chunk that never gets an event stays at header size.
std::expected<void, AcquisitionError> WriteChunkFile::allocate() {
  vlog::Span span({}, kTarget, "allocate", {{"self", debug_text()}});
  vlog::emit(vlog::Level::Debug, kTarget, span,
             fmt::format("Allocating chunk with capacity {} MB", capacity_ / 1'000'000));
  // ftruncate extends .bin to capacity; everything past the last event reads as zeros until
  // truncate() cuts it back.
  if (::ftruncate(bin_.get(), static_cast<off_t>(capacity_)) != 0) {
    AcquisitionError e(AcquisitionError::WriteError);
    vlog::emit(vlog::Level::Error, kTarget, span, std::string(e.display_text()),
               {{"error", std::string(e.display_text())}});
    return std::unexpected(e);
  }
  allocated_ = true;
  return {};
}

// After this all three offsets equal the committed end, so later events overwrite any bytes
// written past it. That keeps the next entry's offset matching its data.
void WriteChunkFile::roll_back() {
  buffer_.clear();
  pending_index_.clear();
  last_event_offset_ = file_offset_ = committed_offset_;
}

// Keeps last_event_offset_ == file_offset_ + buffer_.size(): the buffered bytes go exactly where
// their entries already point.
std::expected<void, AcquisitionError> WriteChunkFile::write_buffer() {
  if (buffer_.empty()) return {};
  bool ok = false;
  pwrite_full(bin_.get(), buffer_, file_offset_, ok);
  if (!ok) {
    roll_back();
    return std::unexpected(AcquisitionError::WriteError);
  }
  // Pending entries are not written here; callers decide when the index follows.
  file_offset_ += buffer_.size();
  buffer_.clear();
  return {};
}

// Called only when every pending entry's bytes are in .bin.
std::expected<void, AcquisitionError> WriteChunkFile::write_index() {
  // The entries go at committed_entries_ * 8, the end of the entries already on file, not the
  // current end of .idx.
  if (pending_index_.empty()) return {};
  bool ok = false;
  std::size_t written =
      pwrite_full(idx_.get(), pending_index_, committed_entries_ * kIndexEntrySize, ok);
  if (!ok) {
    // Entries written whole point at bytes on file: keep them; cut a partial
    // entry off and drop the rest.
    std::size_t whole = written / kIndexEntrySize;
    // Example: 20 of 24 bytes written covers 2 whole entries; the committed end becomes entry 2's
    // offset plus its length.
    if (whole > 0) {
      const std::uint8_t* last = pending_index_.data() + (whole - 1) * kIndexEntrySize;
      committed_offset_ = std::uint64_t{get_u32le(last)} + get_u32le(last + 4);
      committed_entries_ += whole;
    }
    (void)::ftruncate(idx_.get(), static_cast<off_t>(committed_entries_ * kIndexEntrySize));
    roll_back();
    return std::unexpected(AcquisitionError::WriteError);
  }
  committed_entries_ += pending_index_.size() / kIndexEntrySize;
  // Every pending entry pointed at bytes already written, so all data up to file_offset_ is now
  // committed.
  committed_offset_ = file_offset_;
  pending_index_.clear();
  return {};
}

// Thresholds: 8192 pending bytes is 1024 entries, or 4 MiB of .bin written since the last
// committed entry.
std::expected<void, AcquisitionError> WriteChunkFile::maybe_write_index() {
  if (pending_index_.size() >= kIndexBatchBytes || file_offset_ - committed_offset_ >= kIndexBatchData)
    return write_index();
  return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::flush() {
  if (auto r = write_buffer(); !r) return r;
  return write_index();
}

// Checks run before any state changes, so a MetadataMissing or FullChunk return leaves the writer
// as it was.
std::expected<void, AcquisitionError> WriteChunkFile::write_event(
    std::span<const std::uint8_t> event) {
  if (!metadata_written_) return std::unexpected(AcquisitionError::MetadataMissing);
  const std::uint64_t length = event.size();
  // An event may not end at capacity itself: with capacity 1000 and offset 900, 99 bytes fit, 100
  // do not.
  if (last_event_offset_ + length >= capacity_) return std::unexpected(AcquisitionError::FullChunk);
  // An allocation failure returns WriteError with nothing buffered or written for this event.
  if (!allocated_) {
    if (auto r = allocate(); !r) return r;
  }

  std::uint8_t entry[kIndexEntrySize];
  // The casts cannot lose bits: capacity is at most 2^32 and the event ends below it.
  put_u32le(entry, static_cast<std::uint32_t>(last_event_offset_));
  put_u32le(entry + 4, static_cast<std::uint32_t>(length));

  // The buffer is written first so that this event's bytes follow the buffered ones in .bin,
  // matching the offsets already given to them.
  if (length >= kChunkWriteBufferSize) {
    // Large events go straight to the file, after what is buffered.
    if (auto r = write_buffer(); !r) return r;
    bool ok = false;
    pwrite_full(bin_.get(), event, file_offset_, ok);
    if (!ok) {
      roll_back();
      return std::unexpected(AcquisitionError::WriteError);
    }
    file_offset_ += length;
    last_event_offset_ += length;
    pending_index_.insert(pending_index_.end(), entry, entry + kIndexEntrySize);
    return maybe_write_index();
  }
  // Example: 8000 buffered plus 300 more exceeds 8192, so the 8000 go out first and the event
  // starts a fresh buffer.
  if (buffer_.size() + length > kChunkWriteBufferSize) {
    if (auto r = write_buffer(); !r) return r;
    if (auto r = maybe_write_index(); !r) return r;
  }
  // The entry stays pending while its bytes sit in memory; it only reaches .idx after write_buffer
  // has put them in .bin.
  buffer_.insert(buffer_.end(), event.begin(), event.end());
  pending_index_.insert(pending_index_.end(), entry, entry + kIndexEntrySize);
  last_event_offset_ += length;
  return {};
}

namespace {

// Writes all of `iov` at `offset`, retrying short writes and EINTR; false
// on error (errno set). Consumes `iov`.
bool pwritev_full(int fd, std::span<iovec> iov, std::uint64_t offset) noexcept {
  // Each round writes what remains from the current offset; iov is cut down to what is still
  // unwritten.
  while (!iov.empty()) {
    if (iov.front().iov_len == 0) {
      iov = iov.subspan(1);
      continue;
    }
    // iov.size() never exceeds kGatherEvents, so the cast to int holds it.
    const ssize_t n = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write with data left would repeat forever, so it is reported as EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Example: lengths 600 and 700 with 900 written drop the first iovec; the second keeps its
    // last 400 bytes.
    while (!iov.empty() && left >= iov.front().iov_len) {
      left -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (left != 0) {
      iov.front().iov_base = static_cast<std::uint8_t*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return true;
}

}  // namespace

// Fit is decided for the whole prefix up front, with the same rule as write_event, so the loop
// below never meets FullChunk.
std::expected<std::size_t, AcquisitionError> WriteChunkFile::write_events(std::span<const Bytes> events) {
  if (!metadata_written_) return std::unexpected(AcquisitionError::MetadataMissing);
  std::size_t count = 0;
  // Example: capacity 1000, offset 900, events of 50, 40 and 20 bytes: 950 and 990 fit, 1010 does
  // not, so count is 2.
  for (std::uint64_t end = last_event_offset_;
       count < events.size() && end + events[count].size() < capacity_; ++count)
    end += events[count].size();
  std::array<iovec, kGatherEvents> iov;
  for (std::size_t i = 0; i < count;) {
    // Short events go through write_event, which copies them into the buffer.
    if (events[i].size() < kGatherMinEvent) {
      if (auto r = write_event(events[i]); !r) return std::unexpected(r.error());
      ++i;
      continue;
    }
    // Allocation is needed here too because this path writes .bin without going through
    // write_event.
    if (!allocated_) {
      if (auto r = allocate(); !r) return std::unexpected(r.error());
    }
    // The buffered bytes lie before these events.
    if (auto r = write_buffer(); !r) return std::unexpected(r.error());
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    // A run takes consecutive long events only, up to kGatherEvents; a short one ends the run and
    // goes through write_event next.
    for (std::size_t j = i; j < count && n < kGatherEvents && events[j].size() >= kGatherMinEvent; ++j, ++n) {
      iov[n] = {const_cast<std::uint8_t*>(events[j].data()), events[j].size()};
      bytes += events[j].size();
    }
    // The events are written from the caller's memory; the const_cast only satisfies iovec, and
    // pwritev does not write into them.
    if (!pwritev_full(bin_.get(), std::span(iov.data(), n), file_offset_)) {
      roll_back();
      return std::unexpected(AcquisitionError::WriteError);
    }
    // Offsets advance only after the whole run is on file; on failure roll_back has already reset
    // them.
    file_offset_ += bytes;
    // Entries are made in order from last_event_offset_, which equals file_offset_ before the run,
    // since the buffer was just emptied.
    for (std::size_t k = 0; k < n; ++k, ++i) {
      std::uint8_t entry[kIndexEntrySize];
      put_u32le(entry, static_cast<std::uint32_t>(last_event_offset_));
      put_u32le(entry + 4, static_cast<std::uint32_t>(events[i].size()));
      pending_index_.insert(pending_index_.end(), entry, entry + kIndexEntrySize);
      last_event_offset_ += events[i].size();
    }
    // On an error part of the events may already be indexed on file, but the error replaces the
    // count.
    if (auto r = maybe_write_index(); !r) return std::unexpected(r.error());
  }
  return count;
}

// The writer stays open afterwards and allocated_ stays set, so later events extend the file
// without preallocating again.
std::expected<void, AcquisitionError> WriteChunkFile::truncate() {
  vlog::Span span({}, kTarget, "truncate", {{"self", debug_text()}});
  vlog::emit(vlog::Level::Debug, kTarget, span, "Finalizing chunk");
  auto fail = [&]() -> std::expected<void, AcquisitionError> {
    AcquisitionError e(AcquisitionError::WriteError);
    vlog::emit(vlog::Level::Error, kTarget, span, std::string(e.display_text()),
               {{"error", std::string(e.display_text())}});
    return std::unexpected(e);
  };
  // If the flush fails, .bin is not cut: roll_back left last_event_offset_ at the committed end,
  // and a later truncate() cuts there.
  if (!flush()) return fail();
  // Cuts the preallocated zeros; a writer that never got metadata has offset 0 and is cut to an
  // empty file.
  if (::ftruncate(bin_.get(), static_cast<off_t>(last_event_offset_)) != 0) return fail();
  return {};
}

// ---------------------------------------------------------------------------
// Reader

std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open(const Acquisition& acquisition,
                                                                   std::uint64_t chunk) {
  return open(acquisition.path(), chunk);
}

// .bin opens first and .idx only after it, so ec holds the error of the file that failed.
std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open(
    const std::filesystem::path& directory, std::uint64_t chunk) {
  std::error_code ec;
  FileDescriptor bin = FileDescriptor::open(chunk_bin_path(directory, chunk), O_RDONLY, 0, ec);
  FileDescriptor idx;
  if (bin) idx = FileDescriptor::open(chunk_idx_path(directory, chunk), O_RDONLY, 0, ec);
  if (!bin || !idx) {
    return std::unexpected(chunk_open_error(ec, AcquisitionError::InvalidPath));
  }
  return ReadChunkFile(std::move(bin), std::move(idx));
}

// Read afresh on each call, so entries a writer adds later are counted by later calls.
std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
  auto size = regular_file_size(idx_.get());
  if (!size) return std::unexpected(AcquisitionError::InvalidPath);
  return *size / kIndexEntrySize;
}

namespace {

// Entry `index` of the open .idx and the bytes it points to in the open .bin.
// The caller has checked that the entry exists.
std::expected<Bytes, AcquisitionError> read_indexed(int idx_fd, int bin_fd, std::uint64_t index) {
  // The caller's count may be stale: an .idx shrunk since gives a short read, which is
  // IndexOutOfBounds.
  std::uint8_t entry[kIndexEntrySize];
  auto got = pread_full(idx_fd, entry, index * kIndexEntrySize);
  if (!got) return std::unexpected(AcquisitionError::InvalidPath);
  if (*got < kIndexEntrySize) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  const std::uint64_t offset = get_u32le(entry);
  const std::uint64_t length = get_u32le(entry + 4);
  // A damaged entry can claim up to 4 GiB: check it against the file before
  // allocating that much.
  if (length > kLargeEventCheck) {
    // Example: a damaged entry of offset 100 and length 2 GiB in a 10 MB file is refused here,
    // before 2 GiB is allocated.
    auto size = regular_file_size(bin_fd);
    if (!size) return std::unexpected(AcquisitionError::InvalidPath);
    if (*size < offset + length) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  }
  // Smaller events are allocated as claimed; pread_full's short count catches those past the end.
  Bytes out(length);
  got = pread_full(bin_fd, out, offset);
  if (!got) return std::unexpected(AcquisitionError::InvalidPath);
  // A short read: the entry points past the end of .bin.
  if (*got < length) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  // An empty read says nothing about where the file ends: an empty event
  // must still start within it.
  if (length == 0) {
    // Without this an empty event at an offset past the file's end would read back as a valid
    // empty event.
    auto size = regular_file_size(bin_fd);
    if (!size) return std::unexpected(AcquisitionError::InvalidPath);
    if (*size < offset) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  }
  return out;
}

}  // namespace

// The bound is taken from the .idx size now, not when the chunk was opened.
std::expected<Bytes, AcquisitionError> ReadChunkFile::read_chunk_event(std::uint64_t index) const {
  auto count = event_count();
  if (!count) return std::unexpected(count.error());
  if (index >= *count) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  return read_indexed(idx_.get(), bin_.get(), index);
}

// ---------------------------------------------------------------------------
// Walking the chunks of an acquisition

std::uint64_t count_whole_chunks(const std::filesystem::path& directory) {
  // lstat and the regular-file test on both names make a link, directory or lone file end the
  // count; the result is the next free chunk number.
  std::uint64_t n = 0;
  struct stat st {};
  while (::lstat(chunk_bin_path(directory, n).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::lstat(chunk_idx_path(directory, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ++n;
  }
  return n;
}

// Counts Unreadable chunks as well as Present ones; only a missing file ends the count.
std::uint64_t Acquisition::chunk_count() const {
  std::uint64_t n = 0;
  while (stat_chunk(path_, n).state != ChunkStat::Missing) ++n;
  return n;
}

// An Unreadable chunk fails the whole count rather than being skipped, since its events would
// shift every later index.
std::expected<std::uint64_t, AcquisitionError> Acquisition::len() const {
  std::uint64_t total = 0;
  for (std::uint64_t n = 0;; ++n) {
    ChunkStat s = stat_chunk(path_, n);
    if (s.state == ChunkStat::Missing) return total;
    if (s.state == ChunkStat::Unreadable) return std::unexpected(AcquisitionError::InvalidPath);
    total += s.events;
  }
}

// Each chunk is stat-ed again on every call; nothing is carried over between calls.
std::expected<Bytes, AcquisitionError> Acquisition::read_event(std::uint64_t index) const {
  // Per earlier chunk two stats; for the chunk holding the event one stat,
  // two opens and two reads.
  for (std::uint64_t n = 0;; ++n) {
    struct stat st {};
    // A missing .idx means the walk ran past the last chunk, so the index is beyond every event.
    if (::stat(chunk_idx_path(path_, n).c_str(), &st) != 0)
      return std::unexpected(AcquisitionError::IndexOutOfBounds);
    const bool regular = S_ISREG(st.st_mode);
    // A non-regular .idx counts as holding no events, so the index only passes it if the .bin
    // check below succeeds.
    const std::uint64_t events = regular ? static_cast<std::uint64_t>(st.st_size) / kIndexEntrySize : 0;
    // Example: chunks of 100 and 50 events, index 120: chunk 0 is passed and index becomes 20,
    // which chunk 1 reads as its entry 20.
    if (regular && index < events) {
      std::error_code ec;
      FileDescriptor bin = FileDescriptor::open(chunk_bin_path(path_, n), O_RDONLY, 0, ec);
      FileDescriptor idx;
      if (bin) idx = FileDescriptor::open(chunk_idx_path(path_, n), O_RDONLY, 0, ec);
      if (!bin || !idx) {
        // Here a file that will not open is IndexOutOfBounds, unless the cause is a shortage of
        // descriptors or memory.
        return std::unexpected(chunk_open_error(ec, AcquisitionError::IndexOutOfBounds));
      }
      return read_indexed(idx.get(), bin.get(), index);
    }
    // Passing this chunk: it must be a whole pair for the walk to go on.
    if (::stat(chunk_bin_path(path_, n).c_str(), &st) != 0)
      return std::unexpected(AcquisitionError::IndexOutOfBounds);
    // A present pair with a non-regular .idx stops the walk, since the events it holds cannot be
    // counted.
    if (!regular) return std::unexpected(AcquisitionError::InvalidPath);
    // The index becomes relative to the remaining chunks; index >= events here, so it cannot wrap.
    index -= events;
  }
}

}  // namespace vumiacq::acquisition
