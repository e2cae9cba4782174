#include "src/workers/packager/split.hpp"

#include <algorithm>
#include <cstring>

namespace zederid_or::workers::packager {

namespace {
using Range = std::pair<std::size_t, std::size_t>;

inline bool equal_at(const std::uint8_t* data, std::size_t pos, const Bytes& word) {
  return word.empty() || std::memcmp(data + pos, word.data(), word.size()) == 0;
}
}  // namespace

std::vector<Bytes> collect_ranges(const std::vector<Range>& ranges, std::span<const std::uint8_t> buffer,
                                  std::vector<Bytes>* spare) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = buffer.begin() + static_cast<std::ptrdiff_t>(end);
    if (spare && !spare->empty()) {
      out.push_back(std::move(spare->back()));
      spare->pop_back();
      out.back().assign(first, last);
    } else {
      out.emplace_back(first, last);
    }
  }
  return out;
}

SplitResult split_packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                           std::size_t scan_mark, std::size_t cut_end, std::vector<Bytes>* spare) {
  const std::uint8_t* const d = buffer.data();
  const std::size_t n = buffer.size();
  const Bytes& ev = config.event_stop_word;
  const Bytes& an = config.answer_stop_word;
  const std::size_t len_e = ev.size();
  const std::size_t len_a = an.size();

  std::size_t last = std::min(cut_end, n);
  std::size_t pos = std::min(scan_mark, n);
  std::vector<Range> answer_ranges;
  std::vector<Range> event_ranges;

  while (pos < n) {
    const std::size_t measure = pos >= last ? len_a + (pos - last) : len_a;

    if (measure > kAnswerLimit) {
      // Only the event stop word can cut here.
      if (pos + len_e > n) break;  // not decided yet
      if (pos >= last && len_e > 0) {
        // Past the answer window the measure only grows until the next event
        // cut: jump straight to the next candidate for the first byte.
        const void* hit = std::memchr(d + pos, ev[0], n - len_e + 1 - pos);
        if (hit == nullptr) {
          pos = n - len_e + 1;
          break;
        }
        pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
      }
      if (equal_at(d, pos, ev) && (pos >= last || pos + len_e > last)) {
        event_ranges.emplace_back(last, pos + len_e);
        last = pos + len_e;
      }
    } else {
      // Within 16 bytes of the last cut only the answer stop word can cut.
      if (pos + len_a > n) break;  // not decided yet
      if (equal_at(d, pos, an) && (pos >= last || pos + len_a > last)) {
        answer_ranges.emplace_back(last, pos + len_a);
        last = pos + len_a;
      }
    }
    ++pos;
  }

  SplitResult result;
  result.answers = collect_ranges(answer_ranges, buffer);
  result.events = collect_ranges(event_ranges, buffer, spare);
  result.consumed = last;
  result.resume = pos;
  return result;
}

void PackageBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t live = size();
  if (head_ != 0 && (head_ >= live || storage_.size() + bytes.size() > storage_.capacity())) {
    // Move the live bytes to the front: either the consumed prefix pays for
    // it, or the vector would have to reallocate (and copy) anyway.
    if (live != 0) std::memmove(storage_.data(), storage_.data() + head_, live);
    storage_.resize(live);
    head_ = 0;
  }
  storage_.insert(storage_.end(), bytes.begin(), bytes.end());
}

SplitResult PackageBuffer::split(const PackagerConfig& config, std::vector<Bytes>* spare) {
  SplitResult r = split_packages(data(), config, scan_mark_, cut_end_, spare);
  const std::size_t cut = std::max(r.consumed, cut_end_);
  const std::size_t drop = std::min(cut, r.resume);
  consume(drop);
  cut_end_ = cut - drop;
  scan_mark_ = r.resume - drop;
  return r;
}

namespace {

// Bytes of a chunk joined to a package begun before it in the first step;
// each further step takes twice as many.
constexpr std::size_t kJoinStep = 1024;

void add_packages(SplitResult& out, SplitResult&& r) {
  if (out.answers.empty()) out.answers = std::move(r.answers);
  else for (auto& a : r.answers) out.answers.push_back(std::move(a));
  if (out.events.empty()) out.events = std::move(r.events);
  else for (auto& e : r.events) out.events.push_back(std::move(e));
}

}  // namespace

void PackageBuffer::split_chunk(std::span<const std::uint8_t> chunk, const PackagerConfig& config,
                                SplitResult& out, std::vector<Bytes>* spare) {
  std::size_t used = 0;            // bytes of the chunk appended to the buffer
  std::size_t before = size();     // live bytes that came before the chunk
  std::size_t step = kJoinStep;
  while (before != 0) {
    if (used == chunk.size()) return;  // the whole chunk waits in the buffer
    const std::size_t take = std::min(step, chunk.size() - used);
    append(chunk.subspan(used, take));
    used += take;
    step *= 2;
    const std::size_t live = size();
    add_packages(out, split(config, spare));
    before -= std::min(before, live - size());
  }
  // Every live byte is now from the chunk: chunk[start, used). Go on over the
  // chunk itself with the same marks.
  const std::size_t start = used - size();
  const std::size_t scan = start + scan_mark_;
  const std::size_t cut_end = start + cut_end_;
  SplitResult r = split_packages(chunk, config, scan, cut_end, spare);
  const std::size_t cut = std::max(r.consumed, cut_end);
  const std::size_t drop = std::min(cut, r.resume);
  storage_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(drop), chunk.end());
  head_ = 0;
  cut_end_ = cut - drop;
  scan_mark_ = r.resume - drop;
  add_packages(out, std::move(r));
}

void PackageBuffer::consume(std::size_t count) noexcept {
  head_ += std::min(count, size());
  if (head_ == storage_.size()) {
    storage_.clear();
    head_ = 0;
  }
}

void PackageBuffer::clear() noexcept {
  storage_.clear();
  head_ = 0;
  scan_mark_ = 0;
  cut_end_ = 0;
}

}  // namespace zederid_or::workers::packager
