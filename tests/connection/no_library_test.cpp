// Without the vendor libraries on the library path: D2XX and D3XX fail
// with their own errors, nothing crashes, the serial listing still works.
#include "src/connection/board_connection.hpp"
#include "src/connection/device_list.hpp"
#include "src/connection/ftdi_library.hpp"
#include "tests/support/run_helpers.hpp"

#include <gtest/gtest.h>

namespace zederid_or::connection {
namespace {

using workers::testing::run_on;

TEST(NoFtdiLibrary, DevicesFailToConnectAndAreNotListed) {
  Runtime rt(1);
  EXPECT_FALSE(ftdi::load_d3xx_library());
  EXPECT_EQ(run_on(rt, D2xxConnection::create("FT01", 9600)), std::unexpected(ConnectionError::ConnectFailed));
  EXPECT_EQ(run_on(rt, D3xxConnection::new_with_timeout("D3", std::chrono::milliseconds(0))),
            std::unexpected(ConnectionError::ConnectFailed));
  EXPECT_EQ(list_d2xx_devices(), std::unexpected(ConnectionError::ListFailed));
  EXPECT_EQ(list_d3xx_devices(), std::unexpected(ConnectionError::ListFailed));
  // The serial listing alone decides whether the whole list succeeds.
  EXPECT_EQ(enumerate_devices().has_value(), list_serial_devices().has_value());
}

}  // namespace
}  // namespace zederid_or::connection
