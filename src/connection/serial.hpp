// Serial-port board link.
//
// The record is complete; opening, configuring, reading and writing a port
// are not available yet: `create` fails with ConnectFailed (logged), and the
// I/O operations fail with their error kinds, so no serial link can become
// current and nothing pretends to work.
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

struct SerialDevice;  // the open port, behind its lock

struct SerialConnection {
  std::shared_ptr<SerialDevice> inner;
  std::string port;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled;

  // Opens and configures `port` (8N1, no flow control).
  static boost::asio::awaitable<std::expected<SerialConnection, ConnectionError>> create(
      std::string port, std::uint32_t baud_rate);

  // One write attempt under the port lock; Timeout on failure.
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(
      std::span<const std::uint8_t> bytes) const;

  // One non-blocking read into `buffer` under the port lock, from the
  // reader's own thread (blocks that thread while it waits for the lock).
  std::expected<std::size_t, ConnectionError> read(std::span<std::uint8_t> buffer) const;

  SerialConnectionInfo info() const;
  std::string debug_text() const;
};

}  // namespace zederid_or::connection
