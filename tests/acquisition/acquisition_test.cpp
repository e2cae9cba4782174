// Acquisition directories: validity, create, name, metadata, size,
// calibration files, move and listing.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/src/testing.hpp"
#include "support.hpp"
#include "tests/support/file_limit.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/root_names.hpp"

namespace {

using namespace vumiacq::acquisition;
using namespace acquisition_test;

// The metadata used by most tests; CreateWritesMetadataAndOpens checks its exact YAML form.
Metadata sample_metadata() {
  Metadata m;
  m.params.model = "lorim96";
  m.params.channels = 4;
  m.params.windows = 8;
  m.params.samples = 32;
  m.params.extra.emplace_back("num_chips", std::uint64_t{2});
  m.registers.emplace_back(std::uint64_t{16}, std::uint64_t{255});
  return m;
}

std::vector<std::string> names_of(const std::vector<Acquisition>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.name().value_or("<none>"));
  return out;
}

// Names of the entries of `root` that hold metadata.yml, in directory order.
std::vector<std::string> expected_listing(const fs::path& root) {
  // Built from a plain directory iteration, so a listing that matches it keeps directory order
  // rather than any sorting.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root))
    if (fs::is_directory(e.path()) && fs::exists(e.path() / "metadata.yml"))
      out.push_back(e.path().filename().string());
  return out;
}

TEST(AcquisitionError, MessagesAndDebugForms) {
  // display_text gives the fixed user messages, while debug_text names the kind, with an
  // AccessError's detail quoted and its inner quotes escaped.
  EXPECT_EQ(AcquisitionError(AcquisitionError::InvalidPath).display_text(), "invalid path");
  EXPECT_EQ(AcquisitionError(AcquisitionError::NoSuchMiscData).display_text(), "invalid calibration type");
  EXPECT_EQ(AcquisitionError(AcquisitionError::MetadataMissing).display_text(),
            "metadata must be written before events");
  auto access = AcquisitionError::access("Permission \"denied\"");
  EXPECT_EQ(access.display_text(), "cannot access some portion of the acquisition");
  EXPECT_EQ(access.debug_text(), "AccessError(\"Permission \\\"denied\\\"\")");
  EXPECT_EQ(AcquisitionError(AcquisitionError::FullChunk).debug_text(), "FullChunk");
  EXPECT_EQ((MetadataFormatError{MetadataFormatError::Yaml, "x"}).display_text(), "failed to serialized");
  EXPECT_EQ((MetadataFormatError{MetadataFormatError::Unreadable, ""}).display_text(), "invalid metadata format");
}

TEST(Acquisition, ValidityTest) {
  TempDir tmp;
  // The cases are a proper directory, one whose metadata.yml is itself a directory, a symlink to a
  // valid one, a directory without metadata, a regular file, a missing path, and a directory whose
  // acquisition sits one level down.
  make_acquisition_dir(tmp / "good");
  fs::create_directories(tmp / "dir_meta" / "metadata.yml");
  fs::create_directory(tmp / "no_meta");
  write_file(tmp / "file", "x");
  fs::create_directory(tmp / "nested");
  make_acquisition_dir(tmp / "nested" / "inner");
  fs::create_directory_symlink(tmp / "good", tmp / "link");

  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {{"good", true},   {"dir_meta", true}, {"link", true},   {"no_meta", false},
                        {"file", false},  {"missing", false}, {"nested", false}};
  // is_valid and open must agree, and each invalid case must fail open with InvalidPath.
  for (const auto& c : cases) {
    EXPECT_EQ(Acquisition::is_valid(tmp / c.name), c.valid) << c.name;
    auto opened = Acquisition::open(tmp / c.name);
    EXPECT_EQ(opened.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(opened.error(), AcquisitionError::InvalidPath);
    }
  }
  // A NUL byte would make the system calls see only the part before it.
  const std::string with_nul = (tmp / "good").string() + std::string("\0x", 2);
  EXPECT_FALSE(Acquisition::is_valid(with_nul));
  EXPECT_EQ(Acquisition::create(with_nul, sample_metadata()).error(), AcquisitionError::InvalidPath);
  // The path is kept exactly as given.
  fs::path relative_ish = tmp.path() / "." / "good";
  // The "." in the middle is not normalised away by open.
  EXPECT_EQ(Acquisition::open(relative_ish)->path(), relative_ish);
}

TEST(Acquisition, CreateWritesMetadataAndOpens) {
  TempDir tmp;
  // Set up before create so that the debug line it logs is captured.
  vlog::testing::Capture capture;
  auto acq = Acquisition::create(tmp / "run1", sample_metadata());
  ASSERT_TRUE(acq) << acq.error().debug_text();
  EXPECT_EQ(acq->name(), "run1");
  auto text = acq->metadata_str();
  ASSERT_TRUE(text);
  // The extra parameter "num_chips" follows the fixed ones inside params, and each register pair
  // is written as key: value.
  EXPECT_EQ(*text,
            "params:\n  model: lorim96\n  channels: 4\n  windows: 8\n  samples: 32\n  num_chips: 2\n"
            "registers:\n  16: 255\n");
  auto meta = acq->metadata();
  ASSERT_TRUE(meta);
  // Parsing the file again gives the same Metadata that was written.
  EXPECT_EQ(*meta, sample_metadata());

  bool debug_line = false;
  for (const auto& e : capture.events())
    if (e.target == "vumiacq::acquisition" && e.message.starts_with("Creating acquisition: \""))
      debug_line = true;
  EXPECT_TRUE(debug_line);
}

TEST(Acquisition, CreateFailures) {
  TempDir tmp;
  make_acquisition_dir(tmp / "taken");
  fs::create_directory(tmp / "empty_taken");
  Metadata bad = sample_metadata();
  // A second "model" key collides with the fixed one, so this metadata cannot be written.
  bad.params.extra.emplace_back("model", "again");

  struct Case {
    const char* name;
    fs::path root;
    Metadata metadata;
    AcquisitionError::Kind error;
  };
  // An empty existing directory is refused just like an acquisition, and a missing parent gives
  // InvalidPath instead of a created chain of directories.
  const Case cases[] = {
      {"existing_acquisition", tmp / "taken", sample_metadata(), AcquisitionError::AlreadyExists},
      {"existing_directory", tmp / "empty_taken", sample_metadata(), AcquisitionError::AlreadyExists},
      {"missing_parent", tmp / "no" / "parent", sample_metadata(), AcquisitionError::InvalidPath},
      {"unwritable_metadata", tmp / "fresh", bad, AcquisitionError::InvalidMetadata},
  };
  for (const auto& c : cases) {
    vlog::testing::Capture capture;
    auto r = Acquisition::create(c.root, c.metadata);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    auto events = capture.events();
    ASSERT_FALSE(events.empty());
    // Each failure ends with an Error event whose "error" field is the error's display text.
    const auto& last = events.back();
    EXPECT_EQ(last.level, vlog::Level::Error) << c.name;
    ASSERT_NE(last.field("error"), nullptr);
    EXPECT_EQ(*last.field("error"), r.error().display_text());
  }
  // Nothing was touched or left behind.
  EXPECT_TRUE(fs::is_empty(tmp / "empty_taken"));
  EXPECT_FALSE(fs::exists(tmp / "no"));
  EXPECT_FALSE(fs::exists(tmp / "fresh"));
}

TEST(Acquisition, CreateRemovesItsDirectoryWhenMetadataCannotBeWritten) {
  TempDir tmp;
  // A directory path so long that mkdir works but "<path>/metadata.yml"
  // exceeds PATH_MAX.
  fs::path deep = tmp.path();
  // Components of 200 characters stay under the per-name limit while the whole path grows past
  // 4000 bytes.
  while (deep.native().size() < 4000) {
    deep /= std::string(200, 'd');
    fs::create_directory(deep);
  }
  // With deep at most 4093 bytes, root ends at 4094 bytes, under 4096, so mkdir succeeds, while
  // adding "/metadata.yml" (13 bytes) makes 4107, too long for the file. Example: a 4000-byte deep
  // leaves room 93.
  std::size_t room = 4094 - deep.native().size() - 1;
  fs::path root = deep / std::string(std::min<std::size_t>(room, 200), 'r');
  ASSERT_LT(root.native().size(), 4096u);
  ASSERT_GT((root / "metadata.yml").native().size(), 4095u);
  auto r = Acquisition::create(root, sample_metadata());
  ASSERT_FALSE(r);
  // Failing after mkdir gives CreationError, and the directory just made is removed again.
  EXPECT_EQ(r.error(), AcquisitionError::CreationError);
  EXPECT_FALSE(fs::exists(root));
}

TEST(Acquisition, NameIsTheLastPlainComponent) {
  TempDir tmp;
  make_acquisition_dir(tmp / "run");
  struct Case {
    fs::path path;
    std::optional<std::string> name;
  };
  // A trailing slash still names "run"; paths ending in "." or "..", and the root, have no name.
  const Case cases[] = {
      {tmp / "run", "run"},
      {tmp.path().string() + "/run/", "run"},
      {tmp / "run" / ".", std::nullopt},
      {tmp / "run" / "..", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto acq = Acquisition::open(c.path);
    if (!acq) continue;  // "/" has no metadata.yml; name() is what matters below
    EXPECT_EQ(acq->name(), c.name) << c.path;
  }
  // A last component that is not valid UTF-8 gives no name, even though the acquisition opens.
  fs::path odd = tmp.path() / std::string("bad\xff");
  make_acquisition_dir(odd);
  EXPECT_EQ(Acquisition::open(odd)->name(), std::nullopt);
}

TEST(Acquisition, MetadataReadFailures) {
  TempDir tmp;
  fs::create_directories(tmp / "dir_meta" / "metadata.yml");
  fs::create_directory(tmp / "bad_utf8");
  write_file(tmp / "bad_utf8" / "metadata.yml", std::string("params: \xff\n"));
  fs::create_directory(tmp / "not_metadata");
  write_file(tmp / "not_metadata" / "metadata.yml", "just: text\n");

  fs::create_directory(tmp / "fifo_meta");
  ASSERT_EQ(::mkfifo((tmp / "fifo_meta" / "metadata.yml").c_str(), 0644), 0);

  // A directory, invalid UTF-8 and a FIFO in place of metadata.yml all fail as AccessError with
  // the same detail, and metadata() reports Unreadable for each.
  for (const char* name : {"dir_meta", "bad_utf8", "fifo_meta"}) {
    auto acq = Acquisition::open(tmp / name);
    ASSERT_TRUE(acq) << name;
    auto text = acq->metadata_str();
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error(), AcquisitionError::AccessError);
    EXPECT_EQ(text.error().detail(), "failed to read metadata");
    EXPECT_EQ(acq->metadata().error().kind, MetadataFormatError::Unreadable);
  }
  auto acq = Acquisition::open(tmp / "not_metadata");
  ASSERT_TRUE(acq);
  // Valid text that is not acquisition metadata reads fine as a string but fails parsing with the
  // kind Yaml.
  EXPECT_EQ(*acq->metadata_str(), "just: text\n");
  EXPECT_EQ(acq->metadata().error().kind, MetadataFormatError::Yaml);
}

// Oversized files are refused from their size, before a byte is read: the
// sparse files here would take gigabytes of memory to read.
TEST(Acquisition, OversizedFilesAreRefusedUnread) {
  TempDir tmp;
  auto acq = Acquisition::open(make_acquisition_dir(tmp / "acq"));
  ASSERT_TRUE(acq);
  // Creates an empty file and extends it to `size` bytes without writing any data.
  const auto sized = [](const fs::path& p, std::uint64_t size) {
    write_file(p, "");
    fs::resize_file(p, size);
  };
  sized(tmp / "acq" / "metadata.yml", kMaxMetadataFileSize + 1);
  auto text = acq->metadata_str();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), AcquisitionError::AccessError);
  EXPECT_EQ(text.error().detail(), "failed to read metadata");
  EXPECT_EQ(acq->metadata().error().kind, MetadataFormatError::Unreadable);
  // At the limit it is read (and is no YAML).
  sized(tmp / "acq" / "metadata.yml", kMaxMetadataFileSize);
  // A file of exactly kMaxMetadataFileSize bytes is still read in full.
  EXPECT_EQ(acq->metadata_str()->size(), kMaxMetadataFileSize);

  // Calibration files have their own limit, kMaxMiscDataSize, checked the same way before reading.
  sized(tmp / "acq" / "readout_metadata", kMaxMiscDataSize + 1);
  auto misc = acq->read_misc_data(MiscDataKind::readout_metadata);
  ASSERT_FALSE(misc);
  EXPECT_EQ(misc.error(), AcquisitionError::AccessError);
  EXPECT_EQ(misc.error().detail(), "File too large");
  sized(tmp / "acq" / "readout_metadata", 4096);
  // A 4096-byte file, well under that limit, is read whole.
  EXPECT_EQ(acq->read_misc_data(MiscDataKind::readout_metadata)->data.size(), 4096u);
}

TEST(Acquisition, TotalSizeCountsTreeAndLinksThemselves) {
  TempDir tmp;
  fs::path dir = make_acquisition_dir(tmp / "acq");
  auto meta_size = fs::file_size(dir / "metadata.yml");
  write_file(dir / "a", std::string(100, 'a'));
  fs::create_directories(dir / "sub" / "deeper");
  write_file(dir / "sub" / "b", std::string(30, 'b'));
  write_file(dir / "sub" / "deeper" / "c", std::string(7, 'c'));
  write_file(tmp / "big", std::string(100000, 'x'));
  // One link points to a 100000-byte file outside the tree and one to the parent directory, which
  // the walk must not follow.
  fs::create_symlink(tmp / "big", dir / "link");
  fs::create_directory_symlink(tmp.path(), dir / "dirlink");
  // lstat gives each link's own size, which is what the walk is expected to add.
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  std::uint64_t link_size = st.st_size;
  ASSERT_EQ(::lstat((dir / "dirlink").c_str(), &st), 0);
  std::uint64_t dirlink_size = st.st_size;

  auto acq = Acquisition::open(dir);
  auto size = acq->total_size();
  ASSERT_TRUE(size);
  // Only regular files and links add to the total: directories count nothing, and the 100000
  // linked bytes are left out.
  EXPECT_EQ(*size, meta_size + 100 + 30 + 7 + link_size + dirlink_size);

  fs::remove_all(dir);
  // The handle outlives its tree, but sizing it then fails.
  auto gone = acq->total_size();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail(), "failed to read acquisition");
}

// A calibration file written meanwhile passes through a temporary name: the
// size is of what the listing finds still there, never a failure.
TEST(Acquisition, TotalSizeWhileCalibrationFilesAreWritten) {
  TempDir tmp;
  auto acq = Acquisition::open(make_acquisition_dir(tmp / "acq"));
  ASSERT_TRUE(acq);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  // Keeps rewriting one calibration file, each time through a temporary name, while the main
  // thread sizes the directory.
  std::thread writer([&] {
    const std::vector<std::uint8_t> data(1000, 'c');
    while (!stop) {
      if (acq->write_misc_data(MiscDataKind::pedestals_calibration, data)) ++writes;
    }
  });
  int failures = 0;
  // Runs at least 10000 sizings and keeps going until the writer has finished 500 writes, so
  // sizing overlaps many writes.
  for (int i = 0; i < 10000 || writes < 500; ++i) {
    if (!acq->total_size()) ++failures;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

// Runs `body` on a thread of a `stack`-byte stack.
void on_small_stack(std::size_t stack, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // std::thread offers no way to choose a stack size, hence the raw pthread attributes.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, stack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The function is passed by address; it stays alive because the thread is joined before this
  // helper returns.
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// A chain of 3,000 folders: its exact size, within a few descriptors and a
// stack that one frame a level would overflow.
TEST(Acquisition, TotalSizeOfADeepChain) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  // The returned value is the byte count the walk must add to the size of metadata.yml.
  const std::uint64_t files = make_deep_tree(dir, 3000, "sized");
  auto acq = Acquisition::open(dir);
  ASSERT_TRUE(acq);
  std::expected<std::uint64_t, AcquisitionError> size = 0;
  {
    // The walk must finish within this limit of 64, far fewer than the 3000 levels, and on a 256
    // KiB stack.
    vumi::testing::FileLimit limit(64);
    ASSERT_TRUE(limit.ok());
    on_small_stack(256 * 1024, [&] { size = acq->total_size(); });
  }
  ASSERT_TRUE(size) << size.error().debug_text();
  EXPECT_EQ(*size, fs::file_size(dir / "metadata.yml") + files);
  // Deeper than std::filesystem can remove.
  RootNames names(tmp.path());
  // RootNames does the removal because the chain is too deep for std::filesystem; the temporary
  // directory must end up empty.
  ASSERT_TRUE(names.remove("acq"));
  names.remove_leftovers();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Out of descriptors at any step of the walk: an error with errno EMFILE,
// never a smaller size; with enough of them, the size.
TEST(Acquisition, TotalSizeOutOfDescriptorsIsAnError) {
  TempDir tmp;
  const fs::path dir = make_acquisition_dir(tmp / "acq");
  fs::create_directories(dir / "a" / "b");
  write_file(dir / "a" / "b" / "f", "12345");
  write_file(dir / "a" / "g", "678");
  auto acq = Acquisition::open(dir);
  ASSERT_TRUE(acq);
  const auto whole = acq->total_size();
  ASSERT_TRUE(whole);
  bool sized = false;
  // Each round takes every free descriptor, hands back `free` of them (0, 1, 2 and so on) and
  // sizes the tree; the loop stops at the first success.
  for (int free = 0; free < 32 && !sized; ++free) {
    vumi::testing::FileLimit limit(128);
    ASSERT_TRUE(limit.ok());
    std::vector<int> taken;
    // Opens /dev/null until the process has no descriptor left, and the next line checks that it
    // stopped on EMFILE.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (int i = 0; i < free; ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    errno = 0;
    const auto size = acq->total_size();
    // Saved before the closes below can change errno.
    const int err = errno;
    for (int fd : taken) ::close(fd);
    // A size, when one comes back, must be the full size, and a failure must carry EMFILE; some
    // count of free descriptors below 32 must be enough.
    if (size) {
      EXPECT_EQ(*size, *whole) << free;
      sized = true;
    } else {
      EXPECT_EQ(err, EMFILE) << free;
    }
  }
  EXPECT_TRUE(sized);
}

TEST(Acquisition, MiscDataRoundTrip) {
  TempDir tmp;
  auto acq = Acquisition::open(make_acquisition_dir(tmp / "acq"));
  ASSERT_TRUE(acq);
  // Before any write, every kind reads as NoSuchMiscData.
  for (MiscDataKind kind : kAllMiscDataKinds) {
    auto missing = acq->read_misc_data(kind);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AcquisitionError::NoSuchMiscData);
    EXPECT_EQ(missing.error().display_text(), "invalid calibration type");
  }
  // Empty, short, large and then short again: the last write shows that the file is replaced, with
  // none of the earlier 100000 bytes left after it.
  const Bytes payloads[] = {Bytes{}, bytes("first"), Bytes(100000, 0xAB), bytes("x")};
  for (const Bytes& data : payloads) {
    ASSERT_TRUE(acq->write_misc_data({data, MiscDataKind::pedestals_calibration}));
    auto read = acq->read_misc_data(MiscDataKind::pedestals_calibration);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data, data);
    EXPECT_EQ(read->kind, MiscDataKind::pedestals_calibration);
    EXPECT_EQ(file_bytes(tmp / "acq" / "pedestals_calibration"), data);
  }
  // Only the calibration file and metadata are there: no temporaries left.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tmp / "acq")) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"metadata.yml", "pedestals_calibration"}));

  // A directory and a FIFO where calibration files belong must fail as AccessError with a detail,
  // not read as missing.
  fs::create_directory(tmp / "acq" / "timing_calibration");
  ASSERT_EQ(::mkfifo((tmp / "acq" / "adc2mv_calibration").c_str(), 0644), 0);
  for (MiscDataKind kind : {MiscDataKind::timing_calibration, MiscDataKind::adc2mv_calibration}) {
    auto odd = acq->read_misc_data(kind);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), AcquisitionError::AccessError);
    EXPECT_FALSE(odd.error().detail().empty());
  }

  fs::remove_all(tmp / "acq");
  // Once the directory is gone, writing fails as WriteError.
  EXPECT_EQ(acq->write_misc_data({bytes("x"), MiscDataKind::readout_metadata}).error(),
            AcquisitionError::WriteError);
}

TEST(Acquisition, MiscDataKindNames) {
  // The names are the kinds' own spellings, and parsing is exact: a different letter case or a
  // leading space matches nothing.
  EXPECT_EQ(to_string(MiscDataKind::readout_metadata), "readout_metadata");
  EXPECT_EQ(to_string(MiscDataKind::adc2mv_calibration), "adc2mv_calibration");
  EXPECT_EQ(misc_data_kind_from_name("timing_calibration"), MiscDataKind::timing_calibration);
  EXPECT_EQ(misc_data_kind_from_name("Timing_calibration"), std::nullopt);
  EXPECT_EQ(misc_data_kind_from_name(" timing_calibration"), std::nullopt);
}

TEST(Acquisition, MoveRenamesAndNeverReplaces) {
  TempDir tmp;
  auto acq = Acquisition::open(make_acquisition_dir(tmp / "a"));
  ASSERT_TRUE(acq);
  {
    vlog::testing::Capture capture;
    // A successful move logs exactly one Info line naming both paths, and the handle takes the new
    // path.
    ASSERT_TRUE(acq->move_to(tmp / "b"));
    EXPECT_EQ(acq->path(), tmp / "b");
    EXPECT_TRUE(Acquisition::is_valid(tmp / "b"));
    EXPECT_FALSE(fs::exists(tmp / "a"));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, vlog::Level::Info);
    EXPECT_EQ(events[0].target, "vumiacq::acquisition");
    EXPECT_EQ(events[0].message, fmt::format("Moved acquisition from \"{}\" to \"{}\"",
                                             (tmp / "a").string(), (tmp / "b").string()));
  }
  // The handle moves on from its new path.
  ASSERT_TRUE(acq->move_to(tmp / "c"));
  EXPECT_TRUE(Acquisition::is_valid(tmp / "c"));

  fs::create_directory(tmp / "empty");
  make_acquisition_dir(tmp / "full");
  // An existing destination, empty or not, is refused with AlreadyExists and no log line, and both
  // places stay as they were.
  for (const char* dest : {"empty", "full"}) {
    vlog::testing::Capture capture;
    auto r = acq->move_to(tmp / dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error(), AcquisitionError::AlreadyExists) << dest;
    EXPECT_TRUE(capture.events().empty()) << dest;
    EXPECT_EQ(acq->path(), tmp / "c");
    EXPECT_TRUE(Acquisition::is_valid(tmp / "c"));
  }
  EXPECT_TRUE(fs::is_empty(tmp / "empty"));

  {
    vlog::testing::Capture capture;
    // A destination whose parent is missing fails as Unknown, with one Error line carrying the OS
    // error code 2 (NotFound).
    auto r = acq->move_to(tmp / "no_parent" / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcquisitionError::Unknown);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, vlog::Level::Error);
    EXPECT_TRUE(events[0].message.starts_with("Failed to move acquisition from \"")) << events[0].message;
    EXPECT_NE(events[0].message.find("due to Os { code: 2, kind: NotFound"), std::string::npos)
        << events[0].message;
  }

  // With metadata.yml gone the handle no longer points at an acquisition: move refuses with
  // InvalidPath, logs nothing and leaves the directory in place.
  fs::remove(tmp / "c" / "metadata.yml");
  vlog::testing::Capture capture;
  EXPECT_EQ(acq->move_to(tmp / "d").error(), AcquisitionError::InvalidPath);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE(fs::exists(tmp / "c"));
}

TEST(Acquisition, ListingKeepsDirectoryOrderAndSkipsNonAcquisitions) {
  TempDir tmp;
  // A missing root and an empty root both list as an empty success.
  EXPECT_TRUE(list_acquisitions(tmp / "missing")->empty());
  EXPECT_TRUE(list_acquisitions(tmp.path())->empty());
  // Created out of alphabetical order, so a sorted listing would not match directory order.
  for (const char* n : {"zeta", "alpha", "mid", "beta", "omega"}) make_acquisition_dir(tmp / n);
  fs::create_directory(tmp / "plain_dir");
  write_file(tmp / "plain_file", "x");
  fs::create_directory(tmp / "holder");
  make_acquisition_dir(tmp / "holder" / "nested");

  auto list = *list_acquisitions(tmp.path());
  EXPECT_EQ(names_of(list), expected_listing(tmp.path()));
  // Only the five direct acquisitions are listed; the plain directory, the file and the nested
  // acquisition are left out.
  EXPECT_EQ(list.size(), 5u);
  for (const auto& a : list) EXPECT_EQ(a.path().parent_path(), tmp.path());
  // Not the root named by the part before a NUL.
  EXPECT_TRUE(list_acquisitions(tmp.path().native() + std::string("\0x", 2))->empty());
}

// A root or tree that cannot be opened for want of descriptors is an error,
// never an empty listing or a smaller size; once they are free, the same
// calls are right again.
TEST(Acquisition, ListingAndSizeWithoutDescriptorsAreErrors) {
  TempDir tmp;
  for (const char* n : {"a", "b"}) make_acquisition_dir(tmp / n);
  fs::create_directory(tmp / "a" / "sub");
  write_file(tmp / "a" / "sub" / "f", "12345");
  auto a = *Acquisition::open(tmp / "a");
  const auto size = *a.total_size();
  // A descriptor shortage must show as AccessError with os_error EMFILE.
  const auto is_shortage = [](const AcquisitionError& e) {
    return e.kind() == AcquisitionError::AccessError && e.os_error() == EMFILE;
  };
  {
    vumi::testing::TakenDescriptors taken;
    ASSERT_TRUE(taken.ok());
    auto entries = list_entries(tmp.path());
    auto listed = list_acquisitions(tmp.path());
    auto sized = a.total_size();
    // The descriptors are handed back right after the three calls, so only those calls run short
    // of them.
    taken.release();
    ASSERT_FALSE(entries);
    EXPECT_TRUE(is_shortage(entries.error())) << entries.error().debug_text();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(is_shortage(listed.error())) << listed.error().debug_text();
    ASSERT_FALSE(sized);
    EXPECT_TRUE(is_shortage(sized.error())) << sized.error().debug_text();
  }
  // With descriptors free again, the same calls give the two entries, the two acquisitions and the
  // earlier size.
  EXPECT_EQ(list_entries(tmp.path())->size(), 2u);
  EXPECT_EQ(list_acquisitions(tmp.path())->size(), 2u);
  EXPECT_EQ(a.total_size(), size);
}

TEST(Acquisition, GroupPathsCutsIntoTwenties) {
  std::vector<fs::path> paths;
  // 45 paths make groups of 20, 20 and 5 in input order, and no paths make no groups.
  for (int i = 0; i < 45; ++i) paths.emplace_back(std::to_string(i));
  auto groups = group_paths(paths);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 20u);
  EXPECT_EQ(groups[1].size(), 20u);
  EXPECT_EQ(groups[2].size(), 5u);
  EXPECT_EQ(groups[2].front(), "40");
  EXPECT_TRUE(group_paths({}).empty());
}

}  // namespace
