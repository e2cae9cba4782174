/*
 * Carries out the D3XX link on `ftdi::Device<D3xxApi>`, reading through a fixed IN pipe and
 * writing through a fixed OUT pipe. The device caches the IN pipe's time-out in `in_pipe_ms`, so
 * repeated reads at the same value skip FT_SetPipeTimeout. Each helper clears that cache before
 * changing the pipe, so a failed set leaves it unknown and the next read sets it again.
 * `set_timeouts` and `write` hand `apply_timeouts` and `write_out_pipe` to shared ftdi helpers.
 * `read` and `read_slice` take the gate's lock on the caller's thread. `new_with_timeout` retries
 * `create` at growing intervals until a deadline.
 */
#include "src/connection/d3xx.hpp"

#include "logging/src/log.hpp"
#include "src/connection/ftdi_device.hpp"
#include "src/connection/link_log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zederid_or::connection {

using D3xxDevice = ftdi::Device<ftdi::D3xxApi>;

namespace {

// The interval before retry n is n times this step: 30, 60, 90 ms, and so on.
constexpr auto kRetryStep = std::chrono::milliseconds(30);

using Result = std::expected<void, ConnectionError>;
using ReadResult = std::expected<std::size_t, ConnectionError>;

// Gives the IN pipe time-out `ms` unless it has it already. Under the lock.
bool set_in_pipe(D3xxDevice& d, std::uint32_t ms) {
  if (d.in_pipe_ms == ms) return true;
  const auto& api = d.api();
  // The cache is cleared before the call, so a refused or failed set does not leave it claiming
  // the old value.
  d.in_pipe_ms.reset();
  if (!api.FT_SetPipeTimeout || api.FT_SetPipeTimeout(d.handle, kD3xxInPipe, ms) != ftdi::kOk) return false;
  d.in_pipe_ms = ms;
  return true;
}

// One read of the IN pipe at the time-out it has. Under the lock.
ReadResult read_in_pipe(D3xxDevice& d, std::span<std::uint8_t> buffer) {
  const auto& api = d.api();
  // An absent read entry point is reported as Timeout, the same error as a failed read.
  if (!api.FT_ReadPipe) return std::unexpected(ConnectionError::Timeout);
  const auto length = ftdi::transfer_length(buffer.size());
  std::uint32_t got = 0;
  if (api.FT_ReadPipe(d.handle, kD3xxInPipe, buffer.data(), length, &got, nullptr) != ftdi::kOk) {
    // After a failed read the pipe is aborted. Any bytes that had already arrived are still
    // returned.
    if (api.FT_AbortPipe) (void)api.FT_AbortPipe(d.handle, kD3xxInPipe);
    // Bytes moved before the failure are board data like any other.
    if (got > 0) return std::min<std::size_t>(got, length);
    return std::unexpected(ConnectionError::Timeout);
  }
  return std::min<std::size_t>(got, length);
}

// The client's time-outs: OUT pipe first, and the IN pipe only if that
// took. Under the lock.
bool apply_timeouts(D3xxDevice& d, std::uint32_t read_ms, std::uint32_t write_ms) {
  const auto& api = d.api();
  // The OUT pipe is set first. If it is refused, the IN pipe and its cache are left as they were.
  if (!api.FT_SetPipeTimeout || api.FT_SetPipeTimeout(d.handle, kD3xxOutPipe, write_ms) != ftdi::kOk) return false;
  // Set even when a slice left it at `read_ms`: the device holds the
  // client's value once this returns.
  d.in_pipe_ms.reset();
  return set_in_pipe(d, read_ms);
}

// A failed write aborts the OUT pipe. Under the lock.
bool write_out_pipe(D3xxDevice& d, std::uint8_t* data, std::uint32_t length, std::uint32_t* sent) {
  const auto& api = d.api();
  if (!api.FT_WritePipeEx) return false;
  if (api.FT_WritePipeEx(d.handle, kD3xxOutPipe, data, length, sent, nullptr) == ftdi::kOk) return true;
  // After a failed write the OUT pipe is aborted, and the write reports false.
  if (api.FT_AbortPipe) (void)api.FT_AbortPipe(d.handle, kD3xxOutPipe);
  return false;
}

std::expected<ftdi::Handle, ConnectionError> open_device(const std::string& serial) {
  // Only the open is done here, and any failure to open is ConnectFailed; the time-outs are set by
  // `create`.
  if (ftdi::Handle h = ftdi::open_by_serial_number(ftdi::d3xx().FT_Create, serial)) return h;
  return std::unexpected(ConnectionError::ConnectFailed);
}

}  // namespace

boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>> D3xxConnection::create(
    std::string serial, vlog::Span parent) {
  vlog::Span span(parent, kLinkTarget, "new", {{"serial", serial}});
  vlog::emit(vlog::Level::Info, kLinkTarget, span, "Attempting to connect D3XX device");
  auto dev = co_await ftdi::open_device<ftdi::D3xxApi>(serial, open_device, span);
  if (!dev) co_return std::unexpected(dev.error());
  D3xxConnection c{std::move(*dev), serial};
  if (auto t = co_await c.set_timeouts(ftdi::kDefaultTimeout, ftdi::kDefaultTimeout, span); !t)
    co_return failed(span, t.error());
  co_return c;
}

boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>> D3xxConnection::new_with_timeout(
    std::string serial, std::chrono::milliseconds limit, vlog::Span parent) {
  vlog::Span span(parent, kLinkTarget, "new_with_timeout",
                  {{"serial", serial}, {"timeout", fmt::format("{}ms", limit.count())}});
  // The first attempt runs at once. Its error is the one returned if every retry also fails, and
  // the errors of the retries are dropped.
  auto first = co_await create(serial, span);
  if (first) co_return first;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    // `wake` counts from the end of the previous attempt. For example, with a 100 ms limit and
    // instant attempts, retries run at about 30 and 90 ms; the third would fall at about 180 ms,
    // so the timer waits until 100 ms and the loop ends.
    const auto wake = std::chrono::steady_clock::now() + kRetryStep * attempt;
    // The deadline ends the wait: a retry due after it is never made.
    timer.expires_at(std::min(wake, deadline));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // A call that never succeeds therefore returns no earlier than the deadline.
    if (wake > deadline) break;
    if (auto next = co_await create(serial, span)) co_return next;
  }
  log_failure(span, first.error());
  co_return first;
}

boost::asio::awaitable<std::expected<D3xxConnectionInfo, ConnectionError>> D3xxConnection::info(vlog::Span parent) const {
  vlog::Span span(parent, kLinkTarget, "info");
  auto dev = inner;
  // Looks through the device node list for the entry whose handle is this device's, and fetches
  // that entry's details by its index. Entries with a null handle are skipped, and finding no
  // match gives Other.
  auto job = [d = dev.get()]() -> std::expected<std::string, ConnectionError> {
    const auto& api = d->api();
    auto nodes = ftdi::d3xx_nodes();
    if (!nodes || !api.FT_GetDeviceInfoDetail) return std::unexpected(ConnectionError::Other);
    for (std::uint32_t i = 0; i < nodes->size(); ++i) {
      if (!(*nodes)[i].handle || (*nodes)[i].handle != d->handle) continue;
      std::uint32_t flags = 0, type = 0, id = 0, loc = 0;
      char serial[16] = {};
      char description[32] = {};
      ftdi::Handle h = nullptr;
      if (api.FT_GetDeviceInfoDetail(i, &flags, &type, &id, &loc, serial, description, &h) != ftdi::kOk)
        return std::unexpected(ConnectionError::Other);
      // Text that `field_text` cannot give becomes an empty description instead of an error.
      return ftdi::field_text(description, sizeof description).value_or("");
    }
    return std::unexpected(ConnectionError::Other);
  };
  auto description = co_await dev->gate.call(dev, std::move(job));
  // A failed description lookup fails `info` here, whereas the D2XX `info` returns partial data
  // instead.
  if (!description) co_return failed(span, description.error());
  co_return D3xxConnectionInfo{serial_number, std::move(*description)};
}

boost::asio::awaitable<Result> D3xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                            std::chrono::nanoseconds write,
                                                            vlog::Span parent) const {
  return ftdi::set_timeouts(inner, read, write, std::move(parent), apply_timeouts);
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> D3xxConnection::write(
    std::span<const std::uint8_t> bytes) const {
  return ftdi::write(inner, bytes, write_out_pipe);
}

std::expected<std::size_t, ConnectionError> D3xxConnection::read(std::span<std::uint8_t> buffer) const {
  std::lock_guard guard(inner->gate.lock());
  // The IN pipe is set back to the client's read time-out first, since a `read_slice` may have
  // left it shorter. The lock keeps a slice and a read from interleaving.
  if (!set_in_pipe(*inner, inner->read_timeout_ms.load())) return std::unexpected(ConnectionError::Timeout);
  return read_in_pipe(*inner, buffer);
}

std::expected<std::size_t, ConnectionError> D3xxConnection::read_slice(std::span<std::uint8_t> buffer,
                                                                       std::chrono::milliseconds longest) const {
  // Both bounds are at least 1 ms. For example, a 5 ms read time-out with `longest` at 2 ms reads
  // for 2 ms; with `longest` at 1000 ms it reads for 5 ms; a read time-out of 0 gives 1 ms.
  const auto cap = static_cast<std::uint32_t>(std::clamp<std::chrono::milliseconds::rep>(
      longest.count(), 1, std::numeric_limits<std::uint32_t>::max()));
  std::lock_guard guard(inner->gate.lock());
  const auto slice = std::clamp<std::uint32_t>(inner->read_timeout_ms.load(), 1, cap);
  // A refused slice leaves the pipe at a time-out that may be long: no read.
  if (!set_in_pipe(*inner, slice)) return std::unexpected(ConnectionError::Timeout);
  return read_in_pipe(*inner, buffer);
}

std::chrono::milliseconds D3xxConnection::read_timeout() const { return inner->read_timeout(); }

std::string D3xxConnection::debug_text() const {
  // Only the serial number is shown; the device handle is not printed.
  return fmt::format("D3xxConnection {{ inner: D3xxDevice, serial_number: \"{}\" }}", serial_number);
}

}  // namespace zederid_or::connection
