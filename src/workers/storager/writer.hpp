// The chunk side of the storage writer: appends events to the chunk files of
// one acquisition, opening chunk after chunk, and finalises the open chunk
// when the events pause.
//
// A writer continues after the acquisition's last existing chunk: chunks
// already on disk are never reopened (building a chunk empties its files).
#pragma once

#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "logging/src/log.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zederid_or::workers::storager {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using vumiacq::acquisition::Acquisition;
using vumiacq::acquisition::WriteChunkFile;

inline constexpr std::string_view kStoragerTarget = "zederid_or::workers::storager";

struct WriterOptions {
  std::uint64_t chunk_capacity = vumiacq::acquisition::kDefaultChunkCapacity;
  // Events pausing for strictly longer than this finalise the open chunk.
  Clock::duration idle_flush = std::chrono::milliseconds(20);
  // Strictly longer than this between speed lines.
  Clock::duration speed_interval = std::chrono::seconds(1);
  // A batch taken off the events channel holds about this many event bytes
  // (at least one event). A switch or stop waits for the batch in hand, so
  // this, not the backlog, bounds that wait behind a slow disk.
  std::size_t batch_bytes = std::size_t{1} << 20;
};

class ChunkWriter {
 public:
  // Chunks are numbered from the first that is not a whole pair of regular
  // files on (links not followed); a new chunk is never written over anything.
  ChunkWriter(Acquisition acquisition, WriterOptions options, vlog::Span span, Clock::time_point now);

  // Writes one batch in order. A chunk that cannot be opened or an event that
  // cannot be written is logged (ERROR) and the rest of the batch dropped.
  void write_batch(std::vector<Bytes>& batch, Clock::time_point now);

  // A pass without events: finalises the open chunk once the events paused
  // for longer than the idle time and something was written since its last
  // finalising. False when that failed (the writer must end).
  bool idle(Clock::time_point now);

  // Closes (finalises) the open chunk, if any.
  void close();

  // Events written to the open chunk that a reader does not see yet.
  std::uint64_t unindexed_events() const noexcept { return chunk_ ? chunk_->unindexed_events() : 0; }
  std::uint64_t next_chunk() const noexcept { return chunk_index_; }
  const std::optional<WriteChunkFile>& open_chunk() const noexcept { return chunk_; }
  const Acquisition& acquisition() const noexcept { return acquisition_; }

 private:
  bool open_next_chunk();
  void speed_line(Clock::time_point now);

  Acquisition acquisition_;
  WriterOptions options_;
  vlog::Span span_;
  std::uint64_t chunk_index_;
  std::optional<WriteChunkFile> chunk_;
  bool dirty_ = false;  // events written since the open chunk was last finalised
  Clock::time_point last_event_;
  Clock::time_point last_speed_line_;
  std::uint64_t bytes_since_speed_line_ = 0;
};

}  // namespace zederid_or::workers::storager
