// RootNames on a real root: what each change refuses, holds, the two steps
// of a removal, and changes racing each other from many threads.
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acquisition/support.hpp"
#include "vumiacq/src/acquisition/chunk.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/root_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumiacq::acquisition;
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

  TempDir root_;
  TempDir outside_;
  RootNames names_{root_.path()};
};

TEST_F(RootNamesTest, CreateRefusesBadAndTakenNames) {
  for (const char* name : {"", "..", "a/b", "a\\b", ".removing", "tab\there"}) {
    EXPECT_EQ(names_.create(name, metadata()), std::unexpected(AcquisitionError::InvalidPath)) << name;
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
      {"run", ".removing", Move::BadDestination},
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
  ASSERT_TRUE(names_.move("run", "renamed").has_value());
  EXPECT_FALSE(is_entry("run"));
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
  // A link inside the acquisition: removed, never followed.
  fs::create_symlink(outside_ / "precious", root_ / "run" / "to_precious");

  const std::vector<std::pair<std::string, Remove>> refused = {
      {"", Remove::NotPlain},          {"..", Remove::NotPlain},         {".removing", Remove::NotPlain},
      {"missing", Remove::Missing},    {"afile", Remove::NotDirectory},  {"link_out", Remove::NotDirectory},
      {"link_in", Remove::NotDirectory},
  };
  for (const auto& [name, refusal] : refused) EXPECT_EQ(names_.remove(name), std::unexpected(refusal)) << name;

  ASSERT_TRUE(names_.remove("run").has_value());
  ASSERT_TRUE(names_.remove("plain_dir").has_value());  // no acquisition needed
  EXPECT_FALSE(is_entry("run"));
  EXPECT_FALSE(is_entry("plain_dir"));
  // The files wait in the hidden directory; the name is already free.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".removing"), fs::directory_iterator{}), 2);
  ASSERT_TRUE(names_.create("run", metadata()).has_value());
  EXPECT_TRUE(names_.remove("run").has_value());

  names_.remove_leftovers();
  EXPECT_FALSE(is_entry(".removing"));
  EXPECT_EQ(acquisition_test::file_bytes(outside_ / "precious").size(), 4u);
  EXPECT_TRUE(fs::is_symlink(root_ / "link_in"));  // now dangling, but not ours to remove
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
      if (!ec && target.starts_with(dir.string() + "/")) ++n;
    }
    return n;
  };
  ASSERT_GT(open_below(root_.path()), 0);
  ASSERT_TRUE(names_.remove("run").has_value());
  EXPECT_EQ(open_below(root_.path()), 0);
}

TEST_F(RootNamesTest, LeftoversOfAnEarlierRunAreRemovedAndTheirNumbersSkipped) {
  for (const char* n : {"0", "1"}) {
    fs::create_directories(root_ / ".removing" / n / "deep");
    write_file(root_ / ".removing" / n / "deep" / "f", "x");
  }
  ASSERT_TRUE(names_.remove("run").has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".removing"), fs::directory_iterator{}), 3);
  RootNames next_start(root_.path());
  next_start.remove_leftovers();
  EXPECT_FALSE(is_entry(".removing"));
}

TEST_F(RootNamesTest, ARemovalDirectoryThatIsALinkIsNeverUsed) {
  fs::create_directory_symlink(outside_.path(), root_ / ".removing");
  EXPECT_EQ(names_.remove("run"), std::unexpected(Remove::Failed));
  EXPECT_TRUE(fs::is_directory(root_ / "run"));
  names_.remove_leftovers();
  EXPECT_TRUE(fs::exists(outside_ / "precious"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".removing"));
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
  EXPECT_FALSE(is_entry(".removing"));
}

}  // namespace
