#include "src/connection/error.hpp"

#include <gtest/gtest.h>

namespace zederid_or::connection {
namespace {

TEST(ConnectionErrorTest, DisplayTexts) {
  EXPECT_EQ(to_string(ConnectionError::ConnectFailed), "failed to connect");
  EXPECT_EQ(to_string(ConnectionError::Disconnected),
            "cannot communicate because the connection was dropped");
  EXPECT_EQ(to_string(ConnectionError::ConfigureFailed), "failed to configure connection");
  EXPECT_EQ(to_string(ConnectionError::Timeout), "operation took too long");
  EXPECT_EQ(to_string(ConnectionError::ListFailed), "failed to list devices");
  EXPECT_EQ(to_string(ConnectionError::Other), "some other error");
}

}  // namespace
}  // namespace zederid_or::connection
