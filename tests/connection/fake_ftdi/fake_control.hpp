// The extra functions our fake FTDI libraries export for tests, looked up
// with dlsym in the same library the production code loaded. `P` is the
// prefix of one library: fake_d2xx_ or fake_d3xx_.
//
//   void P##reset()                                   empty table, no failures
//   void P##add_device(serial, description, com_port) com_port -1: none
//   void P##remove_device(serial)
//   void P##push(serial, bytes, len)                  one transfer to the host
//   size_t P##take_written(serial, out, cap)          what the host wrote
//   void P##set_loopback(serial, on)                  writes come back as reads
//   void P##set_write_limit(serial, max)              writes take at most max
//   void P##fail_read_after(serial, n)                next read: n bytes, then an error
//   void P##generate(serial, pattern, len, total)     reads fill from a repeated pattern
//   void P##generate_rate(serial, bytes_per_second)   pace of the generator (0: memcpy speed)
//   void P##fail(entry_point, times)                  next `times` calls fail (-1: all)
//   int P##calls(entry_point, double* ms_since_first, cap)  call count and times
//   int P##setting(serial, name)                      a device setting by name
//   int P##is_open(serial)
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

namespace fake_ftdi {

struct Control {
  void (*reset)();
  void (*add_device)(const char*, const char*, int);
  void (*remove_device)(const char*);
  void (*push)(const char*, const std::uint8_t*, std::size_t);
  std::size_t (*take_written)(const char*, std::uint8_t*, std::size_t);
  void (*set_loopback)(const char*, int);
  void (*set_write_limit)(const char*, std::size_t);
  void (*fail_read_after)(const char*, std::size_t);
  void (*generate)(const char*, const std::uint8_t*, std::size_t, std::uint64_t);
  void (*generate_rate)(const char*, double);
  void (*fail)(const char*, int);
  int (*calls)(const char*, double*, int);
  long long (*setting)(const char*, const char*);
  int (*is_open)(const char*);

  // The control functions of the fake library `soname` (found the way the
  // production code finds the real one).
  static Control of(const char* soname, const std::string& prefix) {
    void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(std::string("fake library not found: ") + soname);
    Control c{};
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(h, (prefix + name).c_str()));
      if (!slot) throw std::runtime_error(prefix + name + " missing");
    };
    bind(c.reset, "reset");
    bind(c.add_device, "add_device");
    bind(c.remove_device, "remove_device");
    bind(c.push, "push");
    bind(c.take_written, "take_written");
    bind(c.set_loopback, "set_loopback");
    bind(c.set_write_limit, "set_write_limit");
    bind(c.fail_read_after, "fail_read_after");
    bind(c.generate, "generate");
    bind(c.generate_rate, "generate_rate");
    bind(c.fail, "fail");
    bind(c.calls, "calls");
    bind(c.setting, "setting");
    bind(c.is_open, "is_open");
    return c;
  }
};

}  // namespace fake_ftdi
