// The bodies a route deals in: what it does with a request body
// (BodyPolicy, given at registration) and an answer's body sent from a file
// (FileBody). The HTTP engine holds them to it (engine/body_policy.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "vumiacq/src/acquisition/file_identity.hpp"

namespace zederid_or::web_api {

// Largest request body kept by default (JSON and raw bodies).
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

class BodyPolicy {
 public:
  // The default: a body up to kDefaultBodyLimit is kept; a longer one is
  // dropped and the handler still runs with `Request::body_too_large` set,
  // so only a body reader refuses it (read_json answers 413) and a route
  // that reads no body is not refused for its size.
  static constexpr BodyPolicy lenient() noexcept { return {Kind::Lenient, kDefaultBodyLimit}; }
  // The route reads no body: any body is received and dropped, whatever its
  // size.
  static constexpr BodyPolicy discarded() noexcept {
    return {Kind::Discarded, std::numeric_limits<std::size_t>::max()};
  }
  // A body longer than `limit` bytes is refused with 413 before the handler
  // runs.
  static constexpr BodyPolicy limited(std::size_t limit) noexcept { return {Kind::Limited, limit}; }

  bool is_lenient() const noexcept { return kind_ == Kind::Lenient; }
  bool is_discarded() const noexcept { return kind_ == Kind::Discarded; }
  bool is_limited() const noexcept { return kind_ == Kind::Limited; }
  // The most bytes of body kept for the handler.
  std::size_t limit() const noexcept { return limit_; }
  // The kept body counts against the large-body budget.
  bool is_large() const noexcept { return kind_ == Kind::Limited && limit_ > kDefaultBodyLimit; }

 private:
  enum class Kind { Lenient, Discarded, Limited };
  constexpr BodyPolicy(Kind kind, std::size_t limit) noexcept : kind_(kind), limit_(limit) {}

  Kind kind_;
  std::size_t limit_;
};

class FileBodyReader;  // engine/body_policy.hpp

// An answer's body sent from an open file: `length` bytes from `offset`.
// Copies share the descriptor, closed with the last one. The bytes must not
// change while they are sent (the store's event and calibration files do
// not: events are only appended, a calibration file is replaced by a
// rename); a file that ends early cuts the answer off.
class FileBody {
 public:
  // Takes `fd`.
  FileBody(int fd, std::uint64_t offset, std::uint64_t length);

  std::uint64_t size() const noexcept { return length_; }

  // While the answer waits to be sent, its descriptor may be let go: the
  // file's name and identity (file_identity.hpp: device, inode, and birth
  // time or generation number) are kept to find that same file again.
  // False, the descriptor kept, when the file cannot be told apart for sure
  // (no identity, no name left, other copies).
  bool park();
  // Opens a parked file again by its name, following no link in any of its
  // folders: false when the name no longer leads so to the same file
  // (renamed over, removed, moved, a folder swapped for a link), whose
  // bytes are then never sent. Does nothing for a file not parked.
  bool unpark();
  bool parked() const noexcept { return parked_.has_value(); }

 private:
  friend class FileBodyReader;
  struct Identity {
    std::string path;
    vumiacq::acquisition::FileIdentity file;
  };
  std::shared_ptr<const int> fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
  std::optional<Identity> parked_;
};

}  // namespace zederid_or::web_api
