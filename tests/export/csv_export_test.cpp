/*
 * Checks the small lookups of the CSV export: how a std::error_code from file I/O is mapped to an
 * export error kind, the fixed text of each kind, the name given to a group's file, and which
 * measurement names carry timing columns.
 */
#include "vumiacq/src/export/csv.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace csv = vumiacq::csv;

// Each errno is wrapped in the generic category before mapping. Only ENOENT gives InvalidPath and
// only EACCES and EPERM give AccessDenied; the other listed codes, including ENOSPC and EROFS,
// fall to Unknown.
TEST(CsvExport, FileErrorsMapToKinds) {
  struct Case {
    int err;
    csv::ExportErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, csv::ExportErrorKind::InvalidPath},  {EACCES, csv::ExportErrorKind::AccessDenied},
      {EPERM, csv::ExportErrorKind::AccessDenied},  {ENOTDIR, csv::ExportErrorKind::Unknown},
      {EROFS, csv::ExportErrorKind::Unknown},       {EISDIR, csv::ExportErrorKind::Unknown},
      {ENOSPC, csv::ExportErrorKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv::export_error_from_io(std::error_code(c.err, std::generic_category())), c.kind)
        << c.err;
  }
}

TEST(CsvExport, KindTextsAndFileNames) {
  EXPECT_EQ(csv::error_text(csv::ExportErrorKind::InvalidPath), "invalid path");
  EXPECT_EQ(csv::error_text(csv::ExportErrorKind::AccessDenied), "file access was denied");
  EXPECT_EQ(csv::error_text(csv::ExportErrorKind::Csv), "error occurred while exporting as csv");
  EXPECT_EQ(csv::error_text(csv::ExportErrorKind::Parsing), "error occurred while parsing");
  EXPECT_EQ(csv::error_text(csv::ExportErrorKind::Acquisition),
            "error occurred while accessing acquisition");
  EXPECT_EQ(csv::error_text(csv::ExportErrorKind::Unknown), "unknown");
  // The file name is the group name, then " (chunk N).csv". Spaces in the name are kept as they
  // are, and chunk 0 is written as 0.
  EXPECT_EQ(csv::group_file_name("run7", 12), "run7 (chunk 12).csv");
  EXPECT_EQ(csv::group_file_name("a b", 0), "a b (chunk 0).csv");
  // Timing columns belong to exactly these four names. The near misses below, and the empty
  // string, must report false.
  for (const char* m : {"vindelv2_eval", "vindelv1_evalr2", "vindelv2_evalr1", "vindelv2_evalr2"}) {
    EXPECT_TRUE(csv::has_timing_columns(m)) << m;
  }
  for (const char* m : {"vindelv1_eval", "lorim96", "brisel_brisa", ""}) {
    EXPECT_FALSE(csv::has_timing_columns(m)) << m;
  }
}
