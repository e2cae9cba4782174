// FTDI D3XX (FT60x) board link.
//
// The record is complete; the device library is not wired in yet:
// `new_with_timeout` fails with ConnectFailed (logged), the I/O operations
// fail with their error kinds, so no D3XX link can become current.
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/info.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zederid_or::connection {

struct D3xxDevice;  // the open device handle, behind its lock

struct D3xxConnection {
  std::shared_ptr<D3xxDevice> inner;
  std::string serial_number;

  // Opens the device by serial number, retrying within `limit`.
  static boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>> new_with_timeout(
      std::string serial_number, std::chrono::milliseconds limit);

  // One write to OUT pipe 0x02; Timeout on failure.
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(
      std::span<const std::uint8_t> bytes) const;

  // One read of IN pipe 0x82 from the reader's own thread; every failure,
  // the time-out included, is Timeout.
  std::expected<std::size_t, ConnectionError> read(std::span<std::uint8_t> buffer) const;

  boost::asio::awaitable<std::expected<D3xxConnectionInfo, ConnectionError>> info() const;
  std::string debug_text() const;
};

}  // namespace zederid_or::connection
