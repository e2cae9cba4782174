// TreeWalk::in_place: a level renamed while the walk is below it, near or
// beyond the descriptors the walk keeps open, is seen at the next check,
// and only below that level; with the walk's inotify watches and without
// them (every check a climb, in a chain deeper than one climb's path too).
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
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
  std::size_t depth = 100;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// The case, and whether the walk has an inotify instance for its watches.
class TreeWalkInPlace : public testing::TestWithParam<std::tuple<MoveCase, bool>> {};

TEST_P(TreeWalkInPlace, ARenamedLevelIsSeenBelowItOnly) {
  const auto [c, watched] = GetParam();
  const std::size_t kDepth = c.depth;
  TempDir tmp;
  const fs::path anchor = tmp / "anchor";
  fs::create_directories(anchor / "t");
  make_deep_tree(anchor / "t", static_cast<int>(kDepth));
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
  FileDescriptor watches(watched ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1);
  ASSERT_EQ(static_cast<bool>(watches), watched);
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
    testing::Combine(
        testing::Values(MoveCase{"OutFromWithinTheOpenLevels", 90, true, TreeWalk::End::Whole},
                        MoveCase{"OutFromFarAbove", 40, true, TreeWalk::End::Lost},
                        MoveCase{"RenamedInItsOwnFolder", 40, false, TreeWalk::End::Whole},
                        MoveCase{"TheTopOutOfTheAnchor", 0, true, TreeWalk::End::Whole},
                        // A climb to the anchor longer than one path of "..".
                        MoveCase{"OutNearTheBottomOfALongChain", TreeWalk::kClimb + 90, true, TreeWalk::End::Whole,
                                 TreeWalk::kClimb + 100},
                        MoveCase{"OutNearTheTopOfALongChain", 20, true, TreeWalk::End::Lost, TreeWalk::kClimb + 100}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<MoveCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Watched" : "Unwatched");
    });

}  // namespace
