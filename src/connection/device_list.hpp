// The boards attached to this machine: serial ports (libudev: ttys with a
// parent device), FTDI D2XX devices and FTDI D3XX devices, and the entry of
// the open link.
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/info.hpp"
#include "logging/src/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zederid_or::connection {

class BoardConnection;


// Serial ports, then D2XX devices, then D3XX devices, each in the order the
// system reports them. A listing that fails logs an ERROR in its own span
// ("list_serial_devices", "list_d2xx_devices", "list_d3xx_devices") and
// contributes nothing; ListFailed only when all three fail. Blocks its
// caller (each listed D2XX device is opened briefly for its COM port): call
// it off the runtime's threads, e.g. through enumerate_devices_off_runtime.
// The listing spans are children of `parent`.
std::expected<std::vector<DeviceListEntry>, ConnectionError> enumerate_devices(vlog::Span parent = {});

// enumerate_devices on the device pool, resuming the caller on its own
// executor.
boost::asio::awaitable<std::expected<std::vector<DeviceListEntry>, ConnectionError>>
enumerate_devices_off_runtime(vlog::Span parent = {});

std::expected<std::vector<DeviceListEntry>, ConnectionError> list_serial_devices();
std::expected<std::vector<DeviceListEntry>, ConnectionError> list_d2xx_devices();
std::expected<std::vector<DeviceListEntry>, ConnectionError> list_d3xx_devices();

// The entry standing for the open link: its port for a serial link; for a
// D2XX link its serial number, COM port, description and index 0 (none when
// the device-information query fails); none for UDP and D3XX. The D2XX
// `com_port` span is a child of `parent`.
boost::asio::awaitable<std::optional<DeviceListEntry>> list_entry(const BoardConnection& link,
                                                                  vlog::Span parent = {});

}  // namespace zederid_or::connection
