/*
 * Reads single events of an acquisition stored as numbered chunks, each a .bin of event bytes and
 * a .idx of fixed-size entries giving each event's offset and length as two little-endian u32
 * values. ChunkReader holds a chunk's two descriptors and two caches: a run of index entries
 * starting at entries_first_, and a window of .bin bytes starting at window_offset_ that grows
 * while reads go in order. EventCursor finds an index's chunk by stat-ing chunks from 0 and keeps
 * one ChunkReader, reusing it while later indexes fall in the same chunk or in entries appended to
 * it since.
 */
#include "vumiacq/src/acquisition/cursor.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "vumiacq/src/acquisition/chunk.hpp"

namespace vumiacq::acquisition {
namespace {

// Read-ahead sizes: small after a jump, growing while reading in order.
constexpr std::size_t kMinEntries = 512;
// A jump loads 512 entries and an in-order read 8192; the window starts at 16 KiB and doubles with
// each in-order refill, up to 1 MiB.
constexpr std::size_t kMaxEntries = 8192;
constexpr std::size_t kMinWindow = 16 * 1024;
constexpr std::size_t kMaxWindow = 1024 * 1024;

// A failed fstat counts as a different file, so a reader is then opened afresh.
bool same_file(int fd, std::uint64_t inode, std::uint64_t device) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_ino == inode && st.st_dev == device;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChunkReader

std::expected<ChunkReader, AcquisitionError> ChunkReader::open(
    const std::filesystem::path& directory, std::uint64_t chunk, std::uint64_t events) {
  // The .idx is opened only when the .bin opened, so `ec` holds the error of whichever open failed
  // first.
  std::error_code ec;
  FileDescriptor bin = FileDescriptor::open(chunk_bin_path(directory, chunk), O_RDONLY, 0, ec);
  FileDescriptor idx;
  if (bin) idx = FileDescriptor::open(chunk_idx_path(directory, chunk), O_RDONLY, 0, ec);
  if (!bin || !idx) {
    return std::unexpected(chunk_open_error(ec, AcquisitionError::IndexOutOfBounds));
  }
  return ChunkReader(std::move(bin), std::move(idx), chunk, events);
}

// Both descriptors must still be the files the stat saw; a chunk replaced by rename fails this and
// gets a new reader.
bool ChunkReader::same_files(const ChunkStat& s) const {
  return same_file(bin_.get(), s.bin_inode, s.bin_device) &&
         same_file(idx_.get(), s.idx_inode, s.idx_device);
}

// Capacity is kept for the next refill; a zero valid count makes every window hit test fail.
void ChunkReader::drop_window() noexcept {
  window_.clear();
  window_offset_ = 0;
  window_valid_count_ = 0;
}

// In order means `local_index` follows the loaded run directly. The count is capped at the chunk's
// end: with count_ 1000, a jump to 700 loads min(512, 300) = 300 entries.
std::expected<void, AcquisitionError> ChunkReader::load_entries(std::uint64_t local_index) {
  const std::uint64_t loaded = entries_.size() / kIndexEntrySize;
  const bool in_order = !entries_.empty() && local_index == entries_first_ + loaded;
  std::size_t want = in_order ? kMaxEntries : kMinEntries;
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, count_ - local_index));
  entries_.resize(want * kIndexEntrySize);
  entries_first_ = local_index;
  auto got = pread_full(idx_.get(), entries_, local_index * kIndexEntrySize);
  if (!got) {
    entries_.clear();
    return std::unexpected(AcquisitionError::InvalidPath);
  }
  // A read ending mid-entry keeps only the whole entries.
  entries_.resize(*got - *got % kIndexEntrySize);
  // Fewer entries than the size said: the index shrank meanwhile.
  if (entries_.empty()) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  return {};
}

// Blocks are aligned to kMinEntries, so scattered reads near each other share one block: index
// 1300 loads entries 1024 to 1535, or to count_ if that comes first.
std::expected<void, AcquisitionError> ChunkReader::load_entry_block(std::uint64_t local_index) {
  const std::uint64_t first = local_index - local_index % kMinEntries;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kMinEntries, count_ - first));
  entries_.resize(want * kIndexEntrySize);
  entries_first_ = first;
  auto got = pread_full(idx_.get(), entries_, first * kIndexEntrySize);
  if (!got) {
    entries_.clear();
    return std::unexpected(AcquisitionError::InvalidPath);
  }
  entries_.resize(*got - *got % kIndexEntrySize);
  // Fewer entries than the size said: the index shrank meanwhile.
  if (local_index >= entries_first_ + entries_.size() / kIndexEntrySize) {
    return std::unexpected(AcquisitionError::IndexOutOfBounds);
  }
  return {};
}

// The window's memory is freed. Entries are freed only when they exceed one kMinEntries block, so
// an idle reader keeps at most one block.
void ChunkReader::drop_read_ahead() noexcept {
  drop_window();
  window_.shrink_to_fit();
  if (entries_.size() > kMinEntries * kIndexEntrySize) {
    entries_.clear();
    entries_.shrink_to_fit();
  }
}

// Made for scattered reads: it uses a window already holding the event, but otherwise reads only
// the event's bytes and leaves the window as it is.
std::expected<void, AcquisitionError> ChunkReader::read_single(std::uint64_t local_index, Bytes& out) {
  const std::uint64_t loaded = entries_.size() / kIndexEntrySize;
  if (local_index < entries_first_ || local_index >= entries_first_ + loaded) {
    if (auto r = load_entry_block(local_index); !r) return r;
  }
  const std::uint8_t* entry = entries_.data() + (local_index - entries_first_) * kIndexEntrySize;
  const std::uint64_t offset = get_u32le(entry);
  const std::uint64_t length = get_u32le(entry + 4);
  // Only entries known when the window was filled may use it, since entries added later may point
  // at bytes written after that read.
  if (local_index < window_valid_count_ && offset >= window_offset_ &&
      offset + length <= window_offset_ + window_.size()) {
    out.assign(window_.data() + (offset - window_offset_),
               window_.data() + (offset - window_offset_) + length);
    return {};
  }
  // This returns on an error or a non-empty event; a zero-length pread proves nothing, so the
  // offset is checked against the file size.
  if (auto r = read_direct(offset, length, out); !r || length != 0) return r;
  // An empty read says nothing about where the file ends: an empty event
  // must still start within it.
  auto bin_size = regular_file_size(bin_.get());
  if (!bin_size) return std::unexpected(AcquisitionError::InvalidPath);
  if (*bin_size < offset) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  return {};
}

// A length above kLargeEventCheck is checked against the file size before `out` is resized to it.
// A short read means the .bin ends before the entry's extent.
std::expected<void, AcquisitionError> ChunkReader::read_direct(std::uint64_t offset, std::uint64_t length,
                                                               Bytes& out) {
  if (length > kLargeEventCheck) {
    auto bin_size = regular_file_size(bin_.get());
    if (!bin_size) return std::unexpected(AcquisitionError::InvalidPath);
    if (*bin_size < offset + length) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  }
  out.resize(length);
  auto got = pread_full(bin_.get(), out, offset);
  if (!got) return std::unexpected(AcquisitionError::InvalidPath);
  if (*got < length) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  return {};
}

std::expected<void, AcquisitionError> ChunkReader::read(std::uint64_t local_index, Bytes& out) {
  const std::uint64_t loaded = entries_.size() / kIndexEntrySize;
  if (local_index < entries_first_ || local_index >= entries_first_ + loaded) {
    if (auto r = load_entries(local_index); !r) return r;
  }
  const std::uint8_t* entry = entries_.data() + (local_index - entries_first_) * kIndexEntrySize;
  const std::uint64_t offset = get_u32le(entry);
  const std::uint64_t length = get_u32le(entry + 4);
  const std::uint64_t window_end = window_offset_ + window_.size();

  if (local_index < window_valid_count_ && offset >= window_offset_ && offset + length <= window_end) {
    out.assign(window_.data() + (offset - window_offset_),
               window_.data() + (offset - window_offset_) + length);
    return {};
  }
  // Events of 256 KiB (kMaxWindow / 4) or more bypass the window.
  if (length >= kMaxWindow / 4) return read_direct(offset, length, out);
  // Refill the window from this event on. Only entries known now may use it:
  // their bytes were on file before their entries were.
  const bool in_order = !window_.empty() && offset >= window_offset_ && offset <= window_end;
  std::size_t size = in_order ? std::min(kMaxWindow, std::max(window_.size() * 2, kMinWindow)) : kMinWindow;
  size = std::max<std::size_t>(size, length);
  window_.resize(size);
  window_offset_ = offset;
  window_valid_count_ = count_;
  auto got = pread_full(bin_.get(), window_, offset);
  if (!got) {
    drop_window();
    return std::unexpected(AcquisitionError::InvalidPath);
  }
  // Near the file's end the window holds only what was read.
  window_.resize(*got);
  if (*got < length) {
    drop_window();
    return std::unexpected(AcquisitionError::IndexOutOfBounds);
  }
  if (length == 0 && *got == 0) {
    // Nothing read: the empty event must still start within the file. The
    // empty window would claim the offset for the next read: drop it.
    drop_window();
    auto bin_size = regular_file_size(bin_.get());
    if (!bin_size) return std::unexpected(AcquisitionError::InvalidPath);
    if (*bin_size < offset) return std::unexpected(AcquisitionError::IndexOutOfBounds);
    out.clear();
    return {};
  }
  // The refill starts at this event's offset, so its bytes are the window's first `length`.
  out.assign(window_.data(), window_.data() + length);
  return {};
}

// Gives the event's offset and length without reading its bytes, after checking that the whole
// extent lies within the .bin.
std::expected<ChunkReader::Extent, AcquisitionError> ChunkReader::extent(std::uint64_t local_index) {
  const std::uint64_t loaded = entries_.size() / kIndexEntrySize;
  if (local_index < entries_first_ || local_index >= entries_first_ + loaded) {
    if (auto r = load_entries(local_index); !r) return std::unexpected(r.error());
  }
  const std::uint8_t* entry = entries_.data() + (local_index - entries_first_) * kIndexEntrySize;
  const Extent out{get_u32le(entry), get_u32le(entry + 4)};
  auto bin_size = regular_file_size(bin_.get());
  if (!bin_size) return std::unexpected(AcquisitionError::InvalidPath);
  if (*bin_size < out.offset + out.length) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  return out;
}

// ---------------------------------------------------------------------------
// EventCursor

EventCursor::EventCursor(const Acquisition& acquisition) : directory_(acquisition.path()) {}

EventCursor::EventCursor(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::expected<Bytes, AcquisitionError> EventCursor::read(std::uint64_t index) {
  Bytes out;
  if (auto r = read_into(index, out); !r) return std::unexpected(r.error());
  return out;
}

// A chunk only appended to keeps its reader. With base_ 1000, count 500 and index 1600, local 600
// is past count; if the .idx now holds 700 entries, count becomes 700 and local 600 is read. If it
// still holds 600 or fewer, locate runs with the reader kept.
std::expected<void, AcquisitionError> EventCursor::read_into(std::uint64_t index, Bytes& out) {
  // An index before this chunk always goes through locate.
  if (reader_ && index >= base_) {
    std::uint64_t local = index - base_;
    if (local < reader_->count()) return reader_->read(local, out);
    // Past what we knew of this chunk: it may have grown. A chunk that
    // shrank was rewritten; start over.
    auto size = regular_file_size(reader_->idx_fd());
    if (size && *size / kIndexEntrySize >= reader_->count()) {
      reader_->set_count(*size / kIndexEntrySize);
      if (local < reader_->count()) return reader_->read(local, out);
    } else {
      reader_.reset();
    }
  }
  if (auto r = locate(index); !r) return r;
  return reader_->read(index - base_, out);
}

// Sums event counts from chunk 0 up to the first missing chunk; an unreadable chunk makes the
// whole length InvalidPath.
std::expected<std::uint64_t, AcquisitionError> EventCursor::len() {
  std::uint64_t total = 0;
  for (std::uint64_t n = 0;; ++n) {
    ChunkStat s = stat_chunk(directory_, n);
    if (s.state == ChunkStat::Missing) return total;
    if (s.state == ChunkStat::Unreadable) return std::unexpected(AcquisitionError::InvalidPath);
    total += s.events;
  }
}

// Every call stats chunks from 0. Since the walk goes on only while `index - base >= s.events`,
// `index` is never below `base`, and the subtraction cannot wrap.
std::expected<void, AcquisitionError> EventCursor::locate(std::uint64_t index) {
  std::uint64_t base = 0;
  for (std::uint64_t n = 0;; ++n) {
    ChunkStat s = stat_chunk(directory_, n);
    if (s.state != ChunkStat::Present) {
      // What we knew no longer holds; the next read starts from scratch.
      reader_.reset();
      // An index past every chunk gives IndexOutOfBounds; an unreadable chunk before it gives
      // InvalidPath.
      return std::unexpected(s.state == ChunkStat::Missing ? AcquisitionError::IndexOutOfBounds
                                                           : AcquisitionError::InvalidPath);
    }
    if (index - base < s.events) {
      // The reader is kept only for the same chunk, not shrunk and still the same two files;
      // anything else reopens the chunk with its current count.
      bool keep = reader_ && reader_->chunk() == n && s.events >= reader_->count() &&
                  reader_->same_files(s);
      if (keep) {
        reader_->set_count(s.events);
      } else {
        reader_.reset();
        auto opened = ChunkReader::open(directory_, n, s.events);
        if (!opened) return std::unexpected(opened.error());
        reader_.emplace(std::move(*opened));
      }
      base_ = base;
      return {};
    }
    base += s.events;
  }
}

}  // namespace vumiacq::acquisition
