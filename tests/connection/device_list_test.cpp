// The attached-device list over our fake FTDI libraries (the serial part
// lists whatever ports this machine has).
#include "src/connection/device_list.hpp"
#include "tests/connection/ftdi_fixture.hpp"
#include "tests/connection/pty.hpp"

#include <fmt/format.h>

namespace zederid_or::connection {
namespace {

using connection_test::FtdiTest;
using workers::testing::run_on;

// Copies out the entries that hold alternative T, keeping list order; an empty list gives an empty
// vector.
template <class T>
std::vector<T> only(const std::vector<DeviceListEntry>& entries) {
  std::vector<T> out;
  for (const auto& e : entries)
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

// No fake device is added, so enumeration has to succeed with no FTDI entries; the serial part is
// not checked because it lists whatever ports the machine has.
TEST_F(FtdiTest, NoDevicesIsAnEmptyListNotAnError) {
  auto all = enumerate_devices();
  ASSERT_TRUE(all);
  EXPECT_TRUE(only<D2xxListEntry>(*all).empty());
  EXPECT_TRUE(only<D3xxListEntry>(*all).empty());
}

TEST_F(FtdiTest, D2xxEntriesSkipEmptySerialsButKeepTheirIndex) {
  // The first device has an empty serial and is dropped, but indices stay positional: "FT02" keeps
  // index 1 and the sixteen-character serial keeps index 2.
  d2xx.add_device("", "unprogrammed", 1);
  d2xx.add_device("FT02", "board", 4);
  // A com_port of -1 makes the fake report no port, so this entry's com_port is nullopt.
  d2xx.add_device("SIXTEEN-CHARS-XX", "full field", -1);
  auto list = list_d2xx_devices();
  ASSERT_TRUE(list);
  auto e = only<D2xxListEntry>(*list);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].serial_number, "FT02");
  EXPECT_EQ(e[0].description, "board");
  EXPECT_EQ(e[0].index, 1u);
  EXPECT_EQ(e[0].com_port, 4u);
  EXPECT_EQ(e[1].serial_number, "SIXTEEN-CHARS-XX");  // unterminated field read to its end
  EXPECT_EQ(e[1].com_port, std::nullopt);
  EXPECT_EQ(e[1].index, 2u);
  // Zero after listing shows the device was opened to read its COM port and then closed.
  EXPECT_EQ(d2xx.is_open("FT02"), 0);  // opened for its COM port, closed again
}

TEST_F(FtdiTest, D2xxDeviceThatCannotBeOpenedIsListedWithoutComPort) {
  d2xx.add_device("FT02", "board", 4);
  // Opening fails once, so no COM port can be read, but the device is still listed rather than the
  // listing failing.
  d2xx.fail("FT_OpenEx", 1);
  auto e = only<D2xxListEntry>(list_d2xx_devices().value());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].com_port, std::nullopt);
}

TEST_F(FtdiTest, D3xxListHoldsEveryDeviceBeyondThirtyTwo) {
  // Forty D3XX devices, plus one with an empty serial and one whose description holds byte 0xFF;
  // the expected count of 40 means both extra entries are skipped.
  for (int i = 0; i < 40; ++i) d3xx.add_device(fmt::format("D3-{:02}", i).c_str(), "FT601", -1);
  d3xx.add_device("", "no serial", -1);
  d3xx.add_device("D3-BAD", "bad \xff", -1);
  auto e = only<D3xxListEntry>(list_d3xx_devices().value());
  ASSERT_EQ(e.size(), 40u);
  EXPECT_EQ(e[39].serial_number, "D3-39");
}

// A failed D3XX listing leaves the enumeration successful with only the D2XX entry; failing
// FT_CreateDeviceInfoList makes list_d2xx_devices itself return ListFailed.
TEST_F(FtdiTest, FailedListingsAreSkippedAndAllFailingIsAnError) {
  d2xx.add_device("FT02", "board", 4);
  d3xx.add_device("D3", "FT601", -1);
  d3xx.fail("FT_GetDeviceInfoList", 1);
  auto some = enumerate_devices();
  ASSERT_TRUE(some);
  EXPECT_EQ(only<D2xxListEntry>(*some).size(), 1u);
  EXPECT_TRUE(only<D3xxListEntry>(*some).empty());
  EXPECT_EQ(list_d2xx_devices().has_value(), true);
  d2xx.fail("FT_CreateDeviceInfoList", 1);
  EXPECT_EQ(list_d2xx_devices(), std::unexpected(ConnectionError::ListFailed));
}

TEST_F(FtdiTest, TheOpenLinkHasItsOwnEntry) {
  d2xx.add_device("FT02", "board", 4);
  d3xx.add_device("D3", "FT601", -1);
  auto d2 = run_on(rt, D2xxConnection::create("FT02", 9600));
  ASSERT_TRUE(d2);
  // The entry for an open D2XX link echoes the device's serial, description and COM port, with
  // index 0 because it is the first device added.
  auto entry = run_on(rt, list_entry(BoardConnection(BoardConnection::D2xx{*d2})));
  ASSERT_TRUE(entry);
  const auto& e = std::get<D2xxListEntry>(*entry);
  EXPECT_EQ(e.serial_number, "FT02");
  EXPECT_EQ(e.description, "board");
  EXPECT_EQ(e.com_port, 4u);
  EXPECT_EQ(e.index, 0u);
  // One failed FT_GetDeviceInfo call makes the D2XX entry fail.
  d2xx.fail("FT_GetDeviceInfo", 1);
  EXPECT_FALSE(run_on(rt, list_entry(BoardConnection(BoardConnection::D2xx{*d2}))));

  auto d3 = run_on(rt, D3xxConnection::create("D3"));
  ASSERT_TRUE(d3);
  // list_entry is expected to fail for an open D3XX link.
  EXPECT_FALSE(run_on(rt, list_entry(BoardConnection(BoardConnection::D3xx{*d3}))));

  connection_test::Pty pty;
  auto serial = run_on(rt, SerialConnection::create(pty.path(), 9600));
  ASSERT_TRUE(serial);
  auto s = run_on(rt, list_entry(BoardConnection(BoardConnection::Serial{*serial})));
  ASSERT_TRUE(s);
  // A serial link's entry carries the port path it was opened with, here the pseudo-terminal's.
  EXPECT_EQ(std::get<SerialListEntry>(*s).port, pty.path());
}

TEST_F(FtdiTest, EnumerationRunsOffTheRuntime) {
  d3xx.add_device("D3", "FT601", -1);
  // The off-runtime variant, awaited on the runtime, gives the same listing.
  auto all = run_on(rt, enumerate_devices_off_runtime());
  ASSERT_TRUE(all);
  EXPECT_EQ(only<D3xxListEntry>(*all).size(), 1u);
}

}  // namespace
}  // namespace zederid_or::connection
