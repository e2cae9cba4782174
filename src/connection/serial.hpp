// Serial-port board link (POSIX termios).
//
// The port is opened only if the path names a character device of a tty
// driver (checked against /proc/tty/drivers before opening, so a watchdog or
// other device is never opened) and the open descriptor is a terminal:
// O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC, then isatty/tcgetattr. Anything else
// is ConnectFailed. The line is set raw (cfmakeraw: no echo, no line
// editing, no CR/LF translation), 8 data bits, no parity, 1 stop bit, no
// flow control, so board bytes pass unchanged both ways.
//
// Copies share the open port, its lock and the shared baud rate / RTS-CTS
// flag; the port closes with the last copy. Every call on the port goes
// through its DeviceGate (first come, first served); the awaitable
// operations run their device call on the device pool, off the runtime's
// threads. Baud rate (any rate the driver accepts; 0, which would hang the
// line up, is refused), RTS/CTS (XON/XOFF stays off; with it off RTS is
// deasserted where the line has modem lines) and the clearing of the input
// and output queues are the line controls it shares with the D2XX link
// (line_controls.hpp). Logging (target "zederid_or::connection"): each
// operation opens its INFO span and logs its failure as ERROR with the
// field `error`.
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/info.hpp"
#include "src/connection/line_controls.hpp"
#include "logging/src/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zederid_or::connection {

struct SerialDevice;  // the open port, behind its gate

struct SerialConnection : LineControls<SerialConnection> {
  std::shared_ptr<SerialDevice> inner;
  std::string port;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled;

  // Opens and configures `port` (raw 8N1 at `baud_rate`, flow control off).
  // ConnectFailed: not a terminal device, cannot be opened, or the baud
  // rate is refused by the line; ConfigureFailed: flow control cannot be
  // switched off (the port is closed again).
  static boost::asio::awaitable<std::expected<SerialConnection, ConnectionError>> create(
      std::string port, std::uint32_t baud_rate, vlog::Span parent = {});

  // Takes the port lock and changes nothing: a non-blocking port has no
  // per-operation time-out. Never fails.
  boost::asio::awaitable<void> set_timeout(std::chrono::nanoseconds timeout, vlog::Span parent = {}) const;

  // One non-blocking write attempt under the port lock: the count the port
  // took (maybe fewer than given), or Timeout when it cannot take any now.
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(
      std::span<const std::uint8_t> bytes) const;

  // Reader side, on the reader's own thread.
  // Waits up to `limit` for the port to be readable or hung up, without
  // holding the lock.
  enum class Readiness { Idle, Readable, HungUp };
  Readiness wait_readable(std::chrono::milliseconds limit) const;
  // One non-blocking read under the port lock: the count placed at the
  // start of `buffer`; Other when nothing is waiting, Disconnected when the
  // line is gone (EIO: unplugged, or the pty master closed).
  std::expected<std::size_t, ConnectionError> read(std::span<std::uint8_t> buffer) const;

  SerialConnectionInfo info() const;
  std::string debug_text() const;
};

extern template class LineControls<SerialConnection>;

}  // namespace zederid_or::connection
