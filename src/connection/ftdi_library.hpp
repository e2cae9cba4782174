// Run-time access to the FTDI D2XX and D3XX device libraries.
//
// The vendor libraries are loaded with dlopen by their usual names
// ("libftd2xx.so", "libftd3xx.so") from the system's library path, never
// from a copy of our own. Each entry point is looked up by name at its
// first use; a library that cannot be loaded, or lacks an entry point,
// leaves that entry point null and the calling operation fails with its
// own error. The declarations below are ours, written from the vendors'
// published C interfaces (status 0 is success; handles are opaque
// pointers; DWORD and ULONG are 32 bits wide).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zederid_or::connection::ftdi {

using Handle = void*;
using Status = std::uint32_t;
inline constexpr Status kOk = 0;
inline constexpr std::uint32_t kOpenBySerialNumber = 1;

// D2XX device-information record (FT_GetDeviceInfoList).
struct D2xxNode {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t loc_id;
  char serial_number[16];
  char description[64];
  Handle handle;
};

// D3XX device-information record (72 bytes).
struct D3xxNode {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t loc_id;
  char serial_number[16];
  char description[32];
  Handle handle;
};
static_assert(sizeof(D3xxNode) == 72);

struct D2xxApi {
  Status (*FT_OpenEx)(void* arg, std::uint32_t flags, Handle* handle);
  Status (*FT_Close)(Handle handle);
  Status (*FT_SetDataCharacteristics)(Handle handle, std::uint8_t word_length, std::uint8_t stop_bits,
                                      std::uint8_t parity);
  Status (*FT_SetBaudRate)(Handle handle, std::uint32_t baud_rate);
  Status (*FT_SetTimeouts)(Handle handle, std::uint32_t read_ms, std::uint32_t write_ms);
  Status (*FT_SetFlowControl)(Handle handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff);
  Status (*FT_Purge)(Handle handle, std::uint32_t mask);
  Status (*FT_Write)(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* written);
  Status (*FT_Read)(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* read);
  Status (*FT_GetComPortNumber)(Handle handle, std::int32_t* com_port);
  Status (*FT_CreateDeviceInfoList)(std::uint32_t* count);
  Status (*FT_GetDeviceInfoList)(D2xxNode* nodes, std::uint32_t* count);
  Status (*FT_GetDeviceInfo)(Handle handle, std::uint32_t* type, std::uint32_t* id, char* serial_number,
                             char* description, void* reserved);
  // Bytes received and waiting to be read.
  Status (*FT_GetQueueStatus)(Handle handle, std::uint32_t* rx_bytes);
};

struct D3xxApi {
  Status (*FT_Create)(void* arg, std::uint32_t flags, Handle* handle);
  Status (*FT_Close)(Handle handle);
  Status (*FT_SetPipeTimeout)(Handle handle, std::uint8_t pipe, std::uint32_t timeout_ms);
  Status (*FT_WritePipeEx)(Handle handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t* transferred, void* overlapped);
  Status (*FT_ReadPipe)(Handle handle, std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* transferred, void* overlapped);
  Status (*FT_AbortPipe)(Handle handle, std::uint8_t pipe);
  Status (*FT_CreateDeviceInfoList)(std::uint32_t* count);
  Status (*FT_GetDeviceInfoList)(D3xxNode* nodes, std::uint32_t* count);
  Status (*FT_GetDeviceInfoDetail)(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                   std::uint32_t* id, std::uint32_t* loc_id, void* serial_number,
                                   void* description, Handle* handle);
};

// The entry points of the library, all null while it cannot be loaded (it
// is looked for again at each call until found; once loaded it stays, and
// an entry point it lacks stays null).
const D2xxApi& d2xx();
const D3xxApi& d3xx();

// The same, named by the table: entry_points<D2xxApi>() is d2xx().
template <class Api>
const Api& entry_points();
template <>
inline const D2xxApi& entry_points<D2xxApi>() { return d2xx(); }
template <>
inline const D3xxApi& entry_points<D3xxApi>() { return d3xx(); }

// Loads the D3XX library if it is not loaded yet; false when it cannot be.
bool load_d3xx_library();

// Shared by both libraries.

// Opens the device with this serial number through `open` (FT_OpenEx or
// FT_Create); null when the entry point is missing, the serial number holds
// a NUL (the library would read it cut short) or the library refuses.
Handle open_by_serial_number(Status (*open)(void*, std::uint32_t, Handle*), std::string_view serial_number);

// The device-information list, sized for the count the library reports;
// nullopt when the library is absent, a call fails or the count is beyond
// belief.
std::optional<std::vector<D2xxNode>> d2xx_nodes();
std::optional<std::vector<D3xxNode>> d3xx_nodes();

// A fixed-size text field a library filled: up to its first NUL or the end
// of the field (never trusted to be terminated); nullopt when that is not
// valid UTF-8.
std::optional<std::string> field_text(const char* field, std::size_t size);

// Whole milliseconds of `d` (remainder dropped), or nullopt when negative
// or above 2^32-1 ms: the devices' time-outs are 32-bit milliseconds.
std::optional<std::uint32_t> device_milliseconds(std::chrono::nanoseconds d) noexcept;

}  // namespace zederid_or::connection::ftdi
