/*
 * Lists the boards attached to this machine from three sources (serial ttys through libudev, the
 * D2XX library and the D3XX library), each giving DeviceListEntry values. enumerate_devices runs
 * every listing through in_span, so each has its own child span of `parent` and logs its own
 * failure, then joins what succeeded in a fixed order. enumerate_devices_off_runtime moves that
 * whole blocking walk onto the device pool. list_entry builds the single entry for an already open
 * link.
 */
#include "src/connection/device_list.hpp"

#include "logging/src/log.hpp"
#include "src/connection/board_connection.hpp"
#include "src/connection/device_gate.hpp"
#include "src/connection/ftdi_library.hpp"
#include "src/connection/link_log.hpp"

#include <libudev.h>

#include <memory>

namespace zederid_or::connection {

namespace {

using Listing = std::expected<std::vector<DeviceListEntry>, ConnectionError>;

// The span lives only for this call, so the listing's work and any ERROR logged for it fall inside
// it.
Listing in_span(const vlog::Span& parent, const char* name, Listing (*list)()) {
  vlog::Span span(parent, kLinkTarget, name);
  auto r = list();
  if (!r) log_failure(span, r.error());
  return r;
}

}  // namespace

Listing list_serial_devices() {
  std::unique_ptr<udev, decltype(&udev_unref)> ctx(udev_new(), udev_unref);
  if (!ctx) return std::unexpected(ConnectionError::ListFailed);
  std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> scan(udev_enumerate_new(ctx.get()),
                                                                        udev_enumerate_unref);
  // Any failure to set up or run the scan gives ListFailed with no partial list.
  if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(scan.get()) < 0)
    return std::unexpected(ConnectionError::ListFailed);
  std::vector<DeviceListEntry> out;
  udev_list_entry* item = nullptr;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(scan.get())) {
    // A device that cannot be built from its syspath is skipped; it does not fail the listing.
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(
        udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(item)), udev_device_unref);
    if (!dev) continue;
    // Virtual consoles and ptys have no parent; real ports (on-board UARTs,
    // USB adapters) do.
    if (!udev_device_get_parent(dev.get())) continue;
    const char* node = udev_device_get_devnode(dev.get());
    // Parented devices that have no device node are skipped too.
    if (node) out.emplace_back(SerialListEntry{node});
  }
  return out;
}

Listing list_d2xx_devices() {
  const auto& api = ftdi::d2xx();
  auto found = ftdi::d2xx_nodes();
  if (!found) return std::unexpected(ConnectionError::ListFailed);
  const auto& nodes = *found;
  std::vector<DeviceListEntry> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto serial = ftdi::field_text(nodes[i].serial_number, sizeof nodes[i].serial_number);
    // Devices are opened by serial number, so one with an empty or non-UTF-8 serial number cannot
    // be used and is left out.
    if (!serial || serial->empty()) continue;
    // `i` is the device's position in the library's list; a non-UTF-8 description becomes empty.
    D2xxListEntry entry{*serial, ftdi::field_text(nodes[i].description, sizeof nodes[i].description).value_or(""),
                        std::nullopt, i};
    // The device is opened only to read its COM port; a failed open or query, or a negative
    // number, leaves com_port empty.
    if (ftdi::Handle h = ftdi::open_by_serial_number(api.FT_OpenEx, *serial)) {
      std::int32_t number = -1;
      if (api.FT_GetComPortNumber && api.FT_GetComPortNumber(h, &number) == ftdi::kOk && number >= 0)
        entry.com_port = static_cast<std::uint32_t>(number);
      if (api.FT_Close) (void)api.FT_Close(h);
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

Listing list_d3xx_devices() {
  auto nodes = ftdi::d3xx_nodes();
  if (!nodes) return std::unexpected(ConnectionError::ListFailed);
  std::vector<DeviceListEntry> out;
  for (const auto& node : *nodes) {
    auto serial = ftdi::field_text(node.serial_number, sizeof node.serial_number);
    auto description = ftdi::field_text(node.description, sizeof node.description);
    // Unlike D2XX, a D3XX device whose description is not UTF-8 is dropped.
    if (!serial || !description || serial->empty()) continue;
    out.emplace_back(D3xxListEntry{std::move(*serial), std::move(*description)});
  }
  return out;
}

std::expected<std::vector<DeviceListEntry>, ConnectionError> enumerate_devices(vlog::Span parent) {
  std::vector<DeviceListEntry> out;
  int failed = 0;
  for (auto [name, list] : {std::pair{"list_serial_devices", &list_serial_devices},
                            std::pair{"list_d2xx_devices", &list_d2xx_devices},
                            std::pair{"list_d3xx_devices", &list_d3xx_devices}}) {
    auto r = in_span(parent, name, list);
    if (!r) {
      ++failed;
      continue;
    }
    for (auto& e : *r) out.push_back(std::move(e));
  }
  // Partial failure still succeeds: if two listings fail, only the third's entries are returned.
  if (failed == 3) return std::unexpected(ConnectionError::ListFailed);
  return out;
}

boost::asio::awaitable<std::expected<std::vector<DeviceListEntry>, ConnectionError>>
enumerate_devices_off_runtime(vlog::Span parent) {
  // `parent` is captured by copy because the job runs on the pool after this frame suspends.
  auto job = [parent] { return enumerate_devices(parent); };
  co_return co_await call_off_runtime(std::move(job));
}

boost::asio::awaitable<std::optional<DeviceListEntry>> list_entry(const BoardConnection& link, vlog::Span parent) {
  if (auto* s = std::get_if<BoardConnection::Serial>(&link.value))
    co_return DeviceListEntry{SerialListEntry{s->connection.port}};
  auto* d = std::get_if<BoardConnection::D2xx>(&link.value);
  if (!d) co_return std::nullopt;
  // A local copy, so the awaits below never reach back into `link`.
  const D2xxConnection dev = d->connection;
  auto port = co_await dev.com_port(parent);
  auto description = co_await dev.description();
  // A failed description drops the entry, while a failed COM-port query only leaves the port
  // empty.
  if (!description) co_return std::nullopt;
  co_return DeviceListEntry{D2xxListEntry{dev.serial_number, std::move(*description), port ? *port : std::nullopt, 0}};
}

}  // namespace zederid_or::connection
