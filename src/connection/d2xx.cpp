#include "src/connection/d2xx.hpp"

#include "logging/src/log.hpp"
#include "src/connection/device_gate.hpp"
#include "src/connection/ftdi_library.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <vector>

namespace zederid_or::connection {

struct D2xxDevice {
  explicit D2xxDevice(ftdi::Handle h) : handle(h) {}
  ~D2xxDevice() {
    if (auto close = ftdi::d2xx().FT_Close) (void)close(handle);
  }
  D2xxDevice(const D2xxDevice&) = delete;
  D2xxDevice& operator=(const D2xxDevice&) = delete;

  ftdi::Handle handle;
  DeviceGate gate;
  std::atomic<std::uint32_t> read_timeout_ms{5};
};

namespace {

constexpr std::string_view kTarget = "zederid_or::connection";
constexpr std::uint16_t kFlowRtsCts = 0x0100;
constexpr std::uint16_t kFlowNone = 0x0000;
constexpr std::uint32_t kPurgeRx = 1;
constexpr std::uint32_t kPurgeTx = 2;
constexpr auto kDefaultTimeout = std::chrono::milliseconds(5);

using Result = std::expected<void, ConnectionError>;

void log_failure(const vlog::Span& span, ConnectionError error) {
  vlog::emit(vlog::Level::Error, kTarget, span, "", {{"error", std::string(display_text(error))}});
}

// Runs `call(api, handle)` under the device's gate; false when the entry
// point is missing or the status is not OK.
template <class Call>
boost::asio::awaitable<bool> device_call(std::shared_ptr<D2xxDevice> dev, Call call) {
  auto job = [d = dev.get(), call] { return call(ftdi::d2xx(), d->handle); };
  co_return co_await dev->gate.call(dev, std::move(job));
}

boost::asio::awaitable<Result> set_baud_rate_in(D2xxConnection c, std::uint32_t rate, vlog::Span parent) {
  vlog::Span span(parent, kTarget, "set_baud_rate", {{"baud_rate", std::to_string(rate)}});
  vlog::emit(vlog::Level::Info, kTarget, span, "Setting baud rate");
  auto call = [rate, shared = c.baud_rate](const ftdi::D2xxApi& api, ftdi::Handle h) {
    if (!api.FT_SetBaudRate || api.FT_SetBaudRate(h, rate) != ftdi::kOk) return false;
    shared->store(rate);
    return true;
  };
  if (!co_await device_call(c.inner, std::move(call))) {
    log_failure(span, ConnectionError::ConfigureFailed);
    co_return std::unexpected(ConnectionError::ConfigureFailed);
  }
  co_return Result{};
}

boost::asio::awaitable<Result> set_timeouts_in(D2xxConnection c, std::chrono::nanoseconds read,
                                               std::chrono::nanoseconds write, vlog::Span parent) {
  vlog::Span span(parent, kTarget, "set_timeouts",
                  {{"read", fmt::format("{}ns", read.count())}, {"write", fmt::format("{}ns", write.count())}});
  const auto read_ms = ftdi::device_milliseconds(read);
  const auto write_ms = ftdi::device_milliseconds(write);
  bool ok = false;
  if (read_ms && write_ms) {
    auto call = [r = *read_ms, w = *write_ms, d = c.inner.get()](const ftdi::D2xxApi& api, ftdi::Handle h) {
      if (!api.FT_SetTimeouts || api.FT_SetTimeouts(h, r, w) != ftdi::kOk) return false;
      d->read_timeout_ms.store(r);
      return true;
    };
    ok = co_await device_call(c.inner, std::move(call));
  }
  if (!ok) {
    log_failure(span, ConnectionError::ConfigureFailed);
    co_return std::unexpected(ConnectionError::ConfigureFailed);
  }
  co_return Result{};
}

boost::asio::awaitable<Result> set_flow_in(D2xxConnection c, bool enabled, vlog::Span parent) {
  vlog::Span span(parent, kTarget, "set_flow_control_rts_cts", {{"enabled", enabled ? "true" : "false"}});
  vlog::emit(vlog::Level::Debug, kTarget, span,
             fmt::format("Setting flow control (RTS/CTS) to {}", enabled ? "true" : "false"));
  auto call = [enabled, flag = c.rts_cts_enabled](const ftdi::D2xxApi& api, ftdi::Handle h) {
    if (!api.FT_SetFlowControl ||
        api.FT_SetFlowControl(h, enabled ? kFlowRtsCts : kFlowNone, 0, 0) != ftdi::kOk)
      return false;
    flag->store(enabled);
    return true;
  };
  if (!co_await device_call(c.inner, std::move(call))) {
    log_failure(span, ConnectionError::ConfigureFailed);
    co_return std::unexpected(ConnectionError::ConfigureFailed);
  }
  co_return Result{};
}

boost::asio::awaitable<Result> purge(std::shared_ptr<D2xxDevice> dev, const char* name, std::uint32_t mask,
                                     vlog::Span parent) {
  vlog::Span span(parent, kTarget, name);
  auto call = [mask](const ftdi::D2xxApi& api, ftdi::Handle h) {
    return api.FT_Purge && api.FT_Purge(h, mask) == ftdi::kOk;
  };
  if (!co_await device_call(std::move(dev), std::move(call))) {
    log_failure(span, ConnectionError::Other);
    co_return std::unexpected(ConnectionError::Other);
  }
  co_return Result{};
}

// Opens by serial number and sets 8N1; the handle, or null (with the error
// kind) on failure. Runs on the device pool.
std::pair<ftdi::Handle, ConnectionError> open_device(const std::string& serial) {
  const auto& api = ftdi::d2xx();
  ftdi::Handle h = ftdi::open_by_serial_number(api.FT_OpenEx, serial);
  if (!h) return {nullptr, ConnectionError::ConnectFailed};
  if (!api.FT_SetDataCharacteristics || api.FT_SetDataCharacteristics(h, 8, 0, 0) != ftdi::kOk) {
    if (api.FT_Close) (void)api.FT_Close(h);
    return {nullptr, ConnectionError::ConfigureFailed};
  }
  return {h, ConnectionError::Other};
}

}  // namespace

boost::asio::awaitable<std::expected<D2xxConnection, ConnectionError>> D2xxConnection::create(
    std::string serial, std::uint32_t rate, vlog::Span parent) {
  vlog::Span span(parent, kTarget, "new", {{"serial", serial}, {"baud_rate", std::to_string(rate)}});
  vlog::emit(vlog::Level::Info, kTarget, span, "Attempting to connect D2XX device");
  auto open_job = [serial] { return open_device(serial); };
  auto opener = std::make_shared<DeviceGate>();
  auto [handle, error] = co_await opener->call(opener, std::move(open_job));
  if (!handle) {
    log_failure(span, error);
    co_return std::unexpected(error);
  }
  D2xxConnection c{std::make_shared<D2xxDevice>(handle), serial,
                   std::make_shared<std::atomic<std::uint32_t>>(rate), std::make_shared<std::atomic<bool>>(false)};
  Result step = co_await set_baud_rate_in(c, rate, span);
  if (step) step = co_await set_timeouts_in(c, kDefaultTimeout, kDefaultTimeout, span);
  if (step) step = co_await set_flow_in(c, false, span);
  if (!step) {
    log_failure(span, step.error());
    co_return std::unexpected(step.error());
  }
  co_return c;
}

boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, ConnectionError>> D2xxConnection::com_port(
    vlog::Span parent) const {
  vlog::Span span(parent, kTarget, "com_port");
  auto dev = inner;
  auto job = [d = dev.get()]() -> std::expected<std::optional<std::uint32_t>, ConnectionError> {
    const auto& api = ftdi::d2xx();
    std::int32_t number = -1;
    if (!api.FT_GetComPortNumber || api.FT_GetComPortNumber(d->handle, &number) != ftdi::kOk)
      return std::unexpected(ConnectionError::Other);
    if (number < 0) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
  };
  auto r = co_await dev->gate.call(dev, std::move(job));
  if (!r) log_failure(span, r.error());
  co_return r;
}

boost::asio::awaitable<std::expected<std::string, ConnectionError>> D2xxConnection::description() const {
  auto dev = inner;
  auto job = [d = dev.get()]() -> std::expected<std::string, ConnectionError> {
    const auto& api = ftdi::d2xx();
    std::uint32_t type = 0, id = 0;
    char serial[16] = {};
    char description[64] = {};
    if (!api.FT_GetDeviceInfo || api.FT_GetDeviceInfo(d->handle, &type, &id, serial, description, nullptr) != ftdi::kOk)
      return std::unexpected(ConnectionError::Other);
    return std::string(description, ::strnlen(description, sizeof description));
  };
  co_return co_await dev->gate.call(dev, std::move(job));
}

boost::asio::awaitable<std::expected<D2xxConnectionInfo, ConnectionError>> D2xxConnection::info(vlog::Span parent) const {
  vlog::Span span(parent, kTarget, "info");
  auto self = *this;
  auto port = co_await self.com_port(span);
  co_return D2xxConnectionInfo{self.serial_number, port ? *port : std::nullopt, self.baud_rate->load(),
                               self.rts_cts_enabled->load()};
}

boost::asio::awaitable<Result> D2xxConnection::set_baud_rate(std::uint32_t rate, vlog::Span parent) const {
  return set_baud_rate_in(*this, rate, std::move(parent));
}

boost::asio::awaitable<Result> D2xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                            std::chrono::nanoseconds write,
                                                            vlog::Span parent) const {
  return set_timeouts_in(*this, read, write, std::move(parent));
}

boost::asio::awaitable<Result> D2xxConnection::set_flow_control_rts_cts(bool enabled, vlog::Span parent) const {
  return set_flow_in(*this, enabled, std::move(parent));
}

boost::asio::awaitable<Result> D2xxConnection::clear_input_buffer(vlog::Span parent) const {
  return purge(inner, "clear_input_buffer", kPurgeRx, std::move(parent));
}

boost::asio::awaitable<Result> D2xxConnection::clear_output_buffer(vlog::Span parent) const {
  return purge(inner, "clear_output_buffer", kPurgeTx, std::move(parent));
}

boost::asio::awaitable<Result> D2xxConnection::clear_buffers(vlog::Span parent) const {
  auto self = *this;
  if (auto in = co_await self.clear_input_buffer(parent); !in) co_return in;
  co_return co_await self.clear_output_buffer(parent);
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> D2xxConnection::write(
    std::span<const std::uint8_t> bytes) const {
  auto dev = inner;
  // The job owns its bytes: it may outlive an abandoned caller.
  auto job = [d = dev.get(), data = std::vector<std::uint8_t>(bytes.begin(), bytes.end())]() mutable
      -> std::expected<std::size_t, ConnectionError> {
    const auto& api = ftdi::d2xx();
    std::uint32_t written = 0;
    if (data.size() > std::numeric_limits<std::uint32_t>::max() || !api.FT_Write ||
        api.FT_Write(d->handle, data.data(), static_cast<std::uint32_t>(data.size()), &written) != ftdi::kOk)
      return std::unexpected(ConnectionError::Timeout);
    return std::min<std::size_t>(written, data.size());
  };
  co_return co_await dev->gate.call(dev, std::move(job));
}

std::expected<std::size_t, ConnectionError> D2xxConnection::read(std::span<std::uint8_t> buffer) const {
  const auto& api = ftdi::d2xx();
  if (!api.FT_Read) return std::unexpected(ConnectionError::Other);
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
  std::uint32_t got = 0;
  std::lock_guard guard(inner->gate.lock());
  if (api.FT_Read(inner->handle, buffer.data(), length, &got) != ftdi::kOk)
    return std::unexpected(ConnectionError::Other);
  return std::min<std::size_t>(got, length);
}

std::expected<std::size_t, ConnectionError> D2xxConnection::read_queued(std::span<std::uint8_t> buffer) const {
  const auto& api = ftdi::d2xx();
  if (!api.FT_GetQueueStatus) return read(buffer);
  if (!api.FT_Read) return std::unexpected(ConnectionError::Other);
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

std::chrono::milliseconds D2xxConnection::read_timeout() const {
  return std::chrono::milliseconds(inner->read_timeout_ms.load());
}

std::string D2xxConnection::debug_text() const {
  return fmt::format(
      "D2xxConnection {{ inner: D2xxDevice, serial_number: \"{}\", baud_rate: {}, "
      "rts_cts_enabled: {} }}",
      serial_number, baud_rate ? baud_rate->load() : 0u,
      rts_cts_enabled ? rts_cts_enabled->load() : false);
}

}  // namespace zederid_or::connection
