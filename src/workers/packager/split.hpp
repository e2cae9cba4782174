// Cutting the board's byte stream into answer and event packages at the
// configured stop words.
//
// Rule: a package ends with a stop word. A candidate that would be at most
// 16 bytes long as an answer (counted with the answer stop word's length)
// can only be an answer; a longer one can only be an event. The scan resumes
// near the previous pass's end (`scan_mark`), so a pass costs what arrived,
// not what waits for a stop word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/workers/packager/config.hpp"

namespace zederid_or::workers::packager {

inline constexpr std::size_t kAnswerLimit = 16;

struct SplitResult {
  std::vector<Bytes> answers;  // in buffer order
  std::vector<Bytes> events;   // in buffer order
  std::size_t consumed = 0;    // end of the last cut (0 when nothing was cut)
  std::size_t resume = 0;      // first position whose test still lacks bytes
};

// Cuts `buffer` (unchanged), examining positions from `scan_mark` on; the
// previous cut ended at `cut_end` (bytes before it are context only: the
// tail of the stop word just cut, which a self-overlapping stop word may
// match again). Pass 0 and 0 for a fresh buffer.
//
// A position is decided only once the stop word its test needs has fully
// arrived; the scan stops at the first position that is not, and reports it
// as `resume`. So a stream is cut the same whatever its chunking.
//
// A match that starts inside the stop word of the cut just made and ends at
// or before that cut's end would give a package that ends before it starts;
// such a match is not a cut.
//
// Events are copied into the buffers of `spare` (taken from its back) while
// it has any, so a road that hands spent buffers back allocates none.
SplitResult split_packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                           std::size_t scan_mark, std::size_t cut_end = 0,
                           std::vector<Bytes>* spare = nullptr);

// The packaging task's byte buffer: bytes received and not yet cut, and where
// the next pass resumes. Consuming a prefix only moves a head offset; the live
// bytes are moved to the front only when that is paid for by what was
// consumed (or the storage has to grow anyway), so a pass costs no memmove of
// its own.
class PackageBuffer {
 public:
  std::span<const std::uint8_t> data() const noexcept {
    return {storage_.data() + head_, storage_.size() - head_};
  }
  std::size_t size() const noexcept { return storage_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }

  void append(std::span<const std::uint8_t> bytes);
  void clear() noexcept;

  // Runs one split over the buffer, drops what no later pass needs and moves
  // the resume marks.
  SplitResult split(const PackagerConfig& config, std::vector<Bytes>* spare = nullptr);

  // Cuts `chunk`, the bytes that follow the buffer, as append(chunk) and
  // split() would, adding the packages to `out` (its marks are the last
  // pass's). Packages that lie whole inside the chunk are copied straight
  // from it: only a package begun before the chunk is joined in the buffer,
  // from the chunk's bytes up to the next stop word (again while that was
  // no cut), and only the uncut tail is kept. The chunk is not kept.
  void split_chunk(std::span<const std::uint8_t> chunk, const PackagerConfig& config, SplitResult& out,
                   std::vector<Bytes>* spare = nullptr);

  // Bytes after the last cut (what still waits for a stop word).
  std::size_t uncut() const noexcept { return size() - cut_end_; }

 private:
  void consume(std::size_t count) noexcept;
  // split(), adding to `out`.
  void split_more(const PackagerConfig& config, SplitResult& out, std::vector<Bytes>* spare);

  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t scan_mark_ = 0;
  std::size_t cut_end_ = 0;
};

// A buffer this large without a single cut is dropped (WARN), so a wrong stop
// word or a board that never sends one cannot eat all memory.
inline constexpr std::size_t kMaxUncutBytes = std::size_t{64} << 20;

}  // namespace zederid_or::workers::packager
