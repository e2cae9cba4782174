// Pull readers of a byte stream for the pickle decoder: a plain memory span
// and a gzip (RFC 1952) stream inflated on demand with a hard cap on the
// inflated size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vumiacq::calibration {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Appends exactly `n` bytes to `out`. False when the stream ends first or
  // fails (a corrupt stream, the size cap); `out` is then unspecified.
  virtual bool read(std::size_t n, std::string& out) = 0;
  // The next byte; empty at the end of the stream or on failure.
  virtual std::optional<std::uint8_t> read_byte() = 0;
  // True when every byte has been consumed and the stream ended cleanly
  // (for gzip: the trailer checked). False when bytes are left or on failure.
  virtual bool at_end() = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  bool read(std::size_t n, std::string& out) override;
  std::optional<std::uint8_t> read_byte() override;
  bool at_end() override { return pos_ == data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Inflates `compressed` (which must outlive the source), which must be
// exactly one gzip member: at_end() is false when bytes follow it. Inflating more than `max_output` bytes is a failure, so a small
// file cannot make the reader allocate without bound.
class GzipSource final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultMaxOutput = std::size_t{1} << 30;  // 1 GiB

  explicit GzipSource(std::span<const std::uint8_t> compressed,
                      std::size_t max_output = kDefaultMaxOutput);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  bool read(std::size_t n, std::string& out) override;
  std::optional<std::uint8_t> read_byte() override;
  bool at_end() override;

 private:
  // Inflates more output into the buffer; false when nothing more comes.
  bool fill();

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vumiacq::calibration
