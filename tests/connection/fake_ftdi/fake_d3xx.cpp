// A fake libftd3xx.so: the D3XX entry points the server uses, over the
// simulated devices of fake_device.hpp. Pipe 0x02 writes to the device,
// pipe 0x82 reads what it sends, one queued transfer per read.
#include "tests/connection/fake_ftdi/fake_device.hpp"

#include <cstdint>

namespace {
// Status values of the D3XX entry points; kTimeout reports short writes and empty reads.
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kInvalidHandle = 1;
constexpr std::uint32_t kDeviceNotFound = 2;
constexpr std::uint32_t kDeviceNotOpened = 3;
constexpr std::uint32_t kIoError = 4;
constexpr std::uint32_t kInvalidParameter = 6;
constexpr std::uint32_t kOtherError = 32;
constexpr std::uint32_t kTimeout = 19;

// Four 4-byte integers, 16 + 32 bytes of text and a pointer make 72 bytes on a 64-bit build, which
// the static_assert checks.
struct Node {
  std::uint32_t flags, type, id, loc_id;
  char serial_number[16];
  char description[32];
  void* handle;
};
static_assert(sizeof(Node) == 72);

}  // namespace

// Gives the control exports the fake_d3xx_ prefix.
#define FAKE_NAME(x) fake_d3xx_##x
#include "tests/connection/fake_ftdi/fake_exports.inc"

// Same rules as FT_OpenEx: flags value 1, a serial string, and no second open of an open device.
EXPORT std::uint32_t FT_Create(void* arg, std::uint32_t flags, void** h) {
  ENTER("FT_Create");
  if (flags != 1 || !arg) return kDeviceNotFound;
  auto d = table().find(static_cast<const char*>(arg));
  if (!d) return kDeviceNotFound;
  if (d->open) return kDeviceNotOpened;
  d->open = true;
  *h = d.get();
  return kOk;
}

EXPORT std::uint32_t FT_Close(void* h) {
  ENTER("FT_Close");
  DEVICE;
  d->open = false;
  table().data.notify_all();
  return kOk;
}

EXPORT std::uint32_t FT_SetPipeTimeout(void* h, std::uint8_t pipe, std::uint32_t ms) {
  ENTER("FT_SetPipeTimeout");
  DEVICE;
  // Only pipe 0x02 (out) and pipe 0x82 (in) have time-outs; any other pipe gives
  // kInvalidParameter.
  if (pipe == 0x02) d->out_pipe_timeout_ms = ms;
  else if (pipe == 0x82) d->in_pipe_timeout_ms = ms;
  else return kInvalidParameter;
  return kOk;
}

EXPORT std::uint32_t FT_WritePipeEx(void* h, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t len,
                                    std::uint32_t* sent, void* overlapped) {
  ENTER("FT_WritePipeEx");
  DEVICE;
  // Only synchronous writes to pipe 0x02 are accepted.
  if (pipe != 0x02 || overlapped) return kInvalidParameter;
  const std::size_t n = std::min<std::size_t>(len, d->write_limit);
  d->written.insert(d->written.end(), buffer, buffer + n);
  if (d->loopback) {
    d->rx.emplace_back(buffer, buffer + n);
    table().data.notify_all();
  }
  *sent = static_cast<std::uint32_t>(n);
  // A short write returns kTimeout with the partial count. For example, a limit of 4 on a 10-byte
  // write gives *sent = 4 and kTimeout.
  return n == len ? kOk : kTimeout;
}

EXPORT std::uint32_t FT_ReadPipe(void* h, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t len,
                                 std::uint32_t* got, void* overlapped) {
  *got = 0;
  ENTER("FT_ReadPipe");
  DEVICE;
  // Only synchronous reads from pipe 0x82 are accepted.
  if (pipe != 0x82 || overlapped) return kInvalidParameter;
  // The injected failure is one-shot: it is reset before reading, so only this read is affected.
  // It moves at most min(len, fail_read_after) bytes of one transfer, for example 5 of a 100-byte
  // request, and always returns kIoError.
  if (d->fail_read_after != SIZE_MAX) {
    const std::size_t limit = std::min<std::size_t>(len, d->fail_read_after);
    d->fail_read_after = SIZE_MAX;
    *got = static_cast<std::uint32_t>(table().take(lock, *d, buffer, limit, d->in_pipe_timeout_ms, true));
    return kIoError;
  }
  // Returns at most one queued transfer, or part of one. A close gives kIoError, and zero bytes
  // after the wait give kTimeout.
  const std::size_t n = table().take(lock, *d, buffer, len, d->in_pipe_timeout_ms, true);
  *got = static_cast<std::uint32_t>(n);
  if (!d->open) return kIoError;
  return n > 0 ? kOk : kTimeout;
}

EXPORT std::uint32_t FT_GetReadQueueStatus(void* h, std::uint8_t pipe, std::uint32_t* bytes) {
  ENTER("FT_GetReadQueueStatus");
  DEVICE;
  // Only the in pipe has a read queue.
  if (pipe != 0x82) return kInvalidParameter;
  *bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(table().queued(*d), UINT32_MAX));
  return kOk;
}

EXPORT std::uint32_t FT_AbortPipe(void* h, std::uint8_t pipe) {
  ENTER("FT_AbortPipe");
  DEVICE;
  // Aborts are only counted; an unknown pipe still returns kOk.
  if (pipe == 0x02) ++d->aborts_out;
  else if (pipe == 0x82) ++d->aborts_in;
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
  // Unlike the D2XX version, this ignores the incoming *count and writes a node for every device.
  // nodes must therefore have room for the whole table, for example as sized by
  // FT_CreateDeviceInfoList.
  for (std::size_t i = 0; i < v.size(); ++i) {
    nodes[i] = Node{};
    fake_ftdi::fill_field(nodes[i].serial_number, sizeof nodes[i].serial_number, v[i]->serial);
    fake_ftdi::fill_field(nodes[i].description, sizeof nodes[i].description, v[i]->description);
    nodes[i].handle = v[i]->open ? v[i].get() : nullptr;
  }
  *count = static_cast<std::uint32_t>(v.size());
  return kOk;
}

EXPORT std::uint32_t FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                            std::uint32_t* id, std::uint32_t* loc_id, void* serial,
                                            void* description, void** handle) {
  ENTER("FT_GetDeviceInfoDetail");
  const auto& v = table().devices;
  // An index past the table gives kDeviceNotFound. Otherwise loc_id is the index and the type is
  // fixed at 600.
  if (index >= v.size()) return kDeviceNotFound;
  *flags = 0;
  *type = 600;
  *id = 0x0403601F;
  *loc_id = index;
  fake_ftdi::fill_field(static_cast<char*>(serial), 16, v[index]->serial);
  fake_ftdi::fill_field(static_cast<char*>(description), 32, v[index]->description);
  *handle = v[index]->open ? v[index].get() : nullptr;
  return kOk;
}
