#include "src/workers/packager/split.hpp"

#include <algorithm>
#include <cstring>

namespace zederid_or::workers::packager {

namespace {

inline bool equal_at(const std::uint8_t* data, std::size_t pos, const Bytes& word) {
  return word.empty() || std::memcmp(data + pos, word.data(), word.size()) == 0;
}
}  // namespace

namespace {

// One owned copy of [start, end) of `d`, in a buffer of `spare` first.
Bytes copy_range(const std::uint8_t* d, std::size_t start, std::size_t end, std::vector<Bytes>* spare) {
  if (spare && !spare->empty()) {
    Bytes b = std::move(spare->back());
    spare->pop_back();
    b.assign(d + start, d + end);
    return b;
  }
  return Bytes(d + start, d + end);
}

// split_packages, adding the packages to `out` and setting its marks.
void split_into(std::span<const std::uint8_t> buffer, const PackagerConfig& config, std::size_t scan_mark,
                std::size_t cut_end, SplitResult& out, std::vector<Bytes>* spare) {
  const std::uint8_t* const d = buffer.data();
  const std::size_t n = buffer.size();
  const Bytes& ev = config.event_stop_word;
  const Bytes& an = config.answer_stop_word;
  const std::size_t len_e = ev.size();
  const std::size_t len_a = an.size();

  std::size_t last = std::min(cut_end, n);
  std::size_t pos = std::min(scan_mark, n);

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
        out.events.push_back(copy_range(d, last, pos + len_e, spare));
        last = pos + len_e;
      }
    } else {
      // Within 16 bytes of the last cut only the answer stop word can cut.
      if (pos + len_a > n) break;  // not decided yet
      if (equal_at(d, pos, an) && (pos >= last || pos + len_a > last)) {
        out.answers.push_back(copy_range(d, last, pos + len_a, nullptr));
        last = pos + len_a;
      }
    }
    ++pos;
  }
  out.consumed = last;
  out.resume = pos;
}

}  // namespace

SplitResult split_packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                           std::size_t scan_mark, std::size_t cut_end, std::vector<Bytes>* spare) {
  SplitResult result;
  split_into(buffer, config, scan_mark, cut_end, result, spare);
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
  SplitResult r;
  split_more(config, r, spare);
  return r;
}

void PackageBuffer::split_more(const PackagerConfig& config, SplitResult& out, std::vector<Bytes>* spare) {
  split_into(data(), config, scan_mark_, cut_end_, out, spare);
  const std::size_t cut = std::max(out.consumed, cut_end_);
  const std::size_t drop = std::min(cut, out.resume);
  consume(drop);
  cut_end_ = cut - drop;
  scan_mark_ = out.resume - drop;
}

namespace {

// How many bytes of `chunk` from `from` on to join to a package begun
// before it: up to the end of the next place where a stop word lies whole
// in the chunk, and at least what a stop word begun before the chunk needs.
// Every cut ends with a stop word, so none can end in between.
// End of the first place in d[from, limit) where `word` lies whole, or
// `limit` when there is none.
std::size_t end_of_first(const std::uint8_t* d, std::size_t from, std::size_t limit, const Bytes& word) {
  const std::size_t len = word.size();
  while (from + len <= limit) {
    const void* hit = std::memchr(d + from, word[0], limit - len + 1 - from);
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    if (std::memcmp(d + at, word.data(), len) == 0) return at + len;
    from = at + 1;
  }
  return limit;
}

std::size_t join_step(std::span<const std::uint8_t> chunk, std::size_t from, const PackagerConfig& config) {
  const std::size_t rest = chunk.size() - from;
  const Bytes& ev = config.event_stop_word;
  const Bytes& an = config.answer_stop_word;
  if (ev.empty() || an.empty()) return rest;  // cuts anywhere: join the chunk whole
  // The second search need not look past the first one's find.
  std::size_t end = end_of_first(chunk.data(), from, chunk.size(), ev);
  end = end_of_first(chunk.data(), from, end, an);
  return std::min(rest, std::max(end - from, std::max(ev.size(), an.size())));
}

}  // namespace

void PackageBuffer::split_chunk(std::span<const std::uint8_t> chunk, const PackagerConfig& config,
                                SplitResult& out, std::vector<Bytes>* spare) {
  std::size_t used = 0;            // bytes of the chunk appended to the buffer
  std::size_t before = size();     // live bytes that came before the chunk
  while (before != 0) {
    if (used == chunk.size()) return;  // the whole chunk waits in the buffer
    const std::size_t take = join_step(chunk, used, config);
    append(chunk.subspan(used, take));
    used += take;
    const std::size_t live = size();
    split_more(config, out, spare);
    before -= std::min(before, live - size());
  }
  // Every live byte is now from the chunk: chunk[start, used). Go on over the
  // chunk itself with the same marks.
  const std::size_t start = used - size();
  const std::size_t scan = start + scan_mark_;
  const std::size_t cut_end = start + cut_end_;
  split_into(chunk, config, scan, cut_end, out, spare);
  const std::size_t cut = std::max(out.consumed, cut_end);
  const std::size_t drop = std::min(cut, out.resume);
  storage_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(drop), chunk.end());
  head_ = 0;
  cut_end_ = cut - drop;
  scan_mark_ = out.resume - drop;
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
