// Tests over our fake FTDI libraries: a runtime, the control functions of
// both fakes, an empty device table before each test.
#pragma once

#include "src/connection/board_connection.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/connection/fake_ftdi/fake_control.hpp"
#include "tests/support/run_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace connection_test {

using Bytes = std::vector<std::uint8_t>;

struct FtdiTest : ::testing::Test {
  FtdiTest() {
    d2xx.reset();
    d3xx.reset();
  }

  Bytes written(const fake_ftdi::Control& lib, const char* serial) {
    Bytes out(1 << 20);
    out.resize(lib.take_written(serial, out.data(), out.size()));
    return out;
  }
  int calls(const fake_ftdi::Control& lib, const char* entry_point) { return lib.calls(entry_point, nullptr, 0); }
  std::vector<double> call_times(const fake_ftdi::Control& lib, const char* entry_point) {
    std::vector<double> t(64);
    t.resize(std::min(64, lib.calls(entry_point, t.data(), 64)));
    return t;
  }

  // Looked up per test, not at start-up: listing the tests must work
  // without the fakes on the library path.
  fake_ftdi::Control d2xx = fake_ftdi::Control::of("libftd2xx.so", "fake_d2xx_");
  fake_ftdi::Control d3xx = fake_ftdi::Control::of("libftd3xx.so", "fake_d3xx_");
  zederid_or::Runtime rt{2};
};

}  // namespace connection_test
