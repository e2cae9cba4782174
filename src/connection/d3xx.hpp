// FTDI D3XX (FT60x) board link, through the vendor library loaded at run
// time (ftdi_library.hpp). Board data is written to OUT pipe 0x02 and read
// from IN pipe 0x82; a new link has 5 ms time-outs on both.
//
// Copies share the open device (ftdi_device.hpp: its handle behind its
// gate, a first come, first served lock); FT_Close runs with the last
// copy. The awaitable operations run their device call on the device pool,
// off the runtime's threads. Logging (target "zederid_or::connection"):
// each operation but write and read opens its INFO span, a child of
// `parent` (the span of the caller that awaits it), and logs its failure as
// ERROR with `error`.
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/info.hpp"
#include "logging/src/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zederid_or::connection {

namespace ftdi {
struct D3xxApi;
template <class Api>
struct Device;
}  // namespace ftdi

inline constexpr std::uint8_t kD3xxOutPipe = 0x02;
inline constexpr std::uint8_t kD3xxInPipe = 0x82;

struct D3xxConnection {
  std::shared_ptr<ftdi::Device<ftdi::D3xxApi>> inner;
  std::string serial_number;

  // Opens by serial number and sets 5 ms pipe time-outs. ConnectFailed: no
  // such device, it cannot be opened, the library is absent, or the serial
  // number holds a NUL; ConfigureFailed: a time-out was refused (closed).
  static boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>> create(
      std::string serial_number, vlog::Span parent = {});

  // `create` at once; after a failure, retries after 30 ms, 60 ms, 90 ms...
  // until `limit` has passed since that failure (an attempt under way runs
  // to its end; a retry due after the limit is not made, but the wait goes
  // on until the limit). The first attempt's error when none succeeds. The
  // attempts' spans are children of this one's.
  static boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>> new_with_timeout(
      std::string serial_number, std::chrono::milliseconds limit, vlog::Span parent = {});

  // The serial number given at open and the description the device list
  // holds for this handle; Other when the list or the detail cannot be read
  // or the handle is not listed. A description that is not UTF-8 is empty.
  boost::asio::awaitable<std::expected<D3xxConnectionInfo, ConnectionError>> info(vlog::Span parent = {}) const;

  // Write time-out on the OUT pipe, then read time-out on the IN pipe, in
  // whole milliseconds; ConfigureFailed when one is refused (the IN pipe is
  // not set when the OUT pipe fails) or does not fit 32-bit milliseconds.
  // Both are the link's from then on (`read_timeout`, `write`, `read`);
  // only the reader's slices (read_slice) run the IN pipe shorter.
  boost::asio::awaitable<std::expected<void, ConnectionError>> set_timeouts(
      std::chrono::nanoseconds read, std::chrono::nanoseconds write, vlog::Span parent = {}) const;

  // One write to OUT pipe 0x02: the count transferred, or Timeout (the pipe
  // is aborted).
  boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(
      std::span<const std::uint8_t> bytes) const;

  // One read of IN pipe 0x82 under the device lock, bounded by the read
  // time-out (for which it holds the device when the board is silent); the
  // IN pipe gets that time-out back first if a slice left it shorter. A
  // failed read aborts the pipe and gives Timeout, unless it transferred
  // bytes first: those are returned, never lost. Timeout without a read when
  // the pipe's time-out cannot be set back.
  std::expected<std::size_t, ConnectionError> read(std::span<std::uint8_t> buffer) const;

  // Reader side, on the reader's own thread: one read of IN pipe 0x82 under
  // the device lock whose pipe time-out is the read time-out cut to
  // [1 ms, `longest`] (never 0, which a library may take as no limit), so
  // the device is held for one such slice whatever the client set. The IN
  // pipe keeps the slice's time-out (set only when it differs) until
  // `set_timeouts` or `read` set the client's back; `read_timeout` still
  // reports the client's. Failures as for `read`.
  std::expected<std::size_t, ConnectionError> read_slice(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds longest) const;

  // The client's read time-out last accepted (5 ms after `create`).
  std::chrono::milliseconds read_timeout() const;

  std::string debug_text() const;
};

}  // namespace zederid_or::connection
