#include <gtest/gtest.h>

#include <filesystem>

#include "vumiacq/src/export/csv_table.hpp"
#include "vumiacq/src/export/output_file.hpp"

namespace csv = vumiacq::csv;
using vumiacq::parsing::ParsedEvent;

namespace {

ParsedEvent small_event() {
  ParsedEvent e;
  e.data = {{1, 2, 3, 4}};
  e.window_labels = {{0, 1}};
  e.time = {{0, 1, 2, 3}};
  return e;
}

}  // namespace

// Writes into /dev/full fail with ENOSPC, at the first flush or at close.
TEST(CsvOutput, WriteFailureIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<ParsedEvent> events(50000, small_event());
  auto out = csv::OutputFile::create("/dev/full");
  ASSERT_TRUE(out);
  EXPECT_TRUE(csv::write_csv_file(*out, events, 2, false, stdout));
  EXPECT_FALSE(out->close());

  // Small enough to stay in the buffer: only the close can see the failure.
  auto small = csv::OutputFile::create("/dev/full");
  ASSERT_TRUE(small);
  EXPECT_FALSE(csv::write_csv_file(*small, {}, 2, false, stdout));
  EXPECT_FALSE(small->close());
}
