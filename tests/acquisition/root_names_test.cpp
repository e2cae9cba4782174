// RootNames on a real root: what each change refuses, holds, the two steps
// of a removal (touching only what the store moved, through descriptors,
// within few of them, faults left for the next start), and changes racing
// each other from many threads.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/src/testing.hpp"
#include "tests/acquisition/support.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/root_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;
using acquisition_test::make_deep_tree;
using acquisition_test::TempDir;
using acquisition_test::write_file;
using Move = RootNames::MoveRefusal;
using Remove = RootNames::RemoveRefusal;

Metadata metadata() {
  return *parse_metadata("params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n");
}

class RootNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(names_.create("run", metadata()).has_value());
    ASSERT_TRUE(names_.create("other", metadata()).has_value());
    fs::create_directory(root_ / "plain_dir");
    write_file(root_ / "afile", "x");
    fs::create_directory(outside_ / "elsewhere");
    write_file(outside_ / "elsewhere" / "metadata.yml", "x");
    write_file(outside_ / "precious", "keep");
    fs::create_directory_symlink(outside_ / "elsewhere", root_ / "link_out");
    fs::create_directory_symlink(root_ / "run", root_ / "link_in");
  }

  bool is_entry(std::string_view name) const { return fs::exists(fs::symlink_status(root_ / name)); }

  // Ends a child process of a death test: its temporary directories go
  // first (no destructor runs).
  [[noreturn]] void exit_child(int code) {
    std::error_code ec;
    fs::remove_all(root_.path(), ec);
    fs::remove_all(outside_.path(), ec);
    std::_Exit(code);
  }

  // In a child of a death test: a start limited to 64 descriptors finishes
  // every removal place, logging nothing.
  [[noreturn]] void next_start_at_64_descriptors() {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) exit_child(2);
    RootNames next_start(root_.path());
    vlog::testing::Capture capture;
    next_start.remove_leftovers();
    for (const auto& e : capture.events()) std::fprintf(stderr, "logged: %s\n", e.message.c_str());
    exit_child(places().empty() && capture.events().empty() ? 0 : 1);
  }

  // The removal places in the root (by name; a look-alike counts too).
  std::vector<fs::path> places() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_.path())) {
      if (e.path().filename().native().starts_with(kRemovalPlacePrefix)) out.push_back(e.path());
    }
    return out;
  }

  TempDir root_;
  TempDir outside_;
  RootNames names_{root_.path()};
};

TEST_F(RootNamesTest, CreateRefusesBadAndTakenNames) {
  for (const char* name : {"", "..", "a/b", "a\\b", "tab\there"}) {
    EXPECT_EQ(names_.create(name, metadata()), std::unexpected(AcquisitionError::InvalidPath)) << name;
  }
  // No name is reserved, not even one that looks like a removal place.
  const std::string lookalike = std::string(kRemovalPlacePrefix) + "abc123";
  for (const std::string& name : {std::string(".removing"), lookalike}) {
    EXPECT_TRUE(names_.create(name, metadata()).has_value()) << name;
    EXPECT_TRUE(open_root_entry(root_.path(), name, EntryUse::Write).has_value()) << name;
  }
  for (const char* name : {"run", "afile", "link_out", "plain_dir"}) {
    EXPECT_EQ(names_.create(name, metadata()), std::unexpected(AcquisitionError::AlreadyExists)) << name;
  }
  EXPECT_FALSE(fs::exists(outside_ / "elsewhere" / "run"));
}

TEST_F(RootNamesTest, MoveRefusals) {
  struct Case {
    const char* source;
    const char* destination;
    Move refusal;
  };
  const Case cases[] = {
      // A missing source wins over a bad destination.
      {"missing", "..", Move::NoSource},
      {"plain_dir", "new", Move::NoSource},
      {"afile", "new", Move::NoSource},
      {"link_out", "new", Move::NoSource},
      {"link_in", "new", Move::NoSource},
      {"a\\b", "new", Move::NoSource},
      {"run", "", Move::BadDestination},
      {"run", "a/b", Move::BadDestination},
      {"run", "run", Move::BadDestination},
      {"run", "other", Move::BadDestination},
      {"run", "plain_dir", Move::BadDestination},
      {"run", "afile", Move::BadDestination},
      {"run", "link_out", Move::BadDestination},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_.move(c.source, c.destination), std::unexpected(c.refusal)) << c.source << " " << c.destination;
  }
  EXPECT_TRUE(fs::is_directory(root_ / "run"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link_out"));
  ASSERT_TRUE(names_.move("run", ".removing").has_value());
  ASSERT_TRUE(names_.move(".removing", "renamed").has_value());
  EXPECT_FALSE(is_entry("run"));
  EXPECT_FALSE(is_entry(".removing"));
  EXPECT_TRUE(fs::exists(root_ / "renamed" / "metadata.yml"));
}

TEST_F(RootNamesTest, AHeldNameIsNeitherMovedNorRemoved) {
  auto first = names_.hold("run");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->acquisition().path(), root_ / "run");
  auto second = names_.hold("run");
  ASSERT_TRUE(second.has_value());
  for (const char* name : {"missing", "plain_dir", "link_in", "link_out", "a\\b"}) {
    EXPECT_FALSE(names_.hold(name).has_value()) << name;
  }

  EXPECT_EQ(names_.move("run", "new"), std::unexpected(Move::Held));
  EXPECT_EQ(names_.remove("run"), std::unexpected(Remove::Held));
  first = names_.hold("other");  // the first hold of "run" goes
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(names_.held("run"));
  EXPECT_EQ(names_.remove("run"), std::unexpected(Remove::Held));
  { auto gone = std::move(*second); }
  EXPECT_FALSE(names_.held("run"));
  EXPECT_TRUE(names_.move("run", "new").has_value());
  EXPECT_EQ(names_.remove("other"), std::unexpected(Remove::Held));
}

TEST_F(RootNamesTest, RemovalFreesTheNameAtOnceAndTheFilesLater) {
  for (int i = 0; i < 50; ++i) write_file(root_ / "run" / std::to_string(i), std::string(1000, 'x'));
  // Links inside the acquisition: removed, never followed.
  fs::create_symlink(outside_ / "precious", root_ / "run" / "to_precious");
  fs::create_directory_symlink(outside_.path(), root_ / "run" / "to_outside");

  const std::vector<std::pair<std::string, Remove>> refused = {
      {"", Remove::NotPlain},          {"..", Remove::NotPlain},         {".removing", Remove::Missing},
      {"missing", Remove::Missing},    {"afile", Remove::NotDirectory},  {"link_out", Remove::NotDirectory},
      {"link_in", Remove::NotDirectory},
  };
  for (const auto& [name, refusal] : refused) EXPECT_EQ(names_.remove(name), std::unexpected(refusal)) << name;

  ASSERT_TRUE(names_.remove("run").has_value());
  ASSERT_TRUE(names_.remove("plain_dir").has_value());  // no acquisition needed
  EXPECT_FALSE(is_entry("run"));
  EXPECT_FALSE(is_entry("plain_dir"));
  // The files wait in one hidden place, beside its marker; the name is
  // already free. The place is no name a client can remove or read.
  ASSERT_EQ(places().size(), 1u);
  const fs::path place = places()[0];
  EXPECT_EQ(std::distance(fs::directory_iterator(place), fs::directory_iterator{}), 3);
  EXPECT_TRUE(fs::is_regular_file(place / kRemovalMarker));
  EXPECT_EQ(names_.remove(place.filename().native()), std::unexpected(Remove::Missing));
  EXPECT_FALSE(open_root_entry(root_.path(), place.filename().native(), EntryUse::Read).has_value());
  ASSERT_TRUE(names_.create("run", metadata()).has_value());
  EXPECT_TRUE(names_.remove("run").has_value());

  names_.remove_leftovers();
  EXPECT_TRUE(places().empty());
  EXPECT_EQ(acquisition_test::file_bytes(outside_ / "precious").size(), 4u);
  EXPECT_TRUE(fs::exists(outside_ / "elsewhere" / "metadata.yml"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link_in"));  // now dangling, but not ours to remove
  // A later removal makes a place again.
  ASSERT_TRUE(names_.remove("other").has_value());
  names_.remove_leftovers();
  EXPECT_TRUE(places().empty());
  EXPECT_FALSE(is_entry("other"));
}

// Every entry below `dir`, links not followed: its kind, and its bytes or
// target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator{}; ++it) {
    const std::string key = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[key] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[key] = "dir";
    } else {
      auto bytes = acquisition_test::file_bytes(it->path());
      out[key] = "file " + std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Only what the store moved is ever removed: a user's ".removing" folder, a
// client's acquisition with a removal place's name, a look-alike whose
// marker is not the store's, and a link to a folder holding a real marker
// stay byte for byte through starts and removals.
TEST_F(RootNamesTest, NothingTheStoreDidNotMoveIsRemoved) {
  // A real marker, to copy.
  ASSERT_TRUE(names_.remove("plain_dir").has_value());
  ASSERT_EQ(places().size(), 1u);
  const auto marker = acquisition_test::file_bytes(places()[0] / kRemovalMarker);
  names_.remove_leftovers();
  ASSERT_TRUE(places().empty());

  fs::create_directories(root_ / ".removing" / "0" / "deep");
  write_file(root_ / ".removing" / "0" / "deep" / "f", "user's own");
  write_file(root_ / ".removing" / "1", "another");
  const std::string client_name = std::string(kRemovalPlacePrefix) + "Ab12Cd";
  ASSERT_TRUE(names_.create(client_name, metadata()).has_value());
  write_file(root_ / client_name / "0.bin", "events");
  const fs::path fake = root_ / (std::string(kRemovalPlacePrefix) + "fake00");
  fs::create_directories(fake / "0");
  write_file(fake / kRemovalMarker, "not the store's\n");
  write_file(fake / "0" / "f", "x");
  write_file(outside_ / kRemovalMarker, marker);
  fs::create_directory(outside_ / "0");
  write_file(outside_ / "0" / "f", "x");
  fs::create_directory_symlink(outside_.path(), root_ / (std::string(kRemovalPlacePrefix) + "link00"));
  const auto before = snapshot(root_.path());
  const auto outside_before = snapshot(outside_.path());

  for (int start = 0; start < 2; ++start) {
    RootNames names(root_.path());
    names.remove_leftovers();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(names.create("n" + std::to_string(i), metadata()).has_value());
      ASSERT_TRUE(names.remove("n" + std::to_string(i)).has_value());
      names.remove_leftovers();
    }
    EXPECT_EQ(snapshot(root_.path()), before) << start;
    EXPECT_EQ(snapshot(outside_.path()), outside_before) << start;
  }
  // A client's acquisition under such a name is one like any other.
  EXPECT_TRUE(names_.move(client_name, "renamed").has_value());
  EXPECT_TRUE(names_.remove("renamed").has_value());
  EXPECT_TRUE(names_.remove(".removing").has_value());
  names_.remove_leftovers();
  EXPECT_FALSE(is_entry(".removing"));
  EXPECT_FALSE(is_entry("renamed"));
}

TEST_F(RootNamesTest, AFileNamedLikeTheOldRemovalFolderLeavesRemovalWorking) {
  write_file(root_ / ".removing", "mine");
  ASSERT_TRUE(names_.remove("run").has_value());
  names_.remove_leftovers();
  EXPECT_FALSE(is_entry("run"));
  EXPECT_TRUE(places().empty());
  EXPECT_EQ(acquisition_test::file_bytes(root_ / ".removing"), acquisition_test::bytes("mine"));
}

// The server's shared tables keep chunk files open; a removal must not leave
// them open, or the space of a removed acquisition stays taken.
TEST_F(RootNamesTest, RemovalClosesTheSharedTablesFiles) {
  auto acq = *Acquisition::open(root_ / "run");
  for (std::uint64_t chunk = 0; chunk < 3; ++chunk) {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(1 << 16).build(acq, chunk);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_event(acquisition_test::bytes("event")));
  }
  auto& tables = SharedChunkTables::instance();
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(tables.read_event(root_ / "run", i));
  auto open_below = [](const fs::path& dir) {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = fs::read_symlink(fd.path(), ec).string();
      // Chunk files; the removal place is a directory held open.
      if (!ec && target.starts_with(dir.string() + "/") && fs::is_regular_file(target)) ++n;
    }
    return n;
  };
  ASSERT_GT(open_below(root_.path()), 0);
  ASSERT_TRUE(names_.remove("run").has_value());
  EXPECT_EQ(open_below(root_.path()), 0);
}

TEST_F(RootNamesTest, LeftoversOfEarlierRunsAreFinishedAtTheNextStart) {
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(names_.create(name, metadata()).has_value());
    fs::create_directories(root_ / name / "deep");
    write_file(root_ / name / "deep" / "f", "x");
  }
  // Two runs, each stopped before its removals were done.
  ASSERT_TRUE(names_.remove("a").has_value());
  ASSERT_TRUE(names_.remove("run").has_value());
  {
    RootNames second(root_.path());
    ASSERT_TRUE(second.remove("b").has_value());
    ASSERT_TRUE(second.remove("plain_dir").has_value());
  }
  EXPECT_EQ(places().size(), 2u);
  RootNames next_start(root_.path());
  ASSERT_TRUE(next_start.remove("other").has_value());
  next_start.remove_leftovers();
  EXPECT_TRUE(places().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"afile", "link_in", "link_out"}));
}

// Notes of deletions in the root, as a marker of an earlier run (this
// build's, or one before it) holds them: a note is finished at the next
// start only when its name, kept exactly, leads to the very folder noted;
// one that cannot tell that folder from a later one (an earlier run's "no
// birth time") leaves the folder as it is, and says so.
TEST_F(RootNamesTest, ANoteIsFinishedOnlyForTheFolderItNames) {
  // A real marker, and the place of an earlier run it lies in.
  ASSERT_TRUE(names_.remove("plain_dir").has_value());
  ASSERT_EQ(places().size(), 1u);
  const fs::path place = places()[0];
  const auto marker_bytes = acquisition_test::file_bytes(place / kRemovalMarker);
  const std::string marker(marker_bytes.begin(), marker_bytes.end());
  fs::remove_all(place / "0");

  struct Case {
    std::string name;
    std::string note;  // "{}" for the inode, "{b}" for the birth time
    bool finished;
  };
  const std::string longest(255, 'l');
  const Case cases[] = {
      {"as written", "at-once {} {b} as written", true},
      {" blank before", "at-once {} {b}  blank before", true},
      {"blanks after  ", "at-once {} {b} blanks after  ", true},
      {longest, "at-once {} {b} " + longest, true},
      {"été – 温度", "at-once {} {b} été – 温度", true},
      {"another birth", "at-once {} 1 another birth", false},
      {"no birth time noted", "at-once {} -1 no birth time noted", false},
      {"no generation", "at-once-generation {} 0 no generation", false},
      {"spaces between", "at-once  {}  {b} spaces between", false},
  };
  std::string notes = marker;
  for (const Case& c : cases) {
    fs::create_directories(root_ / c.name / "sub");
    write_file(root_ / c.name / "sub" / "f", "x");
    struct statx stx {};
    ASSERT_EQ(::statx(AT_FDCWD, (root_ / c.name).c_str(), 0, STATX_INO | STATX_BTIME, &stx), 0);
    ASSERT_TRUE(stx.stx_mask & STATX_BTIME) << "no birth time here";
    std::string line = c.note;
    line.replace(line.find("{}"), 2, std::to_string(stx.stx_ino));
    if (auto at = line.find("{b}"); at != std::string::npos) {
      line.replace(at, 3, std::to_string(stx.stx_btime.tv_sec * 1'000'000'000LL + stx.stx_btime.tv_nsec));
    }
    notes += line + "\n";
  }
  write_file(place / kRemovalMarker, notes);

  RootNames next_start(root_.path());
  vlog::testing::Capture capture;
  next_start.remove_leftovers();
  for (const Case& c : cases) {
    EXPECT_EQ(is_entry(c.name), !c.finished) << c.name;
    if (!c.finished) {
      EXPECT_TRUE(fs::exists(root_ / c.name / "sub" / "f")) << c.name;
    }
  }
  EXPECT_TRUE(places().empty());
  bool said = false;
  for (const auto& e : capture.events()) {
    said |= e.level == vlog::Level::Warn && e.message.find("no birth time noted") != std::string::npos &&
            e.message.find("it stays") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

// A tree far deeper than the descriptors the process may open (the limit
// is set in a child process) is removed all the same.
TEST_F(RootNamesTest, ADeepTreeIsRemovedUnderALowDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_deep_tree(root_ / "run", 1500);
  ASSERT_TRUE(names_.remove("run").has_value());
  EXPECT_EXIT(next_start_at_64_descriptors(), ::testing::ExitedWithCode(0), "");
  names_.remove_leftovers();
  EXPECT_TRUE(places().empty());
}

// Places left by 1,500 interrupted runs are opened and emptied a few at a
// time: all of them go at a start limited to 64 descriptors, with nothing
// logged.
TEST_F(RootNamesTest, ManyPlacesLeftByEarlierRunsGoWithinFewDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(names_.create(name, metadata()).has_value());
    fs::create_directory(root_ / name / "sub");
    write_file(root_ / name / "sub" / "f", "x");
    RootNames run(root_.path());
    ASSERT_TRUE(run.remove(name).has_value());
  }
  ASSERT_EQ(places().size(), 1500u);
  EXPECT_EXIT(next_start_at_64_descriptors(), ::testing::ExitedWithCode(0), "");
}

// A sweep deletes only what the server renamed into a place (of a place an
// earlier run left, its numbered entries): a user's files put there stay,
// through this run and the next start.
TEST_F(RootNamesTest, OnlyWhatTheServerPutIntoAPlaceIsDeleted) {
  ASSERT_TRUE(names_.remove("run").has_value());
  ASSERT_EQ(places().size(), 1u);
  const fs::path ours = places()[0];
  write_file(ours / "mine", "user's");
  fs::create_directory(ours / "7");
  write_file(ours / "7" / "f", "numbered, not renamed in by this run");
  {
    RootNames earlier(root_.path());
    ASSERT_TRUE(earlier.remove("other").has_value());
  }
  ASSERT_EQ(places().size(), 2u);
  const fs::path left = places()[0] == ours ? places()[1] : places()[0];
  write_file(left / "notes", "user's");

  auto entries = [](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const std::string marker(kRemovalMarker);
  names_.remove_leftovers();
  EXPECT_EQ(entries(ours), (std::set<std::string>{marker, "mine", "7"}));
  EXPECT_EQ(entries(left), (std::set<std::string>{marker, "notes"}));
  RootNames next_start(root_.path());
  next_start.remove_leftovers();
  EXPECT_EQ(entries(ours), (std::set<std::string>{marker, "mine"}));
  EXPECT_EQ(entries(left), (std::set<std::string>{marker, "notes"}));
  EXPECT_EQ(acquisition_test::file_bytes(ours / "mine"), acquisition_test::bytes("user's"));
}

// A place moved out of the root is the server's no more: neither the sweep
// under way nor the removals after it touch what it holds, a file put into
// it included.
TEST_F(RootNamesTest, APlaceMovedOutOfTheRootIsLeftAsItIs) {
  for (int i = 0; i < 20; ++i) write_file(root_ / "run" / std::to_string(i), "x");
  ASSERT_TRUE(names_.remove("run").has_value());
  ASSERT_EQ(places().size(), 1u);
  const fs::path moved = outside_ / "moved";
  fs::rename(places()[0], moved);
  write_file(moved / "mine", "user's");
  write_file(moved / "0" / "mine", "user's too");
  const auto before = snapshot(moved);
  {
    vlog::testing::Capture capture;
    names_.remove_leftovers();
    bool warned = false;
    for (const auto& e : capture.events()) warned |= e.level == vlog::Level::Warn;
    EXPECT_TRUE(warned);
  }
  EXPECT_EQ(snapshot(moved), before);
  ASSERT_TRUE(names_.remove("other").has_value());
  names_.remove_leftovers();
  EXPECT_TRUE(places().empty());
  EXPECT_FALSE(is_entry("other"));
  EXPECT_EQ(snapshot(moved), before);
}

bool logged_error(const vlog::testing::Capture& capture, const std::string& text) {
  for (const auto& e : capture.events()) {
    if (e.level == vlog::Level::Error && e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// What cannot be deleted (here a file system mounted inside a removed
// acquisition, never entered) is logged at ERROR with its path, stays in its
// place, is not tried again in the same run, and the next start finishes it.
// A mount namespace of the child's own keeps the mount from the rest.
TEST_F(RootNamesTest, WhatCannotBeDeletedIsLoggedAndFinishedAtTheNextStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::create_directories(root_ / "run" / "mnt");
  fs::create_directories(root_ / "run" / "sub");
  write_file(root_ / "run" / "sub" / "f", "x");
  auto run_in_a_child = [&] {
    const fs::path mount = root_ / "run" / "mnt";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m") != 0) {
      std::perror("mount");
      exit_child(2);
    }
    write_file(mount / "theirs", "kept");
    if (!names_.remove("run")) exit_child(3);
    const fs::path place = places().at(0);
    {
      vlog::testing::Capture capture;
      names_.remove_leftovers();
      if (!logged_error(capture, (place / "0" / "mnt").string())) exit_child(4);
    }
    if (acquisition_test::file_bytes(place / "0" / "mnt" / "theirs") != acquisition_test::bytes("kept")) exit_child(5);
    if (fs::exists(place / "0" / "sub") || !fs::exists(place / kRemovalMarker)) exit_child(6);
    {
      vlog::testing::Capture capture;
      names_.remove_leftovers();
      if (!capture.events().empty()) exit_child(7);
    }
    if (::umount2((place / "0" / "mnt").c_str(), 0) != 0) exit_child(8);
    RootNames next_start(root_.path());
    next_start.remove_leftovers();
    exit_child(places().empty() && !is_entry("run") ? 0 : 9);
  };
  EXPECT_EXIT(run_in_a_child(), ::testing::ExitedWithCode(0), "");
}

// Writers hold names while other threads move, remove and create: a held
// acquisition stays where it is for as long as it is held, nothing fails,
// and every acquisition is accounted for.
TEST_F(RootNamesTest, ChangesRacingHoldsNeverTakeAHeldAcquisition) {
  const std::vector<std::string> pool = {"a", "b", "c", "d", "e", "f"};
  for (const auto& n : {"a", "b", "c"}) ASSERT_TRUE(names_.create(n, metadata()).has_value());
  std::atomic<int> created{3 + 2}, removed{0}, failures{0}, lost_while_held{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto pick = [&](std::mt19937& rng) { return pool[rng() % pool.size()]; };
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        auto hold = names_.hold(pick(rng));
        if (!hold) continue;
        for (int i = 0; i < 20; ++i) {
          if (!fs::exists(hold->acquisition().path() / "metadata.yml")) ++lost_while_held;
        }
      }
    });
  }
  std::vector<std::thread> changers;
  for (int t = 0; t < 4; ++t) {
    changers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < 1000; ++i) {
        switch (rng() % 3) {
          case 0:
            if (auto m = names_.move(pick(rng), pick(rng)); !m && m.error() == Move::Failed) ++failures;
            break;
          case 1:
            if (auto r = names_.remove(pick(rng)); r) ++removed;
            else if (r.error() == Remove::Failed) ++failures;
            break;
          default:
            if (auto c = names_.create(pick(rng), metadata()); c) ++created;
            else if (c.error() != AcquisitionError::AlreadyExists) ++failures;
        }
      }
    });
  }
  for (auto& t : changers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  names_.remove_leftovers();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(lost_while_held, 0);
  // "run" and "other" came from SetUp; plain_dir is removable too.
  int present = 0;
  for (const auto& n : pool) present += fs::exists(root_ / n / "metadata.yml");
  present += fs::exists(root_ / "run") + fs::exists(root_ / "other");
  EXPECT_EQ(present, created - removed);
  EXPECT_TRUE(places().empty());
}

}  // namespace
