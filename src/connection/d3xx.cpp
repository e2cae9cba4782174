#include "src/connection/d3xx.hpp"

#include "logging/src/log.hpp"
#include "src/connection/device_gate.hpp"
#include "src/connection/ftdi_library.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace zederid_or::connection {

struct D3xxDevice {
  explicit D3xxDevice(ftdi::Handle h) : handle(h) {}
  ~D3xxDevice() {
    if (auto close = ftdi::d3xx().FT_Close) (void)close(handle);
  }
  D3xxDevice(const D3xxDevice&) = delete;
  D3xxDevice& operator=(const D3xxDevice&) = delete;

  ftdi::Handle handle;
  DeviceGate gate;
  std::atomic<std::uint32_t> read_timeout_ms{5};
};

namespace {

constexpr std::string_view kTarget = "zederid_or::connection";
constexpr auto kDefaultTimeout = std::chrono::milliseconds(5);
constexpr auto kRetryStep = std::chrono::milliseconds(30);

using Result = std::expected<void, ConnectionError>;

void log_failure(const vlog::Span& span, ConnectionError error) {
  vlog::emit(vlog::Level::Error, kTarget, span, "", {{"error", std::string(display_text(error))}});
}

boost::asio::awaitable<Result> set_timeouts_in(std::shared_ptr<D3xxDevice> dev, std::chrono::nanoseconds read,
                                               std::chrono::nanoseconds write, vlog::Span parent) {
  vlog::Span span(parent, kTarget, "set_timeouts",
                  {{"read", fmt::format("{}ns", read.count())}, {"write", fmt::format("{}ns", write.count())}});
  const auto read_ms = ftdi::device_milliseconds(read);
  const auto write_ms = ftdi::device_milliseconds(write);
  bool ok = false;
  if (read_ms && write_ms) {
    auto job = [d = dev.get(), r = *read_ms, w = *write_ms] {
      const auto& api = ftdi::d3xx();
      if (!api.FT_SetPipeTimeout || api.FT_SetPipeTimeout(d->handle, kD3xxOutPipe, w) != ftdi::kOk ||
          api.FT_SetPipeTimeout(d->handle, kD3xxInPipe, r) != ftdi::kOk)
        return false;
      d->read_timeout_ms.store(r);
      return true;
    };
    ok = co_await dev->gate.call(dev, std::move(job));
  }
  if (!ok) {
    log_failure(span, ConnectionError::ConfigureFailed);
    co_return std::unexpected(ConnectionError::ConfigureFailed);
  }
  co_return Result{};
}

}  // namespace

boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>> D3xxConnection::create(
    std::string serial, vlog::Span parent) {
  vlog::Span span(parent, kTarget, "new", {{"serial", serial}});
  vlog::emit(vlog::Level::Info, kTarget, span, "Attempting to connect D3XX device");
  auto open_job = [serial] { return ftdi::open_by_serial_number(ftdi::d3xx().FT_Create, serial); };
  auto opener = std::make_shared<DeviceGate>();
  ftdi::Handle handle = co_await opener->call(opener, std::move(open_job));
  if (!handle) {
    log_failure(span, ConnectionError::ConnectFailed);
    co_return std::unexpected(ConnectionError::ConnectFailed);
  }
  D3xxConnection c{std::make_shared<D3xxDevice>(handle), serial};
  if (auto t = co_await set_timeouts_in(c.inner, kDefaultTimeout, kDefaultTimeout, span); !t) {
    log_failure(span, t.error());
    co_return std::unexpected(t.error());
  }
  co_return c;
}

boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>> D3xxConnection::new_with_timeout(
    std::string serial, std::chrono::milliseconds limit, vlog::Span parent) {
  vlog::Span span(parent, kTarget, "new_with_timeout",
                  {{"serial", serial}, {"timeout", fmt::format("{}ms", limit.count())}});
  auto first = co_await create(serial, span);
  if (first) co_return first;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    const auto wake = std::chrono::steady_clock::now() + kRetryStep * attempt;
    // The deadline ends the wait: a retry due after it is never made.
    timer.expires_at(std::min(wake, deadline));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (wake > deadline) break;
    if (auto next = co_await create(serial, span)) co_return next;
  }
  log_failure(span, first.error());
  co_return first;
}

boost::asio::awaitable<std::expected<D3xxConnectionInfo, ConnectionError>> D3xxConnection::info(vlog::Span parent) const {
  vlog::Span span(parent, kTarget, "info");
  auto dev = inner;
  auto job = [d = dev.get()]() -> std::expected<std::string, ConnectionError> {
    const auto& api = ftdi::d3xx();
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
      return ftdi::field_text(description, sizeof description).value_or("");
    }
    return std::unexpected(ConnectionError::Other);
  };
  auto description = co_await dev->gate.call(dev, std::move(job));
  if (!description) {
    log_failure(span, description.error());
    co_return std::unexpected(description.error());
  }
  co_return D3xxConnectionInfo{serial_number, std::move(*description)};
}

boost::asio::awaitable<Result> D3xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                            std::chrono::nanoseconds write,
                                                            vlog::Span parent) const {
  return set_timeouts_in(inner, read, write, std::move(parent));
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> D3xxConnection::write(
    std::span<const std::uint8_t> bytes) const {
  auto dev = inner;
  // The job owns its bytes: it may outlive an abandoned caller.
  auto job = [d = dev.get(), data = std::vector<std::uint8_t>(bytes.begin(), bytes.end())]() mutable
      -> std::expected<std::size_t, ConnectionError> {
    const auto& api = ftdi::d3xx();
    if (!api.FT_WritePipeEx) return std::unexpected(ConnectionError::Timeout);
    std::uint32_t sent = 0;
    if (data.size() > std::numeric_limits<std::uint32_t>::max() ||
        api.FT_WritePipeEx(d->handle, kD3xxOutPipe, data.data(), static_cast<std::uint32_t>(data.size()), &sent,
                           nullptr) != ftdi::kOk) {
      if (api.FT_AbortPipe) (void)api.FT_AbortPipe(d->handle, kD3xxOutPipe);
      return std::unexpected(ConnectionError::Timeout);
    }
    return std::min<std::size_t>(sent, data.size());
  };
  co_return co_await dev->gate.call(dev, std::move(job));
}

std::expected<std::size_t, ConnectionError> D3xxConnection::read(std::span<std::uint8_t> buffer) const {
  const auto& api = ftdi::d3xx();
  if (!api.FT_ReadPipe) return std::unexpected(ConnectionError::Timeout);
  const auto length =
      static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
  std::uint32_t got = 0;
  std::lock_guard guard(inner->gate.lock());
  if (api.FT_ReadPipe(inner->handle, kD3xxInPipe, buffer.data(), length, &got, nullptr) != ftdi::kOk) {
    if (api.FT_AbortPipe) (void)api.FT_AbortPipe(inner->handle, kD3xxInPipe);
    // Bytes moved before the failure are board data like any other.
    if (got > 0) return std::min<std::size_t>(got, length);
    return std::unexpected(ConnectionError::Timeout);
  }
  return std::min<std::size_t>(got, length);
}

std::expected<std::size_t, ConnectionError> D3xxConnection::read_queued(std::span<std::uint8_t> buffer) const {
  const auto& api = ftdi::d3xx();
  if (!api.FT_GetReadQueueStatus) return read(buffer);
  if (!api.FT_ReadPipe) return std::unexpected(ConnectionError::Timeout);
  std::lock_guard guard(inner->gate.lock());
  std::uint32_t queued = 0;
  if (api.FT_GetReadQueueStatus(inner->handle, kD3xxInPipe, &queued) != ftdi::kOk)
    return std::unexpected(ConnectionError::Timeout);
  // Asking for no more than is there: the read returns at once.
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), queued));
  if (length == 0) return 0;
  std::uint32_t got = 0;
  if (api.FT_ReadPipe(inner->handle, kD3xxInPipe, buffer.data(), length, &got, nullptr) != ftdi::kOk) {
    if (api.FT_AbortPipe) (void)api.FT_AbortPipe(inner->handle, kD3xxInPipe);
    if (got > 0) return std::min<std::size_t>(got, length);
    return std::unexpected(ConnectionError::Timeout);
  }
  return std::min<std::size_t>(got, length);
}

std::chrono::milliseconds D3xxConnection::read_timeout() const {
  return std::chrono::milliseconds(inner->read_timeout_ms.load());
}

std::string D3xxConnection::debug_text() const {
  return fmt::format("D3xxConnection {{ inner: D3xxDevice, serial_number: \"{}\" }}", serial_number);
}

}  // namespace zederid_or::connection
