// Acquisition names in the root: one table of names run against every call
// of names.hpp, for reading and for writing, on a real root with links (to
// a sibling, out of the root, dangling, to a file, in a loop) and odd names
// in it.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acquisition/support.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;
using acquisition_test::TempDir;
using acquisition_test::write_file;

// root/     run1/ run2/ (acquisitions), .removing/ (an acquisition: no name
//           is reserved), plain_dir/, afile,
//           link_out -> outside/elsewhere/ (an acquisition),
//           link_sibling -> root/run2, link_root -> root,
//           link_plain -> root/plain_dir, link_file -> root/afile,
//           link_chain -> link_sibling, dangling -> root/missing,
//           loop_a -> loop_b -> loop_a,
//           and acquisitions whose names break the rule: "a\b", "tab\there",
//           "bad\xff" (not UTF-8)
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
    fs::create_directory_symlink(root_ / "plain_dir", root_ / "link_plain");
    fs::create_symlink(root_ / "afile", root_ / "link_file");
    fs::create_directory_symlink("link_sibling", root_ / "link_chain");
    fs::create_directory_symlink(root_ / "missing", root_ / "dangling");
    fs::create_directory_symlink("loop_b", root_ / "loop_a");
    fs::create_directory_symlink("loop_a", root_ / "loop_b");
  }

  static void make_acquisition(const fs::path& dir) {
    fs::create_directory(dir);
    write_file(dir / "metadata.yml", "name: x\n");
  }

  TempDir root_;
  TempDir outside_;
};

// What each call makes of one name, read and written: plain or not, what
// root_entry and open_root_entry refuse (nullopt: they give root/name).
struct NameCase {
  std::string label;
  std::string name;
  bool plain;
  std::optional<NameRefusal> entry_read, opened_read;
  std::optional<NameRefusal> entry_write, opened_write;
};

TEST_F(NamesTest, EveryCallAgreesOnOneTableOfNames) {
  using enum NameRefusal;
  const std::optional<NameRefusal> ok;
  const std::vector<NameCase> cases = {
      {"empty", "", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"dot", ".", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"dot dot", "..", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"slash", "run1/x", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"slash up", "../run1", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"backslash, on disk", "a\\b", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"tab, on disk", "tab\there", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"not UTF-8, on disk", "bad\xff", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"absolute", (outside_.path() / "elsewhere").string(), false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"NUL", std::string("run\0" "1", 4), false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"newline", "run\n1", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"unit separator", "a\x1f", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"DEL", "a\x7f", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"drive", "C:", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"drive and name", "z:run1", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"truncated UTF-8", "m\xc3", false, NotPlain, NotPlain, NotPlain, NotPlain},
      {"digit and colon", "1:x", true, Missing, Missing, Missing, Missing},
      {"leading colon", ":x", true, Missing, Missing, Missing, Missing},
      {"three dots", "...", true, Missing, Missing, Missing, Missing},
      {"hidden, on disk", ".removing", true, ok, ok, ok, ok},
      {"other hidden name", ".removing2", true, Missing, Missing, Missing, Missing},
      {"leading space", " run1", true, Missing, Missing, Missing, Missing},
      {"UTF-8", "m\xc3\xa9sure", true, Missing, Missing, Missing, Missing},
      {"255 bytes", std::string(255, 'a'), true, Missing, Missing, Missing, Missing},
      {"256 bytes", std::string(256, 'a'), true, Missing, Missing, Missing, Missing},
      {"acquisition", "run1", true, ok, ok, ok, ok},
      {"directory", "plain_dir", true, ok, NotAcquisition, ok, NotAcquisition},
      {"missing", "missing", true, Missing, Missing, Missing, Missing},
      {"file", "afile", true, NotDirectory, NotDirectory, NotDirectory, NotDirectory},
      {"link leading outside", "link_out", true, ok, ok, Link, Link},
      {"link to a sibling", "link_sibling", true, ok, ok, Link, Link},
      {"link to a link to a sibling", "link_chain", true, ok, ok, Link, Link},
      {"link to the root", "link_root", true, ok, NotAcquisition, Link, Link},
      {"link to a directory", "link_plain", true, ok, NotAcquisition, Link, Link},
      {"link to a file", "link_file", true, NotDirectory, NotDirectory, Link, Link},
      {"dangling link", "dangling", true, Missing, Missing, Link, Link},
      {"link loop", "loop_a", true, Missing, Missing, Link, Link},
  };
  auto expect = [&](const auto& got, const std::optional<NameRefusal>& refusal, const NameCase& c) {
    if (refusal) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *refusal);
    } else {
      ASSERT_TRUE(got.has_value());
      if constexpr (std::is_same_v<std::decay_t<decltype(*got)>, Acquisition>) {
        EXPECT_EQ(got->path(), root_.path() / c.name);
      } else {
        EXPECT_EQ(*got, root_.path() / c.name);
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_plain_name(c.name), c.plain);
    {
      SCOPED_TRACE("read");
      expect(root_entry(root_.path(), c.name, EntryUse::Read), c.entry_read, c);
      expect(open_root_entry(root_.path(), c.name, EntryUse::Read), c.opened_read, c);
    }
    {
      SCOPED_TRACE("write");
      expect(root_entry(root_.path(), c.name, EntryUse::Write), c.entry_write, c);
      expect(open_root_entry(root_.path(), c.name, EntryUse::Write), c.opened_write, c);
    }
  }
}

// A listing shows exactly the names that open for reading: the links to
// acquisitions (wherever they lie) under their own names, and none of the
// names that break the rule, though all of them hold metadata.yml.
TEST_F(NamesTest, ListingShowsExactlyTheNamesThatOpen) {
  std::vector<std::string> listed;
  for (const Acquisition& a : root_acquisitions(*list_entries(root_.path()))) {
    listed.push_back(a.path().filename().string());
    EXPECT_TRUE(open_root_entry(root_.path(), listed.back(), EntryUse::Read).has_value());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".removing", "link_chain", "link_out", "link_sibling", "run1", "run2"}));
}

// Which directory a name leads to, and when an acquisition counts as gone
// from its path.
TEST_F(NamesTest, AnAcquisitionIsGoneWhenItsPathLeadsElsewhere) {
  auto run1 = *open_root_entry(root_.path(), "run1", EntryUse::Read);
  auto link = *open_root_entry(root_.path(), "link_sibling", EntryUse::Read);
  const auto seen1 = directory_identity(run1.path());
  const auto seen_link = directory_identity(link.path());
  ASSERT_TRUE(seen1 && seen_link);
  EXPECT_EQ(seen_link, directory_identity(root_ / "run2"));  // the link's target
  EXPECT_FALSE(acquisition_gone(run1, seen1));
  EXPECT_FALSE(acquisition_gone(link, seen_link));
  EXPECT_TRUE(acquisition_gone(run1, std::nullopt));

  fs::rename(root_ / "run1", root_ / "moved");
  EXPECT_TRUE(acquisition_gone(run1, seen1));
  make_acquisition(root_ / "run1");  // another directory under the old name
  EXPECT_TRUE(acquisition_gone(run1, seen1));
  fs::remove(root_ / "run2" / "metadata.yml");  // no longer an acquisition
  EXPECT_TRUE(acquisition_gone(link, seen_link));
  EXPECT_EQ(directory_identity(root_ / "afile"), std::nullopt);
  EXPECT_EQ(directory_identity(root_ / "dangling"), std::nullopt);
}

TEST_F(NamesTest, RootGivenThroughALinkIsTheRootAsGiven) {
  const fs::path alias = outside_ / "alias";
  fs::create_directory_symlink(root_.path(), alias);
  for (EntryUse use : {EntryUse::Read, EntryUse::Write}) {
    EXPECT_EQ(root_entry(alias, "run1", use), alias / "run1");
  }
  EXPECT_EQ(root_entry(alias, "link_sibling", EntryUse::Read), alias / "link_sibling");
  EXPECT_EQ(root_entry(alias, "link_sibling", EntryUse::Write), std::unexpected(NameRefusal::Link));
  EXPECT_EQ(root_acquisitions(*list_entries(alias)).size(), 6u);
}

TEST_F(NamesTest, NothingIsInARootThatDoesNotExist) {
  const fs::path gone = root_ / "missing";
  for (EntryUse use : {EntryUse::Read, EntryUse::Write}) {
    EXPECT_EQ(root_entry(gone, "run1", use), std::unexpected(NameRefusal::Missing));
    EXPECT_EQ(root_entry(fs::path{}, "run1", use), std::unexpected(NameRefusal::Missing));
  }
  EXPECT_TRUE(root_acquisitions(*list_entries(gone)).empty());
}

}  // namespace
