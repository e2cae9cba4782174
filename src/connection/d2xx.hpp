// FTDI D2XX board link, through the vendor library loaded at run time
// (ftdi_library.hpp).
//
// Copies share the open device (ftdi_device.hpp: its handle behind its gate,
// a first come, first served lock) and the shared baud rate / RTS-CTS flag;
// the handle is closed (FT_Close) with the last copy. The awaitable
// operations run their device call on the device pool, off the runtime's
// threads, since a call may block for the device's client-set write
// time-out. Baud rate (FT_SetBaudRate), RTS/CTS (FT_SetFlowControl) and
// the buffer purges (FT_Purge, receive then transmit) are the line controls
// it shares with the serial link (line_controls.hpp). Logging (target
// "zederid_or::connection"): each operation opens its INFO span, a child of
// `parent` (the span of the caller that awaits it), and logs its failure as
// ERROR with the field `error`.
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
#include <optional>
#include <span>
#include <string>

namespace zederid_or::connection {

namespace ftdi {
struct D2xxApi;
template <class Api>
struct Device;
}  // namespace ftdi

struct D2xxConnection : LineControls<D2xxConnection> {
  std::shared_ptr<ftdi::Device<ftdi::D2xxApi>> inner;
  std::string serial_number;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled;

  // Opens the device by serial number and sets 8N1, `baud_rate`, 5 ms read
  // and write time-outs and no flow control. ConnectFailed: no such device,
  // it cannot be opened, the library is absent, or the serial number holds
  // a NUL; ConfigureFailed: a setting was refused (the device is closed).
  static boost::asio::awaitable<std::expected<D2xxConnection, ConnectionError>> create(
      std::string serial_number, std::uint32_t baud_rate, vlog::Span parent = {});

  // Serial number, COM port (absent when it has none or the query fails),
  // baud rate and flow-control flag. Never fails.
  boost::asio::awaitable<std::expected<D2xxConnectionInfo, ConnectionError>> info(vlog::Span parent = {}) const;

  // The device's COM port number, nullopt when it has none; Other when the
  // query fails.
  boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, ConnectionError>> com_port(
      vlog::Span parent = {}) const;

  // The description the open device reports (FT_GetDeviceInfo), bounded by
  // its buffer; Other when the query fails.
  boost::asio::awaitable<std::expected<std::string, ConnectionError>> description() const;

  // Whole milliseconds (remainder dropped). A time-out that is negative or
  // does not fit the device's 32-bit milliseconds is refused with
  // ConfigureFailed, never truncated. The device keeps them as given; the
  // reader never waits on the read time-out under the device lock (see
  // read_queued).
  boost::asio::awaitable<std::expected<void, ConnectionError>> set_timeouts(
      std::chrono::nanoseconds read, std::chrono::nanoseconds write, vlog::Span parent = {}) const;

  // One FT_Write bounded by the write time-out: the count the device took
  // (maybe fewer than given), or Timeout.
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(
      std::span<const std::uint8_t> bytes) const;

  // One FT_Read under the device lock, bounded by the read time-out; 0 when
  // nothing came, Other when the call fails. Holds the device for as long
  // as the read time-out when the board is silent.
  std::expected<std::size_t, ConnectionError> read(std::span<std::uint8_t> buffer) const;

  // Reader side, on the reader's own thread: takes what the device reports
  // received (FT_GetQueueStatus), at most the buffer, and never waits for
  // more, so the device lock is held only for those two calls whatever the
  // read time-out; 0 when nothing is queued, Other when a call fails.
  // Falls back to `read` when the library lacks the queue query.
  std::expected<std::size_t, ConnectionError> read_queued(std::span<std::uint8_t> buffer) const;

  // The read time-out last accepted by the device (5 ms after `create`).
  std::chrono::milliseconds read_timeout() const;

  std::string debug_text() const;
};

extern template class LineControls<D2xxConnection>;

}  // namespace zederid_or::connection
