// The asynchronous acquisition listing against the store's synchronous one,
// on a real root and the runtime's blocking pool.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/runtime/runtime.hpp"
#include "src/web_api/routes/acquisition_listing.hpp"
#include "tests/acquisition/support.hpp"
#include "tests/support/file_limit.hpp"

namespace zederid_or::web_api {
namespace {

using namespace vumiacq::acquisition;
using namespace acquisition_test;

std::vector<std::string> names_of(const std::vector<Acquisition>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.name().value_or("<none>"));
  return out;
}

TEST(AcquisitionListing, AsyncListingMatchesTheSynchronousOne) {
  TempDir tmp;
  for (int i = 0; i < 45; ++i) make_acquisition_dir(tmp / fmt::format("acq{:02}", (i * 17) % 45));
  for (int i = 0; i < 7; ++i) fs::create_directory(tmp / fmt::format("plain{}", i));
  write_file(tmp / "file", "x");
  // Read through links: one to an acquisition counts, a dangling one not.
  fs::create_directory_symlink(tmp / "acq00", tmp / "linked");
  fs::create_directory_symlink(tmp / "missing", tmp / "dangling");

  zederid_or::Runtime runtime(2);
  auto run = [&](fs::path root) {
    return boost::asio::co_spawn(runtime.executor(),
                                 list_acquisitions_async(std::move(root), runtime.blocking_pool()),
                                 boost::asio::use_future)
        .get();
  };
  auto listed = run(tmp.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 46u);
  EXPECT_EQ(names_of(*listed), names_of(*list_acquisitions(tmp.path())));
  EXPECT_TRUE(run(tmp / "missing")->empty());
  EXPECT_TRUE(run(tmp / "plain0")->empty());

  // A root that cannot be opened for want of descriptors lists nothing: an
  // error, not an empty root.
  vumi::testing::TakenDescriptors taken;
  ASSERT_TRUE(taken.ok());
  auto short_of_descriptors = run(tmp.path());
  taken.release();
  EXPECT_EQ(short_of_descriptors, std::unexpected(ApiError::Unknown));
  EXPECT_EQ(run(tmp.path())->size(), 46u);
}

}  // namespace
}  // namespace zederid_or::web_api
