/*
 * Appends batches of events to one acquisition's chunk files, keeping at most one chunk open. The
 * constructor numbers new chunks after those already whole on disk. write_batch fills the open
 * chunk, finalising it and opening the next when an event would reach its capacity. idle finalises
 * the open chunk after a pause. The dirty_ flag and last_event_ carry what write_batch did over to
 * idle.
 */
#include "src/workers/storager/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zederid_or::workers::storager {

namespace acq = vumiacq::acquisition;

// Members initialise in declaration order, so acquisition_ already holds the moved acquisition
// when count_whole_chunks reads its path.
ChunkWriter::ChunkWriter(Acquisition acquisition, WriterOptions options, vlog::Span span,
                         Clock::time_point now)
    : acquisition_(std::move(acquisition)),
      options_(options),
      span_(std::move(span)),
      chunk_index_(acq::count_whole_chunks(acquisition_.path())),
      last_event_(now),
      last_speed_line_(now) {}

// Metadata is read afresh for each chunk. chunk_index_ advances only after a successful build, so
// a failed open is retried under the same number with the next batch.
bool ChunkWriter::open_next_chunk() {
  auto metadata = acquisition_.metadata_str();
  if (!metadata) {
    vlog::emit(vlog::Level::Error, kStoragerTarget, span_,
               fmt::format("Failed to open next chunk file: {}", metadata.error().debug_text()));
    return false;
  }
  auto built = acq::WriteChunkFileBuilder()
                   .capacity(options_.chunk_capacity)
                   .metadata(std::string_view(*metadata))
                   .build(acquisition_, chunk_index_);
  if (!built) {
    vlog::emit(vlog::Level::Error, kStoragerTarget, span_,
               fmt::format("Failed to open next chunk file: {}", built.error().debug_text()));
    return false;
  }
  chunk_.emplace(std::move(*built));
  ++chunk_index_;
  return true;
}

void ChunkWriter::write_batch(std::vector<Bytes>& batch, Clock::time_point now) {
  if (!batch.empty()) last_event_ = now;
  std::span<const Bytes> rest(batch);
  while (!rest.empty()) {
    // An event that would bring the end offset to or past capacity starts a new chunk. For
    // example, with capacity 100 and offset 90, a 10-byte event gives 100 >= 100.
    if (chunk_ && chunk_->last_event_offset() + rest.front().size() >= chunk_->capacity()) {
      chunk_.reset();  // finalises it
    }
    if (!chunk_ && !open_next_chunk()) {
      bytes_since_speed_line_ += rest.front().size();
      break;
    }
    // As many events as the chunk holds, in large gathered writes.
    const std::uint64_t offset = chunk_->last_event_offset();
    // write_events reports how many leading events of rest it took.
    auto written = chunk_->write_events(rest);
    if (written && *written == 0) written = std::unexpected(chunk_->write_event(rest.front()).error());
    if (!written) {
      // Events the call put on file before the failure stay there.
      if (chunk_->last_event_offset() != offset) dirty_ = true;
      bytes_since_speed_line_ += rest.front().size();
      vlog::emit(vlog::Level::Error, kStoragerTarget, span_,
                 fmt::format("Failed to write data to chunk {}: {}", chunk_index_ - 1,
                             written.error().debug_text()));
      break;
    }
    for (const Bytes& event : rest.first(*written)) bytes_since_speed_line_ += event.size();
    // Advancing rest past the written events lets the next pass start with the first event the
    // chunk did not hold.
    rest = rest.subspan(*written);
    dirty_ = true;
  }
  // Both break paths also land here, so a failing batch still reports speed.
  speed_line(now);
}

void ChunkWriter::speed_line(Clock::time_point now) {
  const auto elapsed = now - last_speed_line_;
  if (elapsed <= options_.speed_interval) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The value is clamped to the uint32 range so the cast below is defined. For example, 5,000,000
  // bytes over 2 s gives 2500 KB/s.
  const double kbps = std::clamp(static_cast<double>(bytes_since_speed_line_) / seconds / 1000.0, 0.0,
                                 4294967295.0);
  const std::uint64_t unwritten = chunk_ ? chunk_->unwritten_amount() / 1000 : 0;
  vlog::emit(vlog::Level::Debug, kStoragerTarget, span_,
             fmt::format("Storager speed={} KB/s, unwritten amount={} KB", static_cast<std::uint32_t>(kbps),
                         unwritten));
  last_speed_line_ = now;
  bytes_since_speed_line_ = 0;
}

bool ChunkWriter::idle(Clock::time_point now) {
  // With idle_flush 20 ms, a dirty chunk is truncated once 25 ms pass without events.
  if (!chunk_ || !dirty_ || now - last_event_ <= options_.idle_flush) return true;
  vlog::emit(vlog::Level::Debug, kStoragerTarget, span_, "No event received within timeout; flushing chunk");
  // The flag is cleared before truncating, so a failed truncate is not retried. The false result
  // makes the caller end the writer.
  dirty_ = false;
  if (auto done = chunk_->truncate(); !done) {
    vlog::emit(vlog::Level::Debug, kStoragerTarget, span_,
               fmt::format("Unable to truncate chunk due to {}", done.error().debug_text()));
    return false;
  }
  return true;
}

void ChunkWriter::close() {
  chunk_.reset();
  dirty_ = false;
}

}  // namespace zederid_or::workers::storager
