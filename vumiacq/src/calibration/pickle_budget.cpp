#include "vumiacq/src/calibration/pickle_budget.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vumiacq::calibration::pickle {

Budget::Check Budget::value(std::uint64_t bytes_read, std::uint64_t cost) {
  ++values_;
  cost_ += cost;
  if (cost_ > kFreeCost + bytes_read * kCostPerByte) {
    return std::unexpected(fmt::format("pickle holds too many values for its size ({} values in {} bytes)",
                                       values_, bytes_read));
  }
  if (cost_ > kMaxCost) {
    return std::unexpected(fmt::format("pickle holds more than {} MiB of values ({} values)",
                                       kMaxCost >> 20, values_));
  }
  return {};
}

Budget::Check Budget::stack(std::uint64_t depth) {
  if (depth > kMaxStack) return std::unexpected(fmt::format("pickle stacks more than {} values", kMaxStack));
  return {};
}

Budget::Check Budget::mark() {
  if (++marks_ > kMaxMarks) return std::unexpected(fmt::format("pickle nests more than {} marks", kMaxMarks));
  return {};
}

Budget::Check Budget::memo_put(std::uint64_t index) {
  if (index > memo_) return std::unexpected(fmt::format("pickle memo index {} is out of order", index));
  if (index == memo_) {
    if (memo_ >= values_) return std::unexpected(std::string("pickle memo has more entries than values"));
    ++memo_;
  }
  return {};
}

bool CountingSource::read(std::size_t n, std::string& out) {
  const std::size_t before = out.size();
  const bool ok = inner_.read(n, out);
  count_ += out.size() >= before ? out.size() - before : 0;
  return ok;
}

std::optional<std::uint8_t> CountingSource::read_byte() {
  auto b = inner_.read_byte();
  if (b) ++count_;
  return b;
}

namespace {

// How an opcode's argument is laid out in the stream.
enum class Arg : std::uint8_t { None, Fixed, Line, TwoLines, Len1, Len4, Len8 };

struct Op {
  Arg arg = Arg::None;
  std::uint8_t size = 0;  // Fixed: bytes
  std::uint64_t cost = 0;  // of the value it leaves on the stack; 0: none
  bool marks = false;     // MARK
  bool takes_mark = false;
  bool puts = false;      // memo put with an explicit index
  std::uint8_t pops = 0;  // values taken off the stack before it pushes
};

// Every opcode of pickle protocols 0 to 5.
std::optional<Op> describe(std::uint8_t op) {
  switch (op) {
    case '(': return Op{.marks = true};
    case '.': case 'Q': case 0x98:
      return Op{};
    case '0': case 'a': case 'b': return Op{.pops = 1};  // POP takes a mark on an empty stack
    case 's': return Op{.pops = 2};
    case '1': return Op{.takes_mark = true};
    case '2': case 'N': case 0x88: case 0x89:
      return Op{.cost = Budget::kReferenceCost};
    case ']': case ')': case '}': case 0x8f:
      return Op{.cost = Budget::kObjectCost};
    case 0x85: case 0x97: return Op{.cost = Budget::kObjectCost, .pops = 1};
    case 'R': case 0x81: case 0x93: case 0x86:
      return Op{.cost = Budget::kObjectCost, .pops = 2};
    case 0x92: case 0x87: return Op{.cost = Budget::kObjectCost, .pops = 3};
    case 'l': case 't': case 'd': case 0x91: case 'o':
      return Op{.cost = Budget::kObjectCost, .takes_mark = true};
    case 'e': case 'u': case 0x90: return Op{.takes_mark = true};
    case 'F': case 'I': case 'L':
      return Op{.arg = Arg::Line, .cost = Budget::kNumberCost};
    case 'S': case 'V': case 'P':
      return Op{.arg = Arg::Line, .cost = Budget::kObjectCost};
    case 'g': return Op{.arg = Arg::Line, .cost = Budget::kReferenceCost};
    case 'c': return Op{.arg = Arg::TwoLines, .cost = Budget::kObjectCost};
    case 'i': return Op{.arg = Arg::TwoLines, .cost = Budget::kObjectCost, .takes_mark = true};
    case 'J': return Op{.arg = Arg::Fixed, .size = 4, .cost = Budget::kNumberCost};
    case 'K': return Op{.arg = Arg::Fixed, .size = 1, .cost = Budget::kReferenceCost};
    case 'M': return Op{.arg = Arg::Fixed, .size = 2, .cost = Budget::kNumberCost};
    case 'G': return Op{.arg = Arg::Fixed, .size = 8, .cost = Budget::kNumberCost};
    case 'h': return Op{.arg = Arg::Fixed, .size = 1, .cost = Budget::kReferenceCost};
    case 'j': return Op{.arg = Arg::Fixed, .size = 4, .cost = Budget::kReferenceCost};
    case 0x82: return Op{.arg = Arg::Fixed, .size = 1, .cost = Budget::kObjectCost};
    case 0x83: return Op{.arg = Arg::Fixed, .size = 2, .cost = Budget::kObjectCost};
    case 0x84: return Op{.arg = Arg::Fixed, .size = 4, .cost = Budget::kObjectCost};
    case 0x80: return Op{.arg = Arg::Fixed, .size = 1};
    case 0x95: return Op{.arg = Arg::Fixed, .size = 8};
    case 'p': return Op{.arg = Arg::Line, .puts = true};
    case 'q': return Op{.arg = Arg::Fixed, .size = 1, .puts = true};
    case 'r': return Op{.arg = Arg::Fixed, .size = 4, .puts = true};
    case 0x94: return Op{};  // MEMOIZE: handled by the walker
    case 0x8a: return Op{.arg = Arg::Len1, .cost = Budget::kNumberCost};
    case 0x8b: return Op{.arg = Arg::Len4, .cost = Budget::kNumberCost};
    case 'U': case 'C': case 0x8c: return Op{.arg = Arg::Len1, .cost = Budget::kObjectCost};
    case 'T': case 'X': case 'B': return Op{.arg = Arg::Len4, .cost = Budget::kObjectCost};
    case 0x8d: case 0x8e: case 0x96: return Op{.arg = Arg::Len8, .cost = Budget::kObjectCost};
    default: return std::nullopt;
  }
}

class Walker {
 public:
  explicit Walker(ByteSource& src) : src_(src) {}

  // nullopt: the walk ended without passing a bound.
  std::optional<std::string> run() {
    for (;;) {
      const auto op = src_.read_byte();
      if (!op || *op == '.') return std::nullopt;
      const auto d = describe(*op);
      if (!d) return std::nullopt;
      std::uint64_t index = 0;
      bool have_index = false;
      std::uint64_t cost = d->cost;
      switch (d->arg) {
        case Arg::None: break;
        case Arg::Fixed: {
          auto v = little_endian(d->size);
          if (!v) return std::nullopt;
          index = *v;
          have_index = true;
          break;
        }
        case Arg::Line: {
          auto line = read_line();
          if (!line) return std::nullopt;
          if (d->puts) {
            auto v = parse_index(*line);
            if (!v) return std::nullopt;  // the decoder refuses it
            index = *v;
            have_index = true;
          }
          break;
        }
        case Arg::TwoLines:
          if (!read_line() || !read_line()) return std::nullopt;
          break;
        case Arg::Len1:
        case Arg::Len4:
        case Arg::Len8: {
          auto n = little_endian(d->arg == Arg::Len1 ? 1 : d->arg == Arg::Len4 ? 4 : 8);
          if (!n || !skip(*n)) return std::nullopt;
          cost += *n;
          break;
        }
      }
      if (d->takes_mark) {
        budget_.mark_taken();
        if (!mark_depths_.empty()) {
          depth_ = mark_depths_.back();
          mark_depths_.pop_back();
        }
      } else if (*op == '0' && depth_ == floor()) {
        budget_.mark_taken();
        if (!mark_depths_.empty()) mark_depths_.pop_back();
      } else {
        depth_ -= std::min<std::uint64_t>(d->pops, depth_ - floor());
      }
      if (d->marks) {
        if (auto r = budget_.mark(); !r) return r.error();
        mark_depths_.push_back(depth_);
      }
      if (cost > 0) {
        if (auto r = budget_.stack(++depth_); !r) return r.error();
      }
      if (cost > 0) {
        if (auto r = budget_.value(src_.count(), cost); !r) return r.error();
      }
      if (*op == 0x94) {
        if (auto r = budget_.memo_put(budget_.memo_size()); !r) return r.error();
      } else if (d->puts && have_index) {
        if (auto r = budget_.memo_put(index); !r) return r.error();
      }
    }
  }

 private:
  std::optional<std::uint64_t> little_endian(int n) {
    scratch_.clear();
    if (!src_.read(static_cast<std::size_t>(n), scratch_)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(scratch_[i]);
    return v;
  }

  bool skip(std::uint64_t n) {
    constexpr std::uint64_t kPiece = 1 << 16;
    while (n > 0) {
      const std::uint64_t take = std::min(n, kPiece);
      scratch_.clear();
      if (!src_.read(static_cast<std::size_t>(take), scratch_)) return false;
      n -= take;
    }
    return true;
  }

  // A text argument; lines longer than any real one end the walk.
  std::optional<std::string> read_line() {
    constexpr std::size_t kLongestLine = 1 << 20;
    std::string line;
    for (;;) {
      const auto b = src_.read_byte();
      if (!b) return std::nullopt;
      if (*b == '\n') return line;
      if (line.size() == kLongestLine) return std::nullopt;
      line += static_cast<char>(*b);
    }
  }

  static std::optional<std::uint64_t> parse_index(const std::string& line) {
    if (line.empty() || line.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : line) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }

  // Values below the innermost mark: what a pop cannot take.
  std::uint64_t floor() const noexcept { return mark_depths_.empty() ? 0 : mark_depths_.back(); }

  CountingSource src_;
  Budget budget_;
  std::string scratch_;
  std::uint64_t depth_ = 0;
  std::vector<std::uint64_t> mark_depths_;  // at most Budget::kMaxMarks
};

}  // namespace

std::expected<void, std::string> check_budget(ByteSource& src) {
  if (auto refused = Walker(src).run()) return std::unexpected(std::move(*refused));
  return {};
}

}  // namespace vumiacq::calibration::pickle
