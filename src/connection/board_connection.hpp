// The live link to a board: one value for the four kinds of link.
//
// Copying a BoardConnection never opens anything: copies share the socket or
// device (and the shared baud rate / RTS-CTS flag), so every copy drives the
// same link; it closes when the last copy is released.
//
// Copies also share whether the link has been dropped: the connection worker
// drops it when it lets it go, and work that holds a copy for a while (a
// board read) takes it as a `Use`, which ends when it sees the drop, so that
// the socket or device is free again at once. Dropping closes nothing by
// itself.
#pragma once

#include "src/connection/d2xx.hpp"
#include "src/connection/d3xx.hpp"
#include "src/connection/error.hpp"
#include "src/connection/info.hpp"
#include "src/connection/serial.hpp"
#include "logging/src/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>

namespace zederid_or::connection {

class UdpLink;  // src/connection/udp.hpp

class BoardConnection {
  struct Life;  // shared by every copy

 public:
  struct Udp {
    std::shared_ptr<UdpLink> socket;
  };
  struct Serial {
    SerialConnection connection;
  };
  struct D2xx {
    D2xxConnection connection;
  };
  struct D3xx {
    D3xxConnection connection;
  };
  using Variant = std::variant<Udp, Serial, D2xx, D3xx>;

  BoardConnection(Variant v) : value(std::move(v)), life_(std::make_shared<Life>()) {}  // NOLINT: implicit on purpose

  // Sends the bytes to the board as given (no framing): one datagram for
  // UDP, one device write under the device lock otherwise. The count
  // written, or a ConnectionError (device writes report Timeout).
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(
      std::span<const std::uint8_t> bytes) const;

  // Writes all of `bytes`: a write that moves fewer bytes than asked is
  // continued with the rest; a failed (or empty) write ends it with its
  // error. Returns the count, always bytes.size() on success.
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write_all(
      std::span<const std::uint8_t> bytes) const;

  // The description of this link; the device's `info` span is a child of
  // `parent`.
  boost::asio::awaitable<std::expected<ConnectionInfo, ConnectionError>> info(vlog::Span parent = {}) const;

  bool is_udp() const noexcept { return std::holds_alternative<Udp>(value); }

  // "Udp(...)", "Serial(...)", "D2xx(...)", "D3xx(...)".
  std::string debug_text() const;

  // Marks the link dropped, for every copy; wakes those that watch
  // `dropped` (on this thread). Later calls do nothing.
  void drop() const { life_->dropped.request_stop(); }
  // Stop is requested once the link has been dropped.
  std::stop_token dropped() const noexcept { return life_->dropped.get_token(); }

  // A copy held by work that ends when the link is dropped (below).
  class Use;

  // Uses of this link (of any copy) still alive.
  std::size_t uses() const;
  // Calls `then` once no use is left: at once, on this thread, when none
  // is; else on the thread that ends the last one. Replaces an earlier
  // `then` not yet called.
  void when_unused(std::function<void()> then) const;

  Variant value;

 private:
  struct Life {
    std::stop_source dropped;
    std::mutex mutex;
    std::size_t uses = 0;
    std::function<void()> when_unused;
  };
  std::shared_ptr<Life> life_;
};

// A copy held by work that ends when the link is dropped, counted while it
// lives. Its end lets go of the copy first, then of the count.
class BoardConnection::Use {
 public:
  explicit Use(BoardConnection link);
  Use(Use&& other) noexcept = default;
  Use& operator=(Use&&) = delete;
  ~Use();

  const BoardConnection& link() const noexcept { return *link_; }

 private:
  std::optional<BoardConnection> link_;
  std::shared_ptr<Life> life_;  // empty once moved from
};

}  // namespace zederid_or::connection
