#include "src/connection/ftdi_library.hpp"

#include "text/utf8.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

namespace zederid_or::connection::ftdi {

namespace {

// One vendor library and its entry points. Until it is found, every use
// looks for it again (cheap: dlopen fails fast on a missing file); once
// found, its entry points are resolved once and never change. No lock: a
// forked child must never find one held by a thread it does not have.
// Two threads that find it at once each resolve a table; the first one
// published stays (the library is never unloaded, so the second's extra
// reference to it changes nothing).
template <class Api>
class Library {
 public:
  constexpr Library(const char* name, void (*resolve)(void*, Api&)) : name_(name), resolve_(resolve) {}

  const Api& api() {
    const Api* api = load();
    return api != nullptr ? *api : kAbsent;
  }

  const Api* load() {
    if (const Api* api = api_.load(std::memory_order_acquire)) return api;
    void* handle = ::dlopen(name_, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto made = std::make_unique<Api>();
    resolve_(handle, *made);
    const Api* expected = nullptr;
    if (api_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return made.release();  // for the rest of the process
    }
    return expected;
  }

 private:
  static constexpr Api kAbsent{};
  const char* name_;
  void (*resolve_)(void*, Api&);
  std::atomic<const Api*> api_{nullptr};
};

template <class Fn>
void bind(void* handle, Fn& slot, const char* symbol) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, symbol));
}

#define VUMI_BIND(name) bind(handle, api.name, #name)

void resolve_d2xx(void* handle, D2xxApi& api) {
  VUMI_BIND(FT_OpenEx);
  VUMI_BIND(FT_Close);
  VUMI_BIND(FT_SetDataCharacteristics);
  VUMI_BIND(FT_SetBaudRate);
  VUMI_BIND(FT_SetTimeouts);
  VUMI_BIND(FT_SetFlowControl);
  VUMI_BIND(FT_Purge);
  VUMI_BIND(FT_Write);
  VUMI_BIND(FT_Read);
  VUMI_BIND(FT_GetComPortNumber);
  VUMI_BIND(FT_CreateDeviceInfoList);
  VUMI_BIND(FT_GetDeviceInfoList);
  VUMI_BIND(FT_GetDeviceInfo);
  VUMI_BIND(FT_GetQueueStatus);
}

void resolve_d3xx(void* handle, D3xxApi& api) {
  VUMI_BIND(FT_Create);
  VUMI_BIND(FT_Close);
  VUMI_BIND(FT_SetPipeTimeout);
  VUMI_BIND(FT_WritePipeEx);
  VUMI_BIND(FT_ReadPipe);
  VUMI_BIND(FT_AbortPipe);
  VUMI_BIND(FT_CreateDeviceInfoList);
  VUMI_BIND(FT_GetDeviceInfoList);
  VUMI_BIND(FT_GetDeviceInfoDetail);
}

#undef VUMI_BIND

// Set up before any code runs (no guarded initialisation a fork could
// catch halfway).
constinit Library<D2xxApi> g_d2xx{"libftd2xx.so", resolve_d2xx};
constinit Library<D3xxApi> g_d3xx{"libftd3xx.so", resolve_d3xx};

// Largest device count believed from a library; anything above is a fault.
constexpr std::uint32_t kMaxDevices = 4096;

template <class Node>
std::optional<std::vector<Node>> read_nodes(Status (*create)(std::uint32_t*),
                                            Status (*get)(Node*, std::uint32_t*)) {
  if (!create || !get) return std::nullopt;
  std::uint32_t count = 0;
  if (create(&count) != kOk || count > kMaxDevices) return std::nullopt;
  std::vector<Node> nodes(count);
  std::uint32_t filled = count;
  if (count > 0 && get(nodes.data(), &filled) != kOk) return std::nullopt;
  nodes.resize(std::min(filled, count));
  return nodes;
}

}  // namespace

const D2xxApi& d2xx() { return g_d2xx.api(); }
const D3xxApi& d3xx() { return g_d3xx.api(); }
bool load_d3xx_library() { return g_d3xx.load() != nullptr; }

Handle open_by_serial_number(Status (*open)(void*, std::uint32_t, Handle*), std::string_view serial_number) {
  if (!open || serial_number.find('\0') != std::string_view::npos) return nullptr;
  std::string text(serial_number);  // the libraries take a mutable pointer
  Handle h = nullptr;
  if (open(text.data(), kOpenBySerialNumber, &h) != kOk) return nullptr;
  return h;
}

std::optional<std::vector<D2xxNode>> d2xx_nodes() {
  const auto& api = d2xx();
  return read_nodes(api.FT_CreateDeviceInfoList, api.FT_GetDeviceInfoList);
}

std::optional<std::vector<D3xxNode>> d3xx_nodes() {
  const auto& api = d3xx();
  return read_nodes(api.FT_CreateDeviceInfoList, api.FT_GetDeviceInfoList);
}

std::optional<std::string> field_text(const char* field, std::size_t size) {
  std::string text(field, ::strnlen(field, size));
  if (!vumi::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> device_milliseconds(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace zederid_or::connection::ftdi
