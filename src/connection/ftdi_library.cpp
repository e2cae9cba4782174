#include "src/connection/ftdi_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace zederid_or::connection::ftdi {

namespace {

// One vendor library and its entry points. Until it is found, every use
// looks for it again (cheap: dlopen fails fast on a missing file); once
// found, its entry points are resolved once and never change.
template <class Api>
class Library {
 public:
  Library(const char* name, void (*resolve)(void*, Api&)) : name_(name), resolve_(resolve) {}

  const Api& api() {
    if (!loaded_.load(std::memory_order_acquire)) load();
    return api_;
  }

  bool load() {
    std::lock_guard guard(mutex_);
    if (loaded_.load(std::memory_order_relaxed)) return true;
    void* handle = ::dlopen(name_, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    resolve_(handle, api_);
    loaded_.store(true, std::memory_order_release);
    return true;
  }

 private:
  const char* name_;
  void (*resolve_)(void*, Api&);
  std::mutex mutex_;
  std::atomic<bool> loaded_{false};
  Api api_{};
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

Library<D2xxApi>& d2xx_library() {
  static Library<D2xxApi> lib("libftd2xx.so", resolve_d2xx);
  return lib;
}

Library<D3xxApi>& d3xx_library() {
  static Library<D3xxApi> lib("libftd3xx.so", resolve_d3xx);
  return lib;
}

}  // namespace

const D2xxApi& d2xx() { return d2xx_library().api(); }
const D3xxApi& d3xx() { return d3xx_library().api(); }
bool load_d3xx_library() { return d3xx_library().load(); }

}  // namespace zederid_or::connection::ftdi
