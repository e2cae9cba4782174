// A fake libftd2xx.so: the D2XX entry points the server uses, over the
// simulated devices of fake_device.hpp.
#include "tests/connection/fake_ftdi/fake_device.hpp"

#include <cstdint>

namespace {
// Status values the entry points return; kOk is success.
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kInvalidHandle = 1;
constexpr std::uint32_t kDeviceNotFound = 2;
constexpr std::uint32_t kDeviceNotOpened = 3;
constexpr std::uint32_t kIoError = 4;
constexpr std::uint32_t kOtherError = 18;

// One record per device for FT_GetDeviceInfoList; fill_field writes the 16-byte serial and 64-byte
// description, so a value that fills its field has no terminator.
struct Node {
  std::uint32_t flags, type, id, loc_id;
  char serial_number[16];
  char description[64];
  void* handle;
};
}  // namespace

// Gives the control exports the fake_d2xx_ prefix that Control::of looks up.
#define FAKE_NAME(x) fake_d2xx_##x
#include "tests/connection/fake_ftdi/fake_exports.inc"

// Accepts only flags value 1 with a non-null serial string and finds the device by serial. A
// device that is already open is refused until FT_Close. The handle is the Device pointer itself.
EXPORT std::uint32_t FT_OpenEx(void* arg, std::uint32_t flags, void** h) {
  ENTER("FT_OpenEx");
  if (flags != 1 || !arg) return kDeviceNotFound;
  auto d = table().find(static_cast<const char*>(arg));
  if (!d) return kDeviceNotFound;
  if (d->open) return kDeviceNotOpened;
  d->open = true;
  *h = d.get();
  return kOk;
}

EXPORT std::uint32_t FT_Close(void* h) {
  // Clearing open and notifying wakes any read blocked in take, whose wait ends once the device is
  // closed; FT_Read then reports kIoError.
  ENTER("FT_Close");
  DEVICE;
  d->open = false;
  table().data.notify_all();
  return kOk;
}

EXPORT std::uint32_t FT_SetDataCharacteristics(void* h, std::uint8_t bits, std::uint8_t stop, std::uint8_t parity) {
  ENTER("FT_SetDataCharacteristics");
  DEVICE;
  // Only 8 data bits, stop value 0 and parity value 0 are accepted; any other combination gives
  // kOtherError.
  return bits == 8 && stop == 0 && parity == 0 ? kOk : kOtherError;
}

EXPORT std::uint32_t FT_SetBaudRate(void* h, std::uint32_t rate) {
  ENTER("FT_SetBaudRate");
  DEVICE;
  d->baud_rate = rate;
  return kOk;
}

EXPORT std::uint32_t FT_SetTimeouts(void* h, std::uint32_t read_ms, std::uint32_t write_ms) {
  ENTER("FT_SetTimeouts");
  DEVICE;
  d->read_timeout_ms = read_ms;
  d->write_timeout_ms = write_ms;
  return kOk;
}

EXPORT std::uint32_t FT_SetFlowControl(void* h, std::uint16_t flow, std::uint8_t, std::uint8_t) {
  ENTER("FT_SetFlowControl");
  DEVICE;
  d->flow = flow;
  return kOk;
}

EXPORT std::uint32_t FT_Purge(void* h, std::uint32_t mask) {
  ENTER("FT_Purge");
  DEVICE;
  // Bit 1 drops queued board data; bit 2 is only counted, because written bytes are kept for
  // take_written.
  if (mask & 1) {
    d->rx.clear();
    ++d->purges_rx;
  }
  if (mask & 2) ++d->purges_tx;
  return kOk;
}

EXPORT std::uint32_t FT_Write(void* h, void* buffer, std::uint32_t len, std::uint32_t* written) {
  ENTER("FT_Write");
  DEVICE;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // write_limit caps the accepted bytes. For example, a limit of 3 on a 10-byte write reports 3
  // written and still returns kOk. With loopback on, those bytes are queued as one transfer.
  const std::size_t n = std::min<std::size_t>(len, d->write_limit);
  d->written.insert(d->written.end(), bytes, bytes + n);
  if (d->loopback) {
    d->rx.emplace_back(bytes, bytes + n);
    table().data.notify_all();
  }
  *written = static_cast<std::uint32_t>(n);
  return kOk;
}

EXPORT std::uint32_t FT_Read(void* h, void* buffer, std::uint32_t len, std::uint32_t* got) {
  ENTER("FT_Read");
  DEVICE;
  *got = static_cast<std::uint32_t>(
      table().take(lock, *d, static_cast<std::uint8_t*>(buffer), len, d->read_timeout_ms, false));
  // A close during the wait gives kIoError, even if some bytes were copied.
  return d->open ? kOk : kIoError;
}

EXPORT std::uint32_t FT_GetQueueStatus(void* h, std::uint32_t* rx_bytes) {
  ENTER("FT_GetQueueStatus");
  DEVICE;
  *rx_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(table().queued(*d), UINT32_MAX));
  return kOk;
}

EXPORT std::uint32_t FT_GetComPortNumber(void* h, std::int32_t* port) {
  ENTER("FT_GetComPortNumber");
  DEVICE;
  // With no port, *port is left untouched and kOk is still returned, so the caller's preset value
  // stands.
  if (d->com_port >= 0) *port = d->com_port;
  return kOk;
}

EXPORT std::uint32_t FT_CreateDeviceInfoList(std::uint32_t* count) {
  ENTER("FT_CreateDeviceInfoList");
  *count = static_cast<std::uint32_t>(table().devices.size());
  return kOk;
}

EXPORT std::uint32_t FT_GetDeviceInfoList(Node* nodes, std::uint32_t* count) {
  ENTER("FT_GetDeviceInfoList");
  const auto& v = table().devices;
  // Fills at most *count nodes and writes back the smaller of that and the device count. The
  // handle is set only for open devices.
  for (std::size_t i = 0; i < v.size() && i < *count; ++i) {
    nodes[i] = Node{};
    fake_ftdi::fill_field(nodes[i].serial_number, sizeof nodes[i].serial_number, v[i]->serial);
    fake_ftdi::fill_field(nodes[i].description, sizeof nodes[i].description, v[i]->description);
    nodes[i].handle = v[i]->open ? v[i].get() : nullptr;
  }
  *count = static_cast<std::uint32_t>(std::min<std::size_t>(v.size(), *count));
  return kOk;
}

EXPORT std::uint32_t FT_GetDeviceInfo(void* h, std::uint32_t* type, std::uint32_t* id, char* serial, char* description,
                                      void*) {
  ENTER("FT_GetDeviceInfo");
  DEVICE;
  *type = 0;
  *id = 0x04036001;
  fake_ftdi::fill_field(serial, 16, d->serial);
  fake_ftdi::fill_field(description, 64, d->description);
  return kOk;
}
