// What an unpickler may spend on its own bookkeeping for one pickle, in
// proportion to the bytes of the pickle itself.
//
// A few bytes of pickle can make an unpickler keep far more than they hold:
// a MARK, MEMOIZE or EMPTY_LIST per byte, or a memo index that sizes the memo
// table. A calibration file comes from any client of the server, so both
// decoders (ours, and Python's behind the calibration properties) are held to
// these bounds:
// - outstanding marks: at most kMaxMarks (the nesting depth of real data);
// - memo puts: an index at most the number of entries so far (a pickler
//   numbers them in order), and no more entries than values pushed;
// - values pushed: their estimated cost in memory (a reference, a number, an
//   object, a string and its bytes) at most kFreeCost plus kCostPerByte for
//   every byte of pickle read so far, and at most kMaxCost in all: the bytes
//   are the inflated ones, and a small gzip file inflates to a gigabyte;
// - values on the stack at once (outside the containers that hold them): at
//   most kMaxStack. A pickler keeps at most a batch of items per mark there.
// So whatever passes costs a small multiple of the data it really holds, and
// never more than about kMaxCost; a pickle that passes a bound is refused
// after at most a few hundred megabytes of it were walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "vumiacq/src/calibration/byte_source.hpp"

namespace vumiacq::calibration::pickle {

class Budget {
 public:
  static constexpr std::size_t kMaxMarks = 4096;
  static constexpr std::uint64_t kFreeCost = std::uint64_t{16} << 20;
  static constexpr std::uint64_t kCostPerByte = 32;
  static constexpr std::uint64_t kMaxCost = std::uint64_t{256} << 20;
  static constexpr std::uint64_t kMaxStack = std::uint64_t{1} << 21;
  // Estimated costs of a value kept by an unpickler.
  static constexpr std::uint64_t kReferenceCost = 8;  // None, bools, a repeated value
  static constexpr std::uint64_t kNumberCost = 32;
  static constexpr std::uint64_t kObjectCost = 64;  // containers and objects; strings add their bytes

  using Check = std::expected<void, std::string>;

  // Each call reports one step of the decoder; an error names the bound the
  // pickle passed. `bytes_read` is the count of pickle bytes read so far.
  Check value(std::uint64_t bytes_read, std::uint64_t cost);
  Check mark();
  // The number of values now on the stack, marks' included.
  Check stack(std::uint64_t depth);
  void mark_taken() noexcept {
    if (marks_ > 0) --marks_;
  }
  Check memo_put(std::uint64_t index);
  // The index MEMOIZE stores under.
  std::uint64_t memo_size() const noexcept { return memo_; }

 private:
  std::uint64_t values_ = 0;
  std::uint64_t cost_ = 0;
  std::size_t marks_ = 0;
  std::uint64_t memo_ = 0;
};

// A source that counts what is read through it.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(ByteSource& inner) : inner_(inner) {}
  bool read(std::size_t n, std::string& out) override;
  std::optional<std::uint8_t> read_byte() override;
  bool at_end() override { return inner_.at_end(); }
  std::uint64_t count() const noexcept { return count_; }

 private:
  ByteSource& inner_;
  std::uint64_t count_ = 0;
};

// Walks every opcode of one pickle in `src` (any protocol, globals and
// calls included, nothing decoded or kept) up to its STOP. An error only
// when the pickle passes a bound of Budget; a stream that cannot be read, or
// an opcode this walker does not know, ends the walk without an error and is
// left to the decoder that follows to refuse.
std::expected<void, std::string> check_budget(ByteSource& src);

}  // namespace vumiacq::calibration::pickle
