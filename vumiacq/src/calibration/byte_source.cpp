#include "vumiacq/src/calibration/byte_source.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace vumiacq::calibration {

bool MemorySource::read(std::size_t n, std::string& out) {
  if (n > data_.size() - pos_) return false;
  out.append(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return true;
}

std::optional<std::uint8_t> MemorySource::read_byte() {
  if (pos_ == data_.size()) return std::nullopt;
  return data_[pos_++];
}

struct GzipSource::State {
  z_stream zs{};
  bool initialised = false;
  bool ended = false;   // Z_STREAM_END seen: trailer verified
  bool failed = false;  // corrupt input, truncated input or size cap
  std::span<const std::uint8_t> input;  // not yet handed to zlib
  std::size_t max_output;
  std::size_t produced = 0;
  std::array<std::uint8_t, 65536> buf{};
  std::size_t pos = 0;
  std::size_t len = 0;
};

GzipSource::GzipSource(std::span<const std::uint8_t> compressed, std::size_t max_output)
    : s_(std::make_unique<State>()) {
  s_->max_output = max_output;
  // 16 + MAX_WBITS: gzip wrapper only; zlib or raw data are refused.
  if (inflateInit2(&s_->zs, 16 + MAX_WBITS) != Z_OK) {
    s_->failed = true;
    return;
  }
  s_->initialised = true;
  s_->zs.next_in = const_cast<Bytef*>(compressed.data());
  // zlib counts input in uInt; inputs beyond 4 GiB are fed in pieces below.
  s_->zs.avail_in = 0;
  s_->input = compressed;
}

GzipSource::~GzipSource() {
  if (s_ && s_->initialised) inflateEnd(&s_->zs);
}

bool GzipSource::fill() {
  State& s = *s_;
  if (s.failed || s.ended) return false;
  s.pos = 0;
  s.len = 0;
  while (s.len == 0) {
    if (s.zs.avail_in == 0) {
      if (s.input.empty()) {
        s.failed = true;  // truncated stream
        return false;
      }
      const std::size_t piece =
          std::min<std::size_t>(s.input.size(), std::numeric_limits<uInt>::max());
      s.zs.next_in = const_cast<Bytef*>(s.input.data());
      s.zs.avail_in = static_cast<uInt>(piece);
      s.input = s.input.subspan(piece);
    }
    s.zs.next_out = s.buf.data();
    s.zs.avail_out = static_cast<uInt>(s.buf.size());
    const int rc = inflate(&s.zs, Z_NO_FLUSH);
    s.len = s.buf.size() - s.zs.avail_out;
    s.produced += s.len;
    if (s.produced > s.max_output) {
      s.failed = true;
      s.len = 0;
      return false;
    }
    if (rc == Z_STREAM_END) {
      s.ended = true;
      break;
    }
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && s.zs.avail_in == 0)) {
      s.failed = true;
      s.len = 0;
      return false;
    }
  }
  return s.len > 0;
}

bool GzipSource::read(std::size_t n, std::string& out) {
  State& s = *s_;
  while (n > 0) {
    if (s.pos == s.len && !fill()) return false;
    const std::size_t take = std::min(n, s.len - s.pos);
    out.append(reinterpret_cast<const char*>(s.buf.data() + s.pos), take);
    s.pos += take;
    n -= take;
  }
  return true;
}

std::optional<std::uint8_t> GzipSource::read_byte() {
  State& s = *s_;
  if (s.pos == s.len && !fill()) return std::nullopt;
  return s.buf[s.pos++];
}

bool GzipSource::at_end() {
  State& s = *s_;
  if (s.pos != s.len) return false;
  // Run the stream to its end: there must be no further output, and the
  // trailer must check out.
  while (!s.ended) {
    if (fill()) return false;
    if (s.failed) return false;
  }
  // The file is one gzip stream: nothing may follow its trailer.
  return s.pos == s.len && !s.failed && s.zs.avail_in == 0 && s.input.empty();
}

}  // namespace vumiacq::calibration
