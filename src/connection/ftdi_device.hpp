// The open device of either FTDI library (`Device<D2xxApi>` for D2XX,
// `Device<D3xxApi>` for D3XX), and the steps the two links take alike:
// opening by serial number, setting the read and write time-outs, one
// write. What differs stays with each link: the device calls (passed in
// here as plain functions), D2XX's line settings and queue-sized reads,
// D3XX's pipes, read slices and retried opens. Used by d2xx.cpp and
// d3xx.cpp only.
//
// Every step below runs its device call through the device's gate, on the
// device pool; it logs (target "zederid_or::connection") in the span it is
// given or opens, as link_log.hpp says.
#pragma once

#include "src/connection/device_gate.hpp"
#include "src/connection/error.hpp"
#include "src/connection/ftdi_library.hpp"
#include "src/connection/link_log.hpp"
#include "logging/src/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zederid_or::connection::ftdi {

// The handle, closed with Api's FT_Close when the last holder lets go (a
// failing close is ignored). Copies of a link share one Device.
template <class Api>
struct Device {
  explicit Device(Handle h) : handle(h) {}
  ~Device() {
    if (auto close = entry_points<Api>().FT_Close) (void)close(handle);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Api& api() const { return entry_points<Api>(); }
  std::chrono::milliseconds read_timeout() const { return std::chrono::milliseconds(read_timeout_ms.load()); }

  Handle handle;
  DeviceGate gate;
  // The client's read time-out last accepted; read by the reader without
  // the lock.
  std::atomic<std::uint32_t> read_timeout_ms{5};
  // D3XX: the time-out the IN pipe has now (the client's or a reader's
  // slice), nullopt once a setting was refused; under the gate's lock.
  // D2XX sets both time-outs in one call and leaves it unused.
  std::optional<std::uint32_t> in_pipe_ms;
};

inline constexpr auto kDefaultTimeout = std::chrono::milliseconds(5);

// A buffer length as the libraries take it: at most 2^32-1 bytes.
inline std::uint32_t transfer_length(std::size_t size) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

// The handle with this serial number, or the error `create` reports.
using Opener = std::expected<Handle, ConnectionError> (*)(const std::string& serial_number);

// The first step of a link's `create`, in its span: `open` on the device
// pool, then the handle behind a new gate; a failure is logged in `span`.
template <class Api>
boost::asio::awaitable<std::expected<std::shared_ptr<Device<Api>>, ConnectionError>> open_device(
    std::string serial_number, Opener open, vlog::Span span) {
  auto job = [serial_number, open] { return open(serial_number); };
  auto handle = co_await call_off_runtime(std::move(job));
  if (!handle) co_return failed(span, handle.error());
  co_return std::make_shared<Device<Api>>(*handle);
}

// Applies the time-outs in whole milliseconds; false when the device
// refused one (or the entry point is missing). Under the lock.
template <class Api>
using TimeoutSetter = bool (*)(Device<Api>& device, std::uint32_t read_ms, std::uint32_t write_ms);

// `set_timeouts`: span "set_timeouts" {read, write}; durations that do not
// fit the devices' 32-bit milliseconds, or are negative, are refused before
// any call. ConfigureFailed when refused; the read time-out is the
// device's (`read_timeout_ms`) only once accepted.
template <class Api>
boost::asio::awaitable<std::expected<void, ConnectionError>> set_timeouts(std::shared_ptr<Device<Api>> dev,
                                                                          std::chrono::nanoseconds read,
                                                                          std::chrono::nanoseconds write,
                                                                          vlog::Span parent, TimeoutSetter<Api> apply) {
  vlog::Span span(parent, kLinkTarget, "set_timeouts",
                  {{"read", fmt::format("{}ns", read.count())}, {"write", fmt::format("{}ns", write.count())}});
  const auto read_ms = device_milliseconds(read);
  const auto write_ms = device_milliseconds(write);
  bool ok = false;
  if (read_ms && write_ms) {
    auto job = [d = dev.get(), r = *read_ms, w = *write_ms, apply] {
      if (!apply(*d, r, w)) return false;
      d->read_timeout_ms.store(r);
      return true;
    };
    ok = co_await dev->gate.call(dev, std::move(job));
  }
  if (!ok) co_return failed(span, ConnectionError::ConfigureFailed);
  co_return std::expected<void, ConnectionError>{};
}

// One device write of `length` bytes from `data`; false on failure, with
// `sent` the count the device took otherwise. Under the lock.
template <class Api>
using Writer = bool (*)(Device<Api>& device, std::uint8_t* data, std::uint32_t length, std::uint32_t* sent);

// `write`: one `transfer` of all the bytes, bounded by the device's write
// time-out; the count taken (maybe fewer than given), or Timeout, also for
// more bytes than one call takes. Nothing is logged.
template <class Api>
boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write(std::shared_ptr<Device<Api>> dev,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          Writer<Api> transfer) {
  // The job owns its bytes: it may outlive an abandoned caller.
  auto job = [d = dev.get(), data = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              transfer]() mutable -> std::expected<std::size_t, ConnectionError> {
    std::uint32_t sent = 0;
    if (data.size() > std::numeric_limits<std::uint32_t>::max() ||
        !transfer(*d, data.data(), static_cast<std::uint32_t>(data.size()), &sent))
      return std::unexpected(ConnectionError::Timeout);
    return std::min<std::size_t>(sent, data.size());
  };
  co_return co_await dev->gate.call(dev, std::move(job));
}

}  // namespace zederid_or::connection::ftdi
