// FTDI D2XX board link.
//
// The record is complete; the device library is not wired in yet: `create`
// fails with ConnectFailed (logged), the I/O operations fail with their
// error kinds, so no D2XX link can become current.
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/info.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zederid_or::connection {

struct D2xxDevice;  // the open device handle, behind its lock

struct D2xxConnection {
  std::shared_ptr<D2xxDevice> inner;
  std::string serial_number;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled;

  static boost::asio::awaitable<std::expected<D2xxConnection, ConnectionError>> create(
      std::string serial_number, std::uint32_t baud_rate);

  // One device write bounded by the write time-out; Timeout on failure.
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(
      std::span<const std::uint8_t> bytes) const;

  // One read bounded by the read time-out, from the reader's own thread;
  // 0 when nothing came.
  std::expected<std::size_t, ConnectionError> read(std::span<std::uint8_t> buffer) const;

  boost::asio::awaitable<std::expected<D2xxConnectionInfo, ConnectionError>> info() const;
  std::string debug_text() const;
};

}  // namespace zederid_or::connection
