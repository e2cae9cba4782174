// TreeWalk::in_place: a level renamed while the walk is below it, near or
// beyond the descriptors the walk keeps open, is seen at the next check,
// and only below that level.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acquisition/support.hpp"
#include "vumiacq/src/acquisition/tree_walk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;
using acquisition_test::make_deep_tree;
using acquisition_test::TempDir;

// Visits the whole tree, deleting nothing. At its first way back up it
// runs `move`, then notes at every level left whether in_place() holds.
class Recorder final : public TreeWalk::Visitor {
 public:
  TreeWalk::Visit entry(const TreeWalk::Entry&, const Looked& looked) override {
    return looked.directory ? TreeWalk::Visit::Enter : TreeWalk::Visit::Done;
  }
  TreeWalk::Visit failed(const TreeWalk::Entry&, int) override { return TreeWalk::Visit::Kept; }
  TreeWalk::Visit left(const TreeWalk::Entry&, bool) override {
    if (move) std::exchange(move, nullptr)();
    const fs::path where = walk->where({});
    seen.emplace_back(static_cast<std::size_t>(std::distance(where.begin(), where.end())), walk->in_place());
    return TreeWalk::Visit::Done;
  }

  TreeWalk* walk = nullptr;
  std::function<void()> move;
  std::vector<std::pair<std::size_t, bool>> seen;  // (level, in place)
};

struct MoveCase {
  const char* name;
  std::size_t level;  // of the folder moved, the top being 0
  bool out;           // out of the tree, or renamed in its own folder
  TreeWalk::End end;
};

class TreeWalkInPlace : public testing::TestWithParam<MoveCase> {};

TEST_P(TreeWalkInPlace, ARenamedLevelIsSeenBelowItOnly) {
  constexpr std::size_t kDepth = 100;
  const MoveCase c = GetParam();
  TempDir tmp;
  const fs::path anchor = tmp / "anchor";
  fs::create_directories(anchor / "t");
  make_deep_tree(anchor / "t", kDepth);
  fs::path moved = anchor / "t";
  for (std::size_t i = 0; i < c.level; ++i) moved /= "d";

  FileDescriptor anchor_fd(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(anchor_fd);
  const auto anchor_self = look(anchor_fd.get(), "");
  const auto top_self = look(anchor_fd.get(), "t");
  ASSERT_TRUE(anchor_self && top_self);
  FileDescriptor top = open_directory(anchor_fd.get(), "t", *top_self);
  ASSERT_TRUE(top);

  Recorder recorder;
  TreeWalk walk(recorder, TreeWalk::Reading::Once);
  FileDescriptor watches(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watches);
  walk.stay_below(*anchor_self, 1, watches.get());
  recorder.walk = &walk;
  recorder.move = [&] { fs::rename(moved, c.out ? tmp / "outside" : moved.parent_path() / "e"); };
  EXPECT_EQ(walk.run(std::move(top), *top_self), c.end);

  ASSERT_FALSE(recorder.seen.empty());
  EXPECT_EQ(recorder.seen.front().first, kDepth - 1);
  // Out of the tree, the walk cannot climb back past the moved folder once
  // it lies beyond the descriptors it keeps open.
  EXPECT_EQ(recorder.seen.back().first, c.end == TreeWalk::End::Lost ? c.level : 0);
  for (const auto& [level, in_place] : recorder.seen) EXPECT_EQ(in_place, !c.out || level < c.level) << level;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, TreeWalkInPlace,
    testing::Values(MoveCase{"OutFromWithinTheOpenLevels", 90, true, TreeWalk::End::Whole},
                    MoveCase{"OutFromFarAbove", 40, true, TreeWalk::End::Lost},
                    MoveCase{"RenamedInItsOwnFolder", 40, false, TreeWalk::End::Whole},
                    MoveCase{"TheTopOutOfTheAnchor", 0, true, TreeWalk::End::Whole}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

}  // namespace
