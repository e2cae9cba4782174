// Acquisition names in the root: one table of names run against every call
// of names.hpp, on a real root with links and odd names in it.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acquisition/support.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;
using acquisition_test::TempDir;
using acquisition_test::write_file;

// root/     run1/ run2/ (acquisitions), plain_dir/, afile,
//           link_out -> outside/elsewhere/ (an acquisition),
//           link_sibling -> root/run2, link_root -> root,
//           and acquisitions whose names break the rule: "a\b", "tab\there",
//           "bad\xff" (not UTF-8), ".removing" (the store's own)
// outside/  elsewhere/
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"run1", "run2", "a\\b", "tab\there", "bad\xff", ".removing"}) {
      make_acquisition(root_ / name);
    }
    fs::create_directory(root_ / "plain_dir");
    write_file(root_ / "afile", "x");
    make_acquisition(outside_ / "elsewhere");
    fs::create_directory_symlink(outside_ / "elsewhere", root_ / "link_out");
    fs::create_directory_symlink(root_ / "run2", root_ / "link_sibling");
    fs::create_directory_symlink(root_.path(), root_ / "link_root");
  }

  static void make_acquisition(const fs::path& dir) {
    fs::create_directory(dir);
    write_file(dir / "metadata.yml", "name: x\n");
  }

  TempDir root_;
  TempDir outside_;
};

// What each call makes of one name: plain or not, what root_entry and
// open_root_entry refuse (nullopt: they give root/name).
struct NameCase {
  std::string label;
  std::string name;
  bool plain;
  std::optional<NameRefusal> entry;
  std::optional<NameRefusal> opened;
};

TEST_F(NamesTest, EveryCallAgreesOnOneTableOfNames) {
  using enum NameRefusal;
  const std::vector<NameCase> cases = {
      {"empty", "", false, NotPlain, NotPlain},
      {"dot", ".", false, NotPlain, NotPlain},
      {"dot dot", "..", false, NotPlain, NotPlain},
      {"slash", "run1/x", false, NotPlain, NotPlain},
      {"slash up", "../run1", false, NotPlain, NotPlain},
      {"backslash, on disk", "a\\b", false, NotPlain, NotPlain},
      {"tab, on disk", "tab\there", false, NotPlain, NotPlain},
      {"not UTF-8, on disk", "bad\xff", false, NotPlain, NotPlain},
      {"removal directory", ".removing", false, NotPlain, NotPlain},
      {"absolute", (outside_.path() / "elsewhere").string(), false, NotPlain, NotPlain},
      {"NUL", std::string("run\0" "1", 4), false, NotPlain, NotPlain},
      {"newline", "run\n1", false, NotPlain, NotPlain},
      {"unit separator", "a\x1f", false, NotPlain, NotPlain},
      {"DEL", "a\x7f", false, NotPlain, NotPlain},
      {"drive", "C:", false, NotPlain, NotPlain},
      {"drive and name", "z:run1", false, NotPlain, NotPlain},
      {"truncated UTF-8", "m\xc3", false, NotPlain, NotPlain},
      {"digit and colon", "1:x", true, Missing, Missing},
      {"leading colon", ":x", true, Missing, Missing},
      {"three dots", "...", true, Missing, Missing},
      {"other hidden name", ".removing2", true, Missing, Missing},
      {"leading space", " run1", true, Missing, Missing},
      {"UTF-8", "m\xc3\xa9sure", true, Missing, Missing},
      {"255 bytes", std::string(255, 'a'), true, Missing, Missing},
      {"256 bytes", std::string(256, 'a'), true, Missing, Missing},
      {"acquisition", "run1", true, std::nullopt, std::nullopt},
      {"directory", "plain_dir", true, std::nullopt, NotAcquisition},
      {"missing", "missing", true, Missing, Missing},
      {"file", "afile", true, NotDirectory, NotDirectory},
      {"link leading outside", "link_out", true, Link, Link},
      {"link to a sibling", "link_sibling", true, Link, Link},
      {"link to the root", "link_root", true, Link, Link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_plain_name(c.name), c.plain);

    auto entry = root_entry(root_.path(), c.name);
    if (c.entry) {
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error(), *c.entry);
    } else {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(*entry, root_.path() / c.name);
    }

    auto opened = open_root_entry(root_.path(), c.name);
    if (c.opened) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.opened);
    } else {
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->path(), root_.path() / c.name);
    }
  }
}

// A listing shows exactly the names that open: none of the links, none of
// the names that break the rule, though all of them hold metadata.yml.
TEST_F(NamesTest, ListingShowsExactlyTheNamesThatOpen) {
  std::vector<std::string> listed;
  for (const Acquisition& a : root_acquisitions(list_entries(root_.path()))) {
    listed.push_back(a.path().filename().string());
    EXPECT_TRUE(open_root_entry(root_.path(), listed.back()).has_value());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"run1", "run2"}));
}

TEST_F(NamesTest, RootGivenThroughALinkIsTheRootAsGiven) {
  const fs::path alias = outside_ / "alias";
  fs::create_directory_symlink(root_.path(), alias);
  EXPECT_EQ(root_entry(alias, "run1"), alias / "run1");
  EXPECT_EQ(root_entry(alias, "link_sibling"), std::unexpected(NameRefusal::Link));
  EXPECT_EQ(root_acquisitions(list_entries(alias)).size(), 2u);
}

TEST_F(NamesTest, NothingIsInARootThatDoesNotExist) {
  const fs::path gone = root_ / "missing";
  EXPECT_EQ(root_entry(gone, "run1"), std::unexpected(NameRefusal::Missing));
  EXPECT_EQ(root_entry(fs::path{}, "run1"), std::unexpected(NameRefusal::Missing));
  EXPECT_TRUE(root_acquisitions(list_entries(gone)).empty());
}

}  // namespace
