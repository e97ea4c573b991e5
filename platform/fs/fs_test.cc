/*
 * Runs one set of parameterized tests against both the operating-system and the in-memory file
 * system, reaching them through the Fs interface so that a difference in behaviour shows up as a
 * failure of one variant. The fixture gives each test an empty root directory, and P builds the
 * paths below it. Separate tests cover what only one implementation has: endless devices and
 * symbolic links on the operating system, rooted paths and a settable clock in memory.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::fs {
namespace {

// Both implementations must behave alike; the OS one runs in a fresh
// temporary directory, the in-memory one under "/".
class FsTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the implementation: true for the operating system, false for memory. The
  // in-memory system starts with nothing but "/", so "/root" has to be made before a test can
  // write below it.
  void SetUp() override {
    if (GetParam()) {
      fs_ = NewOsFs();
      tmp_.emplace("nuvra-fs-test");
      root_ = tmp_->path();
    } else {
      fs_ = NewMemFs();
      root_ = "/root";
      ASSERT_TRUE(fs_->Mkdir(root_, 0755));
    }
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  std::shared_ptr<Fs> fs_;
  // Engaged only in the operating-system variant, and held as a member so that the directory
  // object lives as long as the test.
  std::optional<testutil::TempDir> tmp_;
  std::string root_;
};

TEST_P(FsTest, WriteReadTruncateAndChmod) {
  ASSERT_TRUE(fs_->WriteFile(P("f"), "hello world", 0600));
  // The second write is shorter and asks for another mode. The content must be "bye" with size 3,
  // with no tail of "hello world" left, and the mode must stay 0600.
  ASSERT_TRUE(fs_->WriteFile(P("f"), "bye", 0644));
  EXPECT_EQ(fs_->ReadFile(P("f")).value(), "bye");
  auto info = fs_->Stat(P("f")).value();
  EXPECT_EQ(info.Name(), "f");
  EXPECT_EQ(info.Size(), 3);
  EXPECT_EQ(info.Mode(), 0600u) << "the mode is set when the file is created only";
  EXPECT_FALSE(info.IsDir());
  EXPECT_TRUE(info.IsRegular());
  ASSERT_TRUE(fs_->Chmod(P("f"), 0640));
  EXPECT_EQ(fs_->Stat(P("f"))->Mode(), 0640u);
}

TEST_P(FsTest, ReadFileAtMost) {
  ASSERT_TRUE(fs_->WriteFile(P("f"), "12345", 0600));
  // The limit is inclusive: five bytes pass with limit 5 and fail with limit 4.
  EXPECT_EQ(fs_->ReadFileAtMost(P("f"), 5).value(), "12345");
  auto big = fs_->ReadFileAtMost(P("f"), 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "read " + P("f") + ": file too large");
  EXPECT_TRUE(fs_->ReadFileAtMost(P("nope"), 4).error().Is(ErrorKind::kNotExist));
}

// A device that never ends stops at the limit.
TEST(OsFsTest, ReadFileAtMostStopsAnEndlessDevice) {
  // The limit is 1048576 bytes. The device reports no useful size, so the stop has to come from
  // counting the bytes read.
  auto zero = NewOsFs()->ReadFileAtMost("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "read /dev/zero: file too large");
}

TEST_P(FsTest, Errors) {
  auto missing = fs_->ReadFile(P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  // rfind with position 0 tests for a prefix. Only the operation and the path are compared,
  // because the words after them differ between the two implementations.
  EXPECT_EQ(missing.error().text().rfind("open " + P("nope") + ": ", 0), 0u)
      << missing.error().text();

  // Writing a file does not create missing parent directories.
  auto no_parent = fs_->WriteFile(P("a/b"), "x", 0600);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().Is(ErrorKind::kNotExist));

  ASSERT_TRUE(fs_->Mkdir(P("d"), 0700));
  auto exists = fs_->Mkdir(P("d"), 0700);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().Is(ErrorKind::kExist));

  auto onto_dir = fs_->WriteFile(P("d"), "x", 0600);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().text(), "open " + P("d") + ": is a directory");

  EXPECT_FALSE(fs_->ReadFile(P("d")));
  ASSERT_TRUE(fs_->WriteFile(P("f"), "x", 0600));
  EXPECT_FALSE(fs_->ReadDir(P("f")));
  // Here the parent exists but is a file, which must fail just as a missing parent does.
  EXPECT_FALSE(fs_->Mkdir(P("f/sub"), 0700));
  EXPECT_FALSE(fs_->Chmod(P("nope"), 0600));
}

TEST_P(FsTest, ExistsIsDirMkdirAll) {
  EXPECT_FALSE(fs_->Exists(P("x")).value());
  ASSERT_TRUE(fs_->MkdirAll(P("x/y/z"), 0700));
  // The repeated call takes the early return in MkdirAll for a directory that already exists.
  ASSERT_TRUE(fs_->MkdirAll(P("x/y/z"), 0700));
  EXPECT_TRUE(fs_->Exists(P("x/y")).value());
  EXPECT_TRUE(fs_->IsDir(P("x/y/z")).value());
  EXPECT_EQ(fs_->Stat(P("x/y"))->Mode(), kModeDir | 0700);
  ASSERT_TRUE(fs_->WriteFile(P("x/f"), "", 0600));
  EXPECT_FALSE(fs_->IsDir(P("x/f")).value());
  EXPECT_FALSE(fs_->IsDir(P("missing")));
  // Stat fails for "x/f/g", so MkdirAll turns to the parent "x/f", finds a file there and returns
  // ENOTDIR before any Mkdir.
  EXPECT_FALSE(fs_->MkdirAll(P("x/f/g"), 0700)) << "a file blocks the way";
  ASSERT_TRUE(fs_->MkdirAll(P("s/t/"), 0700)) << "a trailing slash names the same directory";
  EXPECT_TRUE(fs_->IsDir(P("s/t")).value());
}

TEST_P(FsTest, RemoveAll) {
  ASSERT_TRUE(fs_->MkdirAll(P("t/a/b"), 0700));
  ASSERT_TRUE(fs_->WriteFile(P("t/a/b/f"), "1", 0600));
  // "t/a-sibling" begins with the text "t/a" but is not below it. It also sorts between "t/a" and
  // "t/a/b", since '-' comes before '/', so a removal by bare text prefix would take it too.
  ASSERT_TRUE(fs_->WriteFile(P("t/a-sibling"), "2", 0600));
  ASSERT_TRUE(fs_->RemoveAll(P("t/a")));
  EXPECT_FALSE(fs_->Exists(P("t/a")).value());
  EXPECT_FALSE(fs_->Exists(P("t/a/b/f")).value());
  EXPECT_TRUE(fs_->Exists(P("t/a-sibling")).value());
  EXPECT_TRUE(fs_->RemoveAll(P("never-was")));
  ASSERT_TRUE(fs_->RemoveAll(P("t/a-sibling")));
  EXPECT_FALSE(fs_->Exists(P("t/a-sibling")).value());
}

TEST_P(FsTest, RenameMovesFilesAndTreesAndReplacesOnlyWhatItMay) {
  ASSERT_TRUE(fs_->MkdirAll(P("r/tree/sub"), 0700));
  ASSERT_TRUE(fs_->WriteFile(P("r/tree/sub/f"), "deep", 0600));
  ASSERT_TRUE(fs_->WriteFile(P("r/file"), "new", 0640));
  ASSERT_TRUE(fs_->WriteFile(P("r/target"), "old", 0600));
  ASSERT_TRUE(fs_->Mkdir(P("r/empty"), 0700));
  ASSERT_TRUE(fs_->Mkdir(P("r/full"), 0700));
  ASSERT_TRUE(fs_->WriteFile(P("r/full/x"), "x", 0600));

  // A file may replace a file. Content and mode both travel with the source, so the target ends up
  // with 0640 and not its former 0600.
  ASSERT_TRUE(fs_->Rename(P("r/file"), P("r/target")));
  EXPECT_EQ(fs_->ReadFile(P("r/target")).value_or(""), "new");
  EXPECT_EQ(fs_->Stat(P("r/target"))->Mode() & kModePerm, 0640u);
  EXPECT_FALSE(fs_->Exists(P("r/file")).value());

  // A directory may replace an empty directory, and its whole subtree becomes reachable under the
  // new name.
  ASSERT_TRUE(fs_->Rename(P("r/tree"), P("r/empty")));
  EXPECT_EQ(fs_->ReadFile(P("r/empty/sub/f")).value_or(""), "deep");
  EXPECT_FALSE(fs_->Exists(P("r/tree")).value());

  // Four refusals follow: a file onto a directory, a directory onto a non-empty one, a directory
  // onto a file, and a directory into its own subtree. "r/empty" now holds the tree moved above.
  EXPECT_FALSE(fs_->Rename(P("r/target"), P("r/full")));
  EXPECT_FALSE(fs_->Rename(P("r/empty"), P("r/full")));
  EXPECT_FALSE(fs_->Rename(P("r/empty"), P("r/target")));
  EXPECT_FALSE(fs_->Rename(P("r/empty"), P("r/empty/sub/inside")));
  auto missing = fs_->Rename(P("r/never"), P("r/x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  // The base class version fails with ENOSYS, so success here shows that the implementation
  // overrides it.
  EXPECT_TRUE(fs_->SyncDir(P("r")));
  EXPECT_FALSE(fs_->SyncDir(P("r/never")));
}

TEST_P(FsTest, ReadDirSortedAndWalkDepthFirst) {
  // Parents are listed before their children because Mkdir needs them to exist. The names "a-" and
  // "a.x" are chosen because '-' and '.' sort before '/'.
  for (const char* d : {"w", "w/b", "w/a", "w/a/z", "w/a-"}) ASSERT_TRUE(fs_->Mkdir(P(d), 0700));
  for (const char* f : {"w/c", "w/B", "w/a/z/f", "w/a/e", "w/a.x"}) {
    ASSERT_TRUE(fs_->WriteFile(P(f), f, 0600));
  }
  std::vector<std::string> names;
  auto listed = fs_->ReadDir(P("w"));
  ASSERT_TRUE(listed);
  for (const FileInfo& i : *listed) names.push_back(i.Name());
  // Byte order puts the capital "B" before "a", whatever the locale.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-", "a.x", "b", "c"}));

  std::vector<std::string> walked;
  ASSERT_TRUE(fs_->Walk(P("w"), [&](const std::string& path, const FileInfo& info) -> Status {
    // The root and its slash are cut off so that both variants give the same list, and directories
    // are marked with a trailing slash.
    walked.push_back(path.substr(root_.size() + 1) + (info.IsDir() ? "/" : ""));
    return OkStatus();
  }));
  // The subtree of "w/a" comes before "w/a-", because the walk sorts names within a directory.
  // Sorting full paths would put "w/a-" ahead of "w/a/e".
  EXPECT_EQ(walked, (std::vector<std::string>{"w/", "w/B", "w/a/", "w/a/e", "w/a/z/", "w/a/z/f",
                                              "w/a-/", "w/a.x", "w/b/", "w/c"}));

  int calls = 0;
  auto stopped = fs_->Walk(P("w"), [&](const std::string&, const FileInfo&) -> Status {
    // The calls are for "w", "w/B" and "w/a". The error on the third must stop the walk before it
    // lists "w/a", so the count stays at 3.
    if (++calls == 3) return std::unexpected(Error("stop"));
    return OkStatus();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "stop");
  EXPECT_EQ(calls, 3);
  // Reading the root's information fails first, so the callback is not reached.
  EXPECT_FALSE(
      fs_->Walk(P("nope"), [](const std::string&, const FileInfo&) { return OkStatus(); }));
}

INSTANTIATE_TEST_SUITE_P(Both, FsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Os" : "Mem"; });

TEST(MemFsTest, PathsAreRootedAndCleanedAndTimesComeFromTheClock) {
  Time now = Time(std::chrono::seconds(1000));
  // The clock is declared before the file system, which keeps a reference to it.
  testutil::FakeClock clock(now);
  auto fs = NewMemFs(&clock);
  ASSERT_TRUE(fs->Mkdir("templates", 0700));
  ASSERT_TRUE(fs->WriteFile("/templates//./x.yaml", "x", 0600));
  EXPECT_EQ(fs->ReadFile("templates/x.yaml").value(), "x");
  EXPECT_EQ(fs->ReadFile("/templates/../templates/x.yaml").value(), "x");
  EXPECT_EQ(fs->Stat("templates/x.yaml")->ModTime(), now);
  // Overwriting an existing file must move its modification time forward by these five seconds.
  now += std::chrono::seconds(5);
  clock.SetNow(now);
  ASSERT_TRUE(fs->WriteFile("templates/x.yaml", "y", 0600));
  EXPECT_EQ(fs->Stat("templates/x.yaml")->ModTime(), now);
  auto missing = fs->Stat("templates/none");
  ASSERT_FALSE(missing);
  // The error shows the normalized absolute path, although the caller passed a relative one.
  EXPECT_EQ(missing.error().text(), "open /templates/none: file does not exist");
  ASSERT_TRUE(fs->RemoveAll("/"));
  EXPECT_TRUE(fs->IsDir("/").value()) << "the root stays";
  EXPECT_TRUE(fs->ReadDir("/")->empty());
}

TEST(OsFsTest, ReadDirReportsSymbolicLinksAsLinks) {
  testutil::TempDir tmp("nuvra-fs-link");
  const std::string& root = tmp.path();
  auto fs = NewOsFs();
  ASSERT_TRUE(fs->Mkdir(root + "/dir", 0700));
  // The link text "dir" is relative and resolves against the directory that holds the link.
  ASSERT_EQ(symlink("dir", (root + "/link").c_str()), 0);
  auto listed = fs->ReadDir(root);
  ASSERT_TRUE(listed);
  const auto& entries = *listed;
  // The size is asserted first because entries[1] is read next. "dir" sorts before "link", so
  // index 1 is the link.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Name(), "link");
  EXPECT_FALSE(entries[1].IsDir());
  EXPECT_TRUE(entries[1].Mode() & kModeSymlink);
  EXPECT_TRUE(fs->Stat(root + "/link")->IsDir()) << "Stat follows the link";
  ASSERT_TRUE(fs->RemoveAll(root + "/link"));
  EXPECT_TRUE(fs->IsDir(root + "/dir").value()) << "removing a link leaves its target";
}

}  // namespace
}  // namespace nuvra::fs
