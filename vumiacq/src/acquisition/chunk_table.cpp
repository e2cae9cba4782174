#include "vumiacq/src/acquisition/chunk_table.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace vumiacq::acquisition {
namespace {

std::chrono::nanoseconds since_epoch(std::int64_t sec, std::int64_t nsec) {
  return std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
}

// The .idx the reader has open still says what `c` does.
enum class IndexCheck { Same, Grown, Changed };
IndexCheck check_index(const ChunkReader& reader, const ChunkStat& c) {
  struct stat st {};
  if (::fstat(reader.idx_fd(), &st) != 0 || !S_ISREG(st.st_mode)) return IndexCheck::Changed;
  if (st.st_ino != c.idx_inode || st.st_dev != c.idx_device) return IndexCheck::Changed;
  const std::uint64_t events = static_cast<std::uint64_t>(st.st_size) / kIndexEntrySize;
  if (events > c.events) return IndexCheck::Grown;
  if (events == c.events && st.st_ctim.tv_sec == c.idx_changed_sec &&
      st.st_ctim.tv_nsec == c.idx_changed_nsec) {
    return IndexCheck::Same;
  }
  return IndexCheck::Changed;
}

bool same_chunk_files(const ChunkStat& a, const ChunkStat& b) {
  return a.bin_inode == b.bin_inode && a.bin_device == b.bin_device &&
         a.idx_inode == b.idx_inode && a.idx_device == b.idx_device;
}

bool same_index(const ChunkStat& a, const ChunkStat& b) {
  return same_chunk_files(a, b) && a.events == b.events &&
         a.idx_changed_sec == b.idx_changed_sec && a.idx_changed_nsec == b.idx_changed_nsec;
}

}  // namespace

ChunkTable::ChunkTable(std::filesystem::path directory, std::chrono::nanoseconds settle_time)
    : directory_(std::move(directory)), settle_time_(settle_time) {}

bool ChunkTable::check_directory() {
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    present_ = false;
    chunks_.clear();
    readers_.clear();
    tail_ = ChunkStat::Missing;
    return false;
  }
  const DirectoryStamp now{st.st_dev,         st.st_ino,          st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  if (present_ && settled_ && now == stamp_) return true;
  // Taken before the chunks are looked at: a change after that instant gets
  // a later timestamp than one settled before it.
  const auto scan_start = std::chrono::system_clock::now().time_since_epoch();
  stamp_ = now;
  present_ = true;
  const auto newest = std::max(since_epoch(now.modified_sec, now.modified_nsec),
                               since_epoch(now.changed_sec, now.changed_nsec));
  settled_ = newest + settle_time_ <= scan_start;
  rebuild();
  return true;
}

void ChunkTable::rebuild() {
  std::vector<Chunk> before = std::move(chunks_);
  chunks_.clear();
  tail_ = ChunkStat::Missing;
  std::uint64_t end = 0;
  for (std::uint64_t n = 0;; ++n) {
    ChunkStat s = stat_chunk(directory_, n);
    if (s.state != ChunkStat::Present) {
      tail_ = s.state;
      break;
    }
    end += s.events;
    chunks_.push_back(Chunk{s, end});
  }
  // A reader stays while its chunk is the same files with the same entries
  // (or, for what was the newest chunk, more of them): what it read of them
  // still holds.
  std::erase_if(readers_, [&](ChunkReader& reader) {
    const std::size_t k = reader.chunk();
    if (k >= chunks_.size() || k >= before.size()) return true;
    const ChunkStat& was = before[k].stat;
    const ChunkStat& now = chunks_[k].stat;
    const bool grown = k + 1 == before.size() && same_chunk_files(was, now) && now.events > was.events;
    const bool kept = same_index(was, now) || grown;
    if (kept) reader.set_count(now.events);
    return !kept;
  });
}

void ChunkTable::look_past_end() {
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    const ChunkStat s = stat_chunk(directory_, chunks_.size() - 1);
    if (s.state != ChunkStat::Present || !same_chunk_files(s, last.stat) ||
        s.events < last.stat.events) {
      rebuild();
      return;
    }
    if (!same_index(s, last.stat)) {
      if (s.events == last.stat.events) {
        rebuild();  // rewritten without growing
        return;
      }
      last.end += s.events - last.stat.events;
      last.stat = s;
      for (ChunkReader& reader : readers_) {
        if (reader.chunk() == chunks_.size() - 1) reader.set_count(s.events);
      }
    }
  }
  const ChunkStat next = stat_chunk(directory_, chunks_.size());
  if (next.state != tail_) rebuild();
}

std::expected<ChunkReader*, AcquisitionError> ChunkTable::reader_for(std::size_t k, bool& rebuilt) {
  auto it = std::find_if(readers_.begin(), readers_.end(),
                         [k](const ChunkReader& r) { return r.chunk() == k; });
  if (it != readers_.end()) {
    std::rotate(readers_.begin(), it, it + 1);
  } else {
    auto opened = ChunkReader::open(directory_, k, chunks_[k].stat.events);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->same_files(chunks_[k].stat)) {
      rebuild();
      rebuilt = true;
      return nullptr;
    }
    if (readers_.size() == kReaders) readers_.pop_back();
    readers_.insert(readers_.begin(), std::move(*opened));
  }
  ChunkReader& reader = readers_.front();
  Chunk& chunk = chunks_[k];
  switch (check_index(reader, chunk.stat)) {
    case IndexCheck::Same:
      return &reader;
    case IndexCheck::Grown:
      if (k + 1 == chunks_.size()) {
        // Events appended to the newest chunk; the ones known are unchanged.
        const ChunkStat s = stat_chunk(directory_, k);
        if (s.state == ChunkStat::Present && same_chunk_files(s, chunk.stat) &&
            s.events > chunk.stat.events) {
          chunk.end += s.events - chunk.stat.events;
          chunk.stat = s;
          reader.set_count(s.events);
          return &reader;
        }
      }
      break;
    case IndexCheck::Changed:
      break;
  }
  rebuild();
  rebuilt = true;
  return nullptr;
}

std::expected<std::uint64_t, AcquisitionError> ChunkTable::len() {
  if (!check_directory()) return 0;
  look_past_end();
  if (tail_ == ChunkStat::Unreadable) return std::unexpected(AcquisitionError::InvalidPath);
  return total();
}

std::expected<Bytes, AcquisitionError> ChunkTable::read(std::uint64_t index) {
  Bytes out;
  if (auto r = read_into(index, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, AcquisitionError> ChunkTable::read_into(std::uint64_t index, Bytes& out) {
  // A table built again is tried once more; files that keep changing under
  // it are read the store's way.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!check_directory()) return std::unexpected(AcquisitionError::IndexOutOfBounds);
    if (index >= total()) look_past_end();
    if (index >= total()) {
      return std::unexpected(tail_ == ChunkStat::Unreadable ? AcquisitionError::InvalidPath
                                                            : AcquisitionError::IndexOutOfBounds);
    }
    const auto k = static_cast<std::size_t>(
        std::upper_bound(chunks_.begin(), chunks_.end(), index,
                         [](std::uint64_t i, const Chunk& c) { return i < c.end; }) -
        chunks_.begin());
    bool rebuilt = false;
    auto reader = reader_for(k, rebuilt);
    if (!reader) return std::unexpected(reader.error());
    if (rebuilt) continue;
    const std::uint64_t first = k == 0 ? 0 : chunks_[k - 1].end;
    return (*reader)->read(index - first, out);
  }
  auto handle = Acquisition::open(directory_);
  if (!handle) return std::unexpected(AcquisitionError::IndexOutOfBounds);
  auto bytes = handle->read_event(index);
  if (!bytes) return std::unexpected(bytes.error());
  out = std::move(*bytes);
  return {};
}

std::expected<ChunkTable::EventFile, AcquisitionError> ChunkTable::locate(std::uint64_t index) {
  // The steps of read_into, ending in the event's extent instead of its bytes.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!check_directory()) return std::unexpected(AcquisitionError::IndexOutOfBounds);
    if (index >= total()) look_past_end();
    if (index >= total()) {
      return std::unexpected(tail_ == ChunkStat::Unreadable ? AcquisitionError::InvalidPath
                                                            : AcquisitionError::IndexOutOfBounds);
    }
    const auto k = static_cast<std::size_t>(
        std::upper_bound(chunks_.begin(), chunks_.end(), index,
                         [](std::uint64_t i, const Chunk& c) { return i < c.end; }) -
        chunks_.begin());
    bool rebuilt = false;
    auto reader = reader_for(k, rebuilt);
    if (!reader) return std::unexpected(reader.error());
    if (rebuilt) continue;
    const std::uint64_t first = k == 0 ? 0 : chunks_[k - 1].end;
    auto extent = (*reader)->extent(index - first);
    if (!extent) return std::unexpected(extent.error());
    FileDescriptor bin(::fcntl((*reader)->bin_fd(), F_DUPFD_CLOEXEC, 0));
    if (!bin) return std::unexpected(AcquisitionError::InvalidPath);
    return EventFile{std::move(bin), extent->offset, extent->length};
  }
  return std::unexpected(AcquisitionError::InvalidPath);
}

// ---------------------------------------------------------------------------
// SharedChunkTables

SharedChunkTables& SharedChunkTables::instance() {
  static auto* tables = new SharedChunkTables();
  return *tables;
}

std::shared_ptr<SharedChunkTables::Slot> SharedChunkTables::slot(
    const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if ((*it)->table.directory() != directory) continue;
    std::rotate(slots_.begin(), it, it + 1);
    return slots_.front();
  }
  // A slot dropped here may still be in use by another thread; it goes
  // when that thread is done with it.
  if (slots_.size() == kTables) slots_.pop_back();
  slots_.insert(slots_.begin(), std::make_shared<Slot>(directory));
  return slots_.front();
}

std::expected<std::uint64_t, AcquisitionError> SharedChunkTables::len(
    const std::filesystem::path& directory) {
  auto s = slot(directory);
  std::lock_guard lock(s->mutex);
  return s->table.len();
}

std::expected<Bytes, AcquisitionError> SharedChunkTables::read_event(
    const std::filesystem::path& directory, std::uint64_t index) {
  auto s = slot(directory);
  std::lock_guard lock(s->mutex);
  return s->table.read(index);
}

std::expected<void, AcquisitionError> SharedChunkTables::read_event_into(
    const std::filesystem::path& directory, std::uint64_t index, Bytes& out) {
  auto s = slot(directory);
  std::lock_guard lock(s->mutex);
  return s->table.read_into(index, out);
}

}  // namespace vumiacq::acquisition

namespace vumiacq::acquisition {

std::expected<ChunkTable::EventFile, AcquisitionError> SharedChunkTables::locate_event(
    const std::filesystem::path& directory, std::uint64_t index) {
  auto s = slot(directory);
  std::lock_guard lock(s->mutex);
  return s->table.locate(index);
}

}  // namespace vumiacq::acquisition
