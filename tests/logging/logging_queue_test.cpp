// The installed file writer with a tiny queue: lines that find it full are
// dropped, the logging thread never waits, and later lines get in again.
#include <gtest/gtest.h>

#include "logging/src/lib.hpp"
#include "logging/src/log.hpp"
#include "logging/src/testing.hpp"
#include "tests/logging/support.hpp"

namespace {

TEST(InstalledQueue, FullQueueDropsNewestLines) {
  logtest::TempDir tmp;
  auto installed = vlog::init_logging({.guard = nullptr, .directory = tmp.path(), .daily = false, .debug = true, .detailed = false, .queue_capacity = 4});
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ((*installed)->queue_capacity, 4u);
  EXPECT_NE((*installed)->guard, nullptr);

  vlog::testing::pause_file_writer();
  for (int i = 0; i < 10; ++i) vlog::info("zederid_or::workers::storager", "held " + std::to_string(i));
  vlog::testing::resume_file_writer();
  ASSERT_TRUE(vlog::testing::flush_files());
  vlog::info("zederid_or::workers::storager", "after");
  ASSERT_TRUE(vlog::testing::flush_files());

  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) text += logtest::read_file(entry.path());
  std::vector<std::string> messages;
  for (const auto& line : logtest::lines_of(text)) messages.push_back(line.substr(line.rfind(": ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"held 0", "held 1", "held 2", "held 3", "after"}));
}

}  // namespace
