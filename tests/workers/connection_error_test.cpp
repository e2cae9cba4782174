/*
 * Checks the fixed user-facing text that display_text returns for each ConnectionError value, so
 * any change to a message, or a value losing its text, fails one expectation here.
 */
#include "src/connection/error.hpp"

#include <gtest/gtest.h>

namespace zederid_or::connection {
namespace {

TEST(ConnectionErrorTest, DisplayTexts) {
  EXPECT_EQ(display_text(ConnectionError::ConnectFailed), "failed to connect");
  EXPECT_EQ(display_text(ConnectionError::Disconnected),
            "cannot communicate because the connection was dropped");
  EXPECT_EQ(display_text(ConnectionError::ConfigureFailed), "failed to configure connection");
  EXPECT_EQ(display_text(ConnectionError::Timeout), "operation took too long");
  EXPECT_EQ(display_text(ConnectionError::ListFailed), "failed to list devices");
  EXPECT_EQ(display_text(ConnectionError::Other), "some other error");
}

}  // namespace
}  // namespace zederid_or::connection
