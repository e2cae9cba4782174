// The live link to a board: one value for the four kinds of link.
//
// Copying a BoardConnection never opens anything: copies share the socket or
// device (and the shared baud rate / RTS-CTS flag), so every copy drives the
// same link; it closes when the last copy is released.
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
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace zederid_or::connection {

class UdpLink;  // src/connection/udp.hpp

class BoardConnection {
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

  BoardConnection(Variant v) : value(std::move(v)) {}  // NOLINT: implicit on purpose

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

  Variant value;
};

}  // namespace zederid_or::connection
