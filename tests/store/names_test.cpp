// Acquisition names and root containment: one table of names run against
// every call of names.hpp, on a real root with links in it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/store/support.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;
using store_test::TempDir;
using store_test::write_file;

// root/        run1/ run2/ (acquisitions), afile, link_out -> outside/elsewhere,
//              link_sibling -> root/run2, link_root -> root
// outside/     elsewhere/
class NamesTest : public ::testing::Test {
 protected:
  // There are two acquisition directories, each with a `metadata.yml`, and a plain file beside
  // them.
  void SetUp() override {
    for (const char* name : {"run1", "run2"}) {
      fs::create_directory(root_ / name);
      write_file(root_ / name / "metadata.yml", "name: x\n");
    }
    write_file(root_ / "afile", "x");
    fs::create_directory(outside_ / "elsewhere");
    fs::create_directory_symlink(outside_ / "elsewhere", root_ / "link_out");
    fs::create_directory_symlink(root_ / "run2", root_ / "link_sibling");
    // The link to the root itself resolves to the root, not to a child of it.
    fs::create_directory_symlink(root_.path(), root_ / "link_root");
  }

  // The two roots are separate temporary directories, so `outside_` never lies beneath `root_`.
  TempDir root_;
  TempDir outside_;
};

// What each call makes of one name: plain or not, whether child_of gives
// root/name, and what removable_child answers (nullopt: the directory).
struct NameCase {
  std::string label;
  std::string name;
  bool plain;
  bool child;
  std::optional<RemovalRefusal> removal;
};

// Each row is run through three calls. For example, "256 bytes" is a plain name, but `child_of`
// refuses it. "link to a sibling" is accepted by `child_of`, yet `removable_child` refuses it as a
// link.
TEST_F(NamesTest, EveryCallAgreesOnOneTableOfNames) {
  using enum RemovalRefusal;
  const std::vector<NameCase> cases = {
      {"empty", "", false, false, NotPlain},
      {"dot", ".", false, false, NotPlain},
      {"dot dot", "..", false, false, NotPlain},
      {"slash", "run1/x", false, false, NotPlain},
      {"slash up", "../run1", false, false, NotPlain},
      {"backslash", "a\\b", false, false, NotPlain},
      {"absolute", (outside_.path() / "elsewhere").string(), false, false, NotPlain},
      {"NUL", std::string("run\0" "1", 4), false, false, NotPlain},
      {"newline", "run\n1", false, false, NotPlain},
      {"unit separator", "a\x1f", false, false, NotPlain},
      {"DEL", "a\x7f", false, false, NotPlain},
      {"drive", "C:", false, false, NotPlain},
      {"drive and name", "z:run1", false, false, NotPlain},
      {"digit and colon", "1:x", true, true, Missing},
      {"leading colon", ":x", true, true, Missing},
      {"three dots", "...", true, true, Missing},
      {"leading space", " run1", true, true, Missing},
      {"UTF-8", "m\xc3\xa9sure", true, true, Missing},
      {"255 bytes", std::string(255, 'a'), true, true, Missing},
      // Past the file system's limit: nothing can be looked up under it.
      {"256 bytes", std::string(256, 'a'), true, false, Missing},
      {"acquisition", "run1", true, true, std::nullopt},
      {"missing", "missing", true, true, Missing},
      {"file", "afile", true, true, NotDirectory},
      {"link leading outside", "link_out", true, false, Link},
      {"link to a sibling", "link_sibling", true, true, Link},
      {"link to the root", "link_root", true, false, Link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_plain_name(c.name), c.plain);

    // When `child_of` succeeds, it returns `root / name` exactly as joined, without resolving
    // links.
    auto child = child_of(root_.path(), c.name);
    EXPECT_EQ(child.has_value(), c.child);
    if (child) {
      EXPECT_EQ(*child, root_.path() / c.name);
    }

    auto removable = removable_child(root_.path(), c.name);
    if (c.removal) {
      ASSERT_FALSE(removable.has_value());
      EXPECT_EQ(removable.error(), *c.removal);
    } else {
      ASSERT_TRUE(removable.has_value());
      // By contrast, a removable child is returned as the canonical path.
      EXPECT_EQ(*removable, fs::canonical(root_ / c.name));
    }
  }
}

TEST_F(NamesTest, StrictlyInsideResolvesLinksAndMissingParts) {
  const fs::path root = root_.path();
  struct Case {
    fs::path path;
    bool inside;
  };
  // The root itself is not inside. A missing path below the root counts as inside.
  // `link_root/run1` is inside because it resolves to `root/run1`, while `link_out/missing`
  // resolves outside.
  const std::vector<Case> cases = {
      {root, false},
      {root / ".", false},
      {root / "run1", true},
      {root / "." / "run1", true},
      {root / "run1" / ".." / "run2", true},
      {root / "run1" / ".." / "..", false},
      {root / "missing", true},
      {root / "missing" / "deeper", true},
      {root / "link_sibling", true},
      {root / "link_out", false},
      {root / "link_out" / "missing", false},
      {root / "link_root", false},
      {root / "link_root" / "run1", true},
      {outside_.path() / "elsewhere", false},
      {fs::path("/"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strictly_inside(root, c.path), c.inside) << c.path;
  }
}

TEST_F(NamesTest, RootGivenThroughALinkIsResolved) {
  const fs::path alias = outside_ / "alias";
  fs::create_directory_symlink(root_.path(), alias);

  // Links are resolved on both sides, so the alias and the real root contain the same children.
  EXPECT_TRUE(strictly_inside(alias, root_ / "run1"));
  EXPECT_TRUE(strictly_inside(root_.path(), alias / "run1"));
  // `child_of` keeps the alias prefix as given, while `removable_child` below returns the real
  // canonical path.
  EXPECT_EQ(child_of(alias, "run1"), alias / "run1");
  auto removable = removable_child(alias, "run1");
  ASSERT_TRUE(removable.has_value());
  EXPECT_EQ(*removable, fs::canonical(root_ / "run1"));
}

TEST_F(NamesTest, NothingIsInsideARootThatDoesNotExist) {
  // Because this root does not exist, every call refuses, and `removable_child` reports `Missing`.
  const fs::path gone = root_ / "missing";
  EXPECT_FALSE(strictly_inside(gone, gone / "run1"));
  EXPECT_EQ(child_of(gone, "run1"), std::nullopt);
  auto removable = removable_child(gone, "run1");
  ASSERT_FALSE(removable.has_value());
  EXPECT_EQ(removable.error(), RemovalRefusal::Missing);
}

}  // namespace
