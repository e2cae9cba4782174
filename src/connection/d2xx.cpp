/*
 * Carries out the D2XX link on `ftdi::Device<D2xxApi>`: the line-control hooks used by
 * LineControls, opening, queries, time-outs, writes and reads. Before each library entry point is
 * called it is checked for presence, and a missing one fails the step just like a status other
 * than `kOk`. The awaitable queries pass a lambda and a shared pointer to the device to the device
 * gate's `call`. `read` and `read_queued` take the gate's lock directly on the caller's thread.
 * `create` opens through `ftdi::open_device`, then sets baud rate, time-outs and flow control in
 * that order, stopping at the first failure.
 */
#include "src/connection/d2xx.hpp"

#include "logging/src/log.hpp"
#include "src/connection/ftdi_device.hpp"
#include "src/connection/link_log.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zederid_or::connection {

using D2xxDevice = ftdi::Device<ftdi::D2xxApi>;

// The three hooks LineControls calls for this device. Each returns false when the entry point is
// absent or the call does not return `kOk`.
template <>
struct LineCalls<D2xxDevice> {
  static constexpr std::uint16_t kFlowRtsCts = 0x0100;
  static constexpr std::uint16_t kFlowNone = 0x0000;
  static constexpr std::uint32_t kPurgeRx = 1;
  static constexpr std::uint32_t kPurgeTx = 2;

  static bool set_baud_rate(D2xxDevice& d, std::uint32_t rate) {
    const auto& api = d.api();
    return api.FT_SetBaudRate && api.FT_SetBaudRate(d.handle, rate) == ftdi::kOk;
  }
  static bool set_flow_control_rts_cts(D2xxDevice& d, bool enabled) {
    const auto& api = d.api();
    return api.FT_SetFlowControl &&
           api.FT_SetFlowControl(d.handle, enabled ? kFlowRtsCts : kFlowNone, 0, 0) == ftdi::kOk;
  }
  static bool clear(D2xxDevice& d, LineBuffer which) {
    const auto& api = d.api();
    // `LineBuffer::Input` purges with `kPurgeRx`; any other value purges with `kPurgeTx`.
    return api.FT_Purge && api.FT_Purge(d.handle, which == LineBuffer::Input ? kPurgeRx : kPurgeTx) == ftdi::kOk;
  }
};

// Paired with the `extern template` in the header, so LineControls<D2xxConnection> is compiled
// only in this file.
template class LineControls<D2xxConnection>;

namespace {

using Result = std::expected<void, ConnectionError>;

// Opens by serial number and sets 8N1. Runs on the device pool.
std::expected<ftdi::Handle, ConnectionError> open_device(const std::string& serial) {
  const auto& api = ftdi::d2xx();
  ftdi::Handle h = ftdi::open_by_serial_number(api.FT_OpenEx, serial);
  if (!h) return std::unexpected(ConnectionError::ConnectFailed);
  // A handle that opened but would not take the data setting is closed before the error is
  // returned, so it does not stay open.
  if (!api.FT_SetDataCharacteristics || api.FT_SetDataCharacteristics(h, 8, 0, 0) != ftdi::kOk) {
    if (api.FT_Close) (void)api.FT_Close(h);
    return std::unexpected(ConnectionError::ConfigureFailed);
  }
  return h;
}

bool apply_timeouts(D2xxDevice& d, std::uint32_t read_ms, std::uint32_t write_ms) {
  const auto& api = d.api();
  return api.FT_SetTimeouts && api.FT_SetTimeouts(d.handle, read_ms, write_ms) == ftdi::kOk;
}

bool write_device(D2xxDevice& d, std::uint8_t* data, std::uint32_t length, std::uint32_t* written) {
  const auto& api = d.api();
  return api.FT_Write && api.FT_Write(d.handle, data, length, written) == ftdi::kOk;
}

}  // namespace

boost::asio::awaitable<std::expected<D2xxConnection, ConnectionError>> D2xxConnection::create(
    std::string serial, std::uint32_t rate, vlog::Span parent) {
  vlog::Span span(parent, kLinkTarget, "new", {{"serial", serial}, {"baud_rate", std::to_string(rate)}});
  vlog::emit(vlog::Level::Info, kLinkTarget, span, "Attempting to connect D2XX device");
  auto dev = co_await ftdi::open_device<ftdi::D2xxApi>(serial, open_device, span);
  if (!dev) co_return std::unexpected(dev.error());
  // The baud rate and flag atomics are made here and shared by every copy of `c`, so a later
  // change through any copy is seen by all of them.
  D2xxConnection c{{}, std::move(*dev), serial, std::make_shared<std::atomic<std::uint32_t>>(rate),
                   std::make_shared<std::atomic<bool>>(false)};
  // Each step runs only when the one before succeeded; the first error goes out through `failed`
  // with this span.
  Result step = co_await c.set_baud_rate(rate, span);
  if (step) step = co_await c.set_timeouts(ftdi::kDefaultTimeout, ftdi::kDefaultTimeout, span);
  if (step) step = co_await c.set_flow_control_rts_cts(false, span);
  if (!step) co_return failed(span, step.error());
  co_return c;
}

boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, ConnectionError>> D2xxConnection::com_port(
    vlog::Span parent) const {
  vlog::Span span(parent, kLinkTarget, "com_port");
  // A local shared pointer to the device is held across the `co_await` and handed to the gate
  // together with the job, which itself captures only a raw pointer.
  auto dev = inner;
  using ComPort = std::expected<std::optional<std::uint32_t>, ConnectionError>;
  auto job = [d = dev.get()]() -> ComPort {
    const auto& api = d->api();
    std::int32_t number = -1;
    if (!api.FT_GetComPortNumber || api.FT_GetComPortNumber(d->handle, &number) != ftdi::kOk)
      return std::unexpected(ConnectionError::Other);
    // Built in place: an empty optional copied in would copy its unset value.
    if (number < 0) return ComPort(std::in_place);
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
  };
  auto r = co_await dev->gate.call(dev, std::move(job));
  // The failure is logged and still returned; `info` turns it into an absent port.
  if (!r) log_failure(span, r.error());
  co_return r;
}

boost::asio::awaitable<std::expected<std::string, ConnectionError>> D2xxConnection::description() const {
  auto dev = inner;
  auto job = [d = dev.get()]() -> std::expected<std::string, ConnectionError> {
    const auto& api = d->api();
    std::uint32_t type = 0, id = 0;
    char serial[16] = {};
    char description[64] = {};
    if (!api.FT_GetDeviceInfo || api.FT_GetDeviceInfo(d->handle, &type, &id, serial, description, nullptr) != ftdi::kOk)
      return std::unexpected(ConnectionError::Other);
    // `strnlen` is bounded by the buffer, so a description that fills all 64 bytes without a
    // terminator is not read past its end.
    return std::string(description, ::strnlen(description, sizeof description));
  };
  co_return co_await dev->gate.call(dev, std::move(job));
}

boost::asio::awaitable<std::expected<D2xxConnectionInfo, ConnectionError>> D2xxConnection::info(vlog::Span parent) const {
  vlog::Span span(parent, kLinkTarget, "info");
  // The coroutine works on its own copy, so the object it was called on need not outlive the
  // awaits.
  auto self = *this;
  auto port = co_await self.com_port(span);
  // A failed port query becomes nullopt here, which is why `info` never returns an error.
  co_return D2xxConnectionInfo{self.serial_number, port ? *port : std::nullopt, self.baud_rate->load(),
                               self.rts_cts_enabled->load()};
}

boost::asio::awaitable<Result> D2xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                            std::chrono::nanoseconds write,
                                                            vlog::Span parent) const {
  return ftdi::set_timeouts(inner, read, write, std::move(parent), apply_timeouts);
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> D2xxConnection::write(
    std::span<const std::uint8_t> bytes) const {
  return ftdi::write(inner, bytes, write_device);
}

std::expected<std::size_t, ConnectionError> D2xxConnection::read(std::span<std::uint8_t> buffer) const {
  const auto& api = inner->api();
  if (!api.FT_Read) return std::unexpected(ConnectionError::Other);
  // The request is bounded by `transfer_length`. Taking the minimum of `got` and `length` keeps a
  // count the device over-reports from going past the buffer.
  const auto length = ftdi::transfer_length(buffer.size());
  std::uint32_t got = 0;
  std::lock_guard guard(inner->gate.lock());
  if (api.FT_Read(inner->handle, buffer.data(), length, &got) != ftdi::kOk)
    return std::unexpected(ConnectionError::Other);
  return std::min<std::size_t>(got, length);
}

std::expected<std::size_t, ConnectionError> D2xxConnection::read_queued(std::span<std::uint8_t> buffer) const {
  const auto& api = inner->api();
  // Without the queue query, this falls back to a blocking read that may wait up to the read
  // time-out.
  if (!api.FT_GetQueueStatus) return read(buffer);
  if (!api.FT_Read) return std::unexpected(ConnectionError::Other);
  // The lock covers both the status query and the read, so no other device call can take the
  // queued bytes between them.
  std::lock_guard guard(inner->gate.lock());
  std::uint32_t queued = 0;
  if (api.FT_GetQueueStatus(inner->handle, &queued) != ftdi::kOk) return std::unexpected(ConnectionError::Other);
  // Asking for no more than is there: the read returns at once.
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), queued));
  if (length == 0) return 0;
  std::uint32_t got = 0;
  if (api.FT_Read(inner->handle, buffer.data(), length, &got) != ftdi::kOk)
    return std::unexpected(ConnectionError::Other);
  return std::min<std::size_t>(got, length);
}

std::chrono::milliseconds D2xxConnection::read_timeout() const { return inner->read_timeout(); }

std::string D2xxConnection::debug_text() const {
  // A null shared atomic is printed as 0 or false instead of being dereferenced.
  return fmt::format(
      "D2xxConnection {{ inner: D2xxDevice, serial_number: \"{}\", baud_rate: {}, "
      "rts_cts_enabled: {} }}",
      serial_number, baud_rate ? baud_rate->load() : 0u,
      rts_cts_enabled ? rts_cts_enabled->load() : false);
}

}  // namespace zederid_or::connection
