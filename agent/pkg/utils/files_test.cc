/*
 * Checks the file helpers on real files: contents, permission bits and error texts, many of them
 * word for word. Tests that touch the disk each build their own TempDir, lay out input with Put,
 * call a helper and read the outcome back with ReadFile and ModeOf, so they do not depend on each
 * other. Replaced operation sets take over where a call's arguments or a made-up answer matter.
 * The move between file systems needs a mount, so it runs in a child process that reports through
 * stderr and its exit code.
 */
#include "agent/pkg/utils/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"

#include "testing/testutil/temp_dir.h"

namespace nuvra::utils {
namespace {

using testutil::ReadFile;

namespace sfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::TempDir;

// Sets the mode with chmod after writing, so the umask does not reduce it and a file that already
// exists gets it too.
void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode changes.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// Follows links and drops the file type bits: a regular file's 0100640 becomes 0640. A failed
// lookup gives 0, which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The expected modes hold under a umask such as 022, which takes nothing from 0640 or 0755.
TEST(Files, WriteFileMakesParentsAndKeepsAnExistingMode) {
  TempDir tmp;
  const std::string path = tmp / "a/b/c.txt";
  ASSERT_TRUE(WriteFile(path, "one", 0640));
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0755u);

  // The old content is longer than the new, so a write without truncation would leave a visible
  // tail. The requested 0600 has no effect because the file is already there.
  Put(tmp / "existing", "long old content", 0644);
  ASSERT_TRUE(WriteFile(tmp / "existing", "new", 0600));
  EXPECT_EQ(ReadFile(tmp / "existing"), "new");
  EXPECT_EQ(ModeOf(tmp / "existing"), 0644u);

  // A regular file stands where the parent directory should be, so the failure comes from the
  // mkdir step and names the parent, not the file to be written.
  Put(tmp / "file", "");
  Status st = WriteFile(tmp / "file/under", "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(Files, MkdirAllWriteFileGoesThroughTheSet) {
  std::vector<std::string> calls;
  OSAbstraction set;
  // Both operations only record their arguments, so nothing under the real /etc is touched. The
  // requested 0600 must reach the write alone, while the directory gets the fixed 0755.
  set.OSMkdirAll = [&](const std::string& p, fs::FileMode m) -> Status {
    calls.push_back(Sprintf("mkdir %s %o", p, m));
    return {};
  };
  set.IoutilWriteFile = [&](const std::string& p, std::string_view d, fs::FileMode m) -> Status {
    calls.push_back(Sprintf("write %s %s %o", p, std::string(d), m));
    return {};
  };
  ASSERT_TRUE(MkdirAllWriteFile(&set, "/etc/x/y.conf", "data", 0600));
  EXPECT_EQ(calls, (std::vector<std::string>{"mkdir /etc/x 755", "write /etc/x/y.conf data 600"}));

  // The recording write stays in place, so an empty list afterwards proves that a failed mkdir
  // stops the sequence before the write.
  set.OSMkdirAll = [](const std::string&, fs::FileMode) -> Status {
    return std::unexpected(Error("mkdir refused"));
  };
  calls.clear();
  Status st = MkdirAllWriteFile(&set, "/etc/x/y.conf", "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir refused");
  EXPECT_TRUE(calls.empty());
}

TEST(Files, SafeFillsOnlyMissingOperations) {
  TempDir tmp;
  OSAbstraction set;
  // The made-up size of 7 for whatever path is asked shows that Safe keeps a supplied operation,
  // while the calls below work on real files through the filled-in ones.
  set.OSStat = [](const std::string&) -> Result<fs::FileInfo> {
    return fs::FileInfo("x", 7, 0644, {});
  };
  OSAbstraction safe = Safe(&set);
  EXPECT_EQ(safe.OSStat("/anything")->Size(), 7);
  ASSERT_TRUE(safe.IoutilWriteFile(tmp / "f", "abc", 0644));
  EXPECT_EQ(*safe.IoutilReadFile(tmp / "f"), "abc");
  ASSERT_TRUE(safe.OSRemove(tmp / "f"));
  // The second removal finds nothing, and callers must be able to tell that by the error's kind as
  // well as by its text.
  Status again = safe.OSRemove(tmp / "f");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(again.error().text(), "remove " + (tmp / "f") + ": no such file or directory");
  ASSERT_TRUE(Safe(nullptr).OSMkdirAll(tmp / "d/e", 0700));
  EXPECT_EQ(ModeOf(tmp / "d/e"), 0700u);
  ASSERT_TRUE(Safe(nullptr).OSRemove(tmp / "d/e"));  // an empty directory goes too
}

TEST(Files, FileExistsAndNotEmpty) {
  TempDir tmp;
  Put(tmp / "empty", "");
  Put(tmp / "one", "1");
  struct Case {
    std::string path;
    bool want;
  };
  // The directory counts as not empty because only the reported size is compared with 0, not the
  // kind of file.
  const std::vector<Case> cases = {
      {tmp / "missing", false}, {tmp / "empty", false}, {tmp / "one", true}, {tmp.path(), true}};
  for (const auto& c : cases) EXPECT_EQ(FileExistsAndNotEmpty(nullptr, c.path), c.want) << c.path;

  OSAbstraction set;
  set.OSStat = [](const std::string& p) -> Result<fs::FileInfo> {
    if (p == "/big") return fs::FileInfo("big", 10, 0644, {});
    return std::unexpected(Error::Errno(ENOENT, "stat", p));
  };
  // The two answers come from the replaced lookup alone: the second path does exist on disk with
  // one byte, yet the result is false.
  EXPECT_TRUE(FileExistsAndNotEmpty(&set, "/big"));
  EXPECT_FALSE(FileExistsAndNotEmpty(&set, tmp / "one"));
}

TEST(Files, RenameWithinOneFileSystem) {
  TempDir tmp;
  Put(tmp / "from", "content", 0600);
  Put(tmp / "to", "old");
  ASSERT_TRUE(RenameFile(tmp / "from", tmp / "to"));
  EXPECT_EQ(ReadFile(tmp / "to"), "content");
  EXPECT_FALSE(sfs::exists(tmp / "from"));

  // The refusal comes from the type check, before a rename is tried, although a plain rename
  // within the same parent could have worked.
  sfs::create_directory(tmp / "dir");
  Status dir = RenameFile(tmp / "dir", tmp / "dir2");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(),
            "cannot rename directory '" + (tmp / "dir") + "': use another function");

  // A missing source already fails at the lookup, so the message lacks the "Error renaming/moving"
  // prefix seen in the next case.
  Status missing = RenameFile(tmp / "nothing", tmp / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + (tmp / "nothing") + ": no such file or directory");

  // A refusal other than a change of file system is reported, not copied around.
  Status noDir = RenameFile(tmp / "to", tmp / "absent/x");
  ASSERT_FALSE(noDir);
  EXPECT_EQ(
      noDir.error().text(),
      Sprintf("Error renaming/moving file from %q to %q: rename %s %s: no such file or directory",
              tmp / "to", tmp / "absent/x", tmp / "to", tmp / "absent/x"));
  EXPECT_EQ(ReadFile(tmp / "to"), "content");
}

// Runs in a child process with a private mount namespace: a small tmpfs is
// mounted over a directory of the temporary tree, so moves into it cross
// file systems and a big enough move runs out of space.
int AcrossFileSystems(const std::string& root) {
  // The result is 0 when all checks hold, 1 when some failed and 2 when the namespace or the mount
  // could not be set up.
  int failures = 0;
  // Counts failures instead of stopping, so one run lists all of them.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::cerr << "FAILED: " << what << "\n";
      ++failures;
    }
  };
  // A new mount namespace inherits the propagation of the old one. Making every mount private
  // keeps the tmpfs below from appearing outside the child. Both calls need the privilege to
  // mount.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount namespace");
    return 2;
  }
  const std::string small = root + "/small";
  // 256k is 262144 bytes: room for the 100000-byte move, but not for the 1048576-byte one.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    std::perror("mount tmpfs");
    return 2;
  }

  // A plain move keeps the permission bits and removes the source.
  Put(root + "/src", std::string(100000, 's'), 0751);
  // 100000 bytes exceed the 65536-byte copy buffer, so the content takes more than one round of
  // reading and writing.
  Status moved = RenameFile(root + "/src", small + "/dst");
  check(moved.has_value(), "move: " + (moved ? std::string() : moved.error().text()));
  check(ReadFile(small + "/dst") == std::string(100000, 's'), "moved content");
  check(ModeOf(small + "/dst") == 0751, "moved mode " + std::to_string(ModeOf(small + "/dst")));
  check(!sfs::exists(root + "/src"), "source removed");

  // An existing target is replaced as a whole.
  Put(root + "/src2", "fresh", 0600);
  // The stale target has another mode than the source, so the 0600 found afterwards must have come
  // from the source.
  Put(small + "/dst", "stale", 0644);
  check(RenameFile(root + "/src2", small + "/dst").has_value(), "move over an existing target");
  check(ReadFile(small + "/dst") == "fresh" && ModeOf(small + "/dst") == 0600, "replaced target");

  // Running out of space part-way: the old target stays, the source stays,
  // and no temporary file is left behind.
  Put(small + "/target", "old target");
  Put(root + "/big", std::string(1 << 20, 'b'));
  Status full = RenameFile(root + "/big", small + "/target");
  check(!full, "a move into a full file system must fail");
  if (!full) {
    const std::string text = full.error().text();
    // After this prefix the text names the temporary file, whose name the test does not choose, so
    // only the start and the cause are compared.
    check(text.starts_with(Sprintf("Error renaming/moving file from %q to %q: ", root + "/big",
                                   small + "/target")),
          "message: " + text);
    check(text.find("no space left on device") != std::string::npos, "cause: " + text);
  }
  check(ReadFile(small + "/target") == "old target", "old target intact");
  check(sfs::file_size(root + "/big") == (1u << 20), "source intact");

  // Something that is not a regular file cannot be copied.
  ::mkfifo((root + "/fifo").c_str(), 0644);
  // The type is checked before the source is opened, which matters because opening a fifo for
  // reading waits for a writer.
  Status fifo = RenameFile(root + "/fifo", small + "/target");
  check(!fifo && fifo.error().text().ends_with(
                     Sprintf("Cannot copy %q, the file is not a regular file", root + "/fifo")),
        "fifo: " + (fifo ? std::string("succeeded") : fifo.error().text()));
  check(ReadFile(small + "/target") == "old target", "old target intact after fifo");

  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(small)) left.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  check(left == std::vector<std::string>{"dst", "target"}, "no temporary files left");
  ::umount(small.c_str());
  // The process ends without unwinding, so the tree is removed here.
  sfs::remove_all(root);
  return failures == 0 ? 0 : 1;
}

TEST(FilesDeathTest, RenameAcrossFileSystems) {
  // In this style the child starts the test program afresh and runs this test from its beginning,
  // so it has a temporary tree of its own, which the function above removes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  sfs::create_directory(tmp / "small");
  EXPECT_EXIT(std::exit(AcrossFileSystems(tmp.path())), ::testing::ExitedWithCode(0), "");
}

TEST(Files, CopyFile) {
  TempDir tmp;
  Put(tmp / "src", "payload");
  sfs::create_symlink(tmp / "src", tmp / "link");
  // The source is given through a link, yet the result must be a regular file with the 7 bytes of
  // "payload".
  Copied c = CopyFile(tmp / "link", tmp / "copy", 0600);
  ASSERT_FALSE(c.Err);
  EXPECT_EQ(c.Bytes, 7);
  EXPECT_EQ(ReadFile(tmp / "copy"), "payload");
  EXPECT_EQ(ModeOf(tmp / "copy"), 0600u);
  EXPECT_FALSE(sfs::is_symlink(tmp / "copy"));

  struct Case {
    const char* name;
    std::string from, to, err;
  };
  // Each case fails before a byte is written, hence the common count of 0. The last one reaches
  // the same file under two names, which only a comparison of device and inode can notice.
  const std::vector<Case> cases = {
      {"directory", tmp.path(), tmp / "x",
       Sprintf("Cannot copy %q, the file is not a regular file", tmp.path())},
      {"device", "/dev/null", tmp / "x",
       R"(Cannot copy "/dev/null", the file is not a regular file)"},
      {"missing", tmp / "none", tmp / "x",
       "stat " + (tmp / "none") + ": no such file or directory"},
      {"no target directory", tmp / "src", tmp / "no/x",
       Sprintf("Cannot open file %q for writing: open %s: no such file or directory", tmp / "no/x",
               tmp / "no/x")},
      {"onto itself", tmp / "src", tmp / "link",
       Sprintf("Cannot copy %q onto itself (%q)", tmp / "src", tmp / "link")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Copied r = CopyFile(k.from, k.to, 0644);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->text(), k.err);
    EXPECT_EQ(r.Bytes, 0);
  }
  // Opening the target of the self-copy with truncation would have emptied this file.
  EXPECT_EQ(ReadFile(tmp / "src"), "payload");
}

TEST(Files, CopyReaderToFile) {
  TempDir tmp;
  // 300000 bytes make four full buffers of 65536 and a last one of 37856. That short read sets the
  // stream's end and fail flags but still yields bytes, which must be written and not taken for an
  // error.
  const std::string big(300000, 'z');
  std::istringstream in(big);
  Copied c = CopyReaderToFile(in, tmp / "out", 0640);
  ASSERT_FALSE(c.Err);
  EXPECT_EQ(c.Bytes, 300000);
  EXPECT_EQ(ReadFile(tmp / "out"), big);
  EXPECT_EQ(ModeOf(tmp / "out"), 0640u);

  // An empty stream is no failure: the old content is truncated away and nothing replaces it.
  std::istringstream none("");
  Copied empty = CopyReaderToFile(none, tmp / "out", 0600);
  ASSERT_FALSE(empty.Err);
  EXPECT_EQ(ReadFile(tmp / "out"), "");
  EXPECT_EQ(ModeOf(tmp / "out"), 0640u);  // an existing file keeps its mode
}

// A C path ends at its first NUL byte: a path holding one must fail, never
// act on the file or directory that its prefix names.
TEST(Files, PathsWithNulBytesAreRefused) {
  TempDir tmp;
  sfs::create_directory(tmp / "d");
  Put(tmp / "d/f", "keep");
  Put(tmp / "src", "payload");
  // Built by count, because a literal converted from a C string would end before its NUL byte and
  // add nothing.
  const std::string nul(1, '\0');
  const std::string cut = tmp / "t";  // what the kernel would see

  // The prefix names a directory with a file in it, so a shortened path would delete that file.
  Status cleaned = CleanupDir(tmp / "d" + nul + "x");
  ASSERT_FALSE(cleaned);
  EXPECT_THAT(cleaned.error().text(), HasSubstr("invalid argument"));
  EXPECT_EQ(ReadFile(tmp / "d/f"), "keep");

  Copied copied = CopyFile(tmp / "src", cut + nul + "x", 0644);
  ASSERT_TRUE(copied.Err);
  EXPECT_THAT(copied.Err->text(), HasSubstr("invalid argument"));
  std::istringstream in("data");
  Copied streamed = CopyReaderToFile(in, cut + nul + "x", 0644);
  ASSERT_TRUE(streamed.Err);
  EXPECT_THAT(streamed.Err->text(), HasSubstr("invalid argument"));
  // Here the source holds the NUL byte. Its prefix is a readable file, so a shortened path would
  // make the copy succeed.
  EXPECT_FALSE(CopyFile(tmp / "src" + nul + "x", tmp / "copy", 0644).Err == std::nullopt);
  EXPECT_FALSE(sfs::exists(tmp / "copy"));

  Status renamed = RenameFile(tmp / "src", cut + nul + "x");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().text(), HasSubstr("invalid argument"));
  EXPECT_FALSE(RenameFile(tmp / "src" + nul + "x", tmp / "moved"));
  EXPECT_FALSE(sfs::exists(tmp / "moved"));

  // Covers the copy, the stream and the rename above: none of them may have created the file that
  // the prefix names.
  EXPECT_FALSE(sfs::exists(cut));
  EXPECT_EQ(ReadFile(tmp / "src"), "payload");
}

TEST(Files, ReadDirToMapAndSaveMapToDir) {
  TempDir tmp;
  sfs::create_directories(tmp / "tree/sub/deeper");
  Put(tmp / "tree/a", "A");
  Put(tmp / "tree/sub/b", "B");
  Put(tmp / "tree/sub/deeper/c", "");
  Result<std::map<std::string, std::string>> m = ReadDirToMap(tmp / "tree");
  ASSERT_TRUE(m) << m.error().text();
  // Keys of nested files keep their "/" parts, and an empty file still has an entry.
  EXPECT_EQ(*m,
            (std::map<std::string, std::string>{{"a", "A"}, {"sub/b", "B"}, {"sub/deeper/c", ""}}));
  Result<std::map<std::string, std::string>> none = ReadDirToMap(tmp / "absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  sfs::create_directory(tmp / "out");
  ASSERT_TRUE(SaveMapToDir(tmp / "out", {{"x.crt", "X"}, {"y.key", "Y"}}, 0600));
  EXPECT_EQ(ReadFile(tmp / "out/x.crt"), "X");
  EXPECT_EQ(ModeOf(tmp / "out/y.key"), 0600u);

  // What was read writes back where its directories exist.
  sfs::create_directories(tmp / "copy/sub/deeper");
  ASSERT_TRUE(SaveMapToDir(tmp / "copy", *m, 0600));
  EXPECT_EQ(ReadDirToMap(tmp / "copy").value(), *m);
  sfs::create_directory(tmp / "flat");
  Status noSub = SaveMapToDir(tmp / "flat", {{"sub/b", "B"}}, 0600);
  ASSERT_FALSE(noSub);
  EXPECT_EQ(noSub.error().text(), "open " + (tmp / "flat/sub/b") + ": no such file or directory");

  // "sub/.." and "sub/./b" would stay inside the directory but are refused as well, since the rule
  // looks at segments and not at where the path ends up. The last name needs its explicit length
  // of 6; without it the string would be the valid name "nul".
  const std::vector<std::string> bads = {"",
                                         ".",
                                         "..",
                                         "../escape",
                                         "sub/../../escape",
                                         "sub/./b",
                                         "sub/..",
                                         "/etc/passwd",
                                         std::string("nul\0/x", 6)};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    // The map is ordered, so "a-good-one" comes before the names starting with "nul" or "sub".
    // Checking and writing entry by entry would have created it before reaching the bad name.
    Status st = SaveMapToDir(tmp / "copy", {{"a-good-one", "1"}, {bad, "evil"}}, 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              Sprintf("refusing to write %q in %q: a name must be a relative path without "
                      "\".\" or \"..\" segments and NUL bytes",
                      bad, tmp / "copy"));
    EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
    EXPECT_FALSE(sfs::exists(tmp / "copy/a-good-one"));  // nothing was written
  }
  // From tmp/copy, both "../escape" and "sub/../../escape" would land here.
  EXPECT_FALSE(sfs::exists(tmp / "escape"));

  Status missingDir = SaveMapToDir(tmp / "nodir", {{"f", "1"}}, 0600);
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().text(), "open " + (tmp / "nodir/f") + ": no such file or directory");
}

TEST(Files, CleanupDir) {
  TempDir tmp;
  sfs::create_directories(tmp / "d/sub/deeper");
  sfs::create_directory(tmp / "outside");
  Put(tmp / "outside/keep", "keep");
  Put(tmp / "d/f", "1");
  Put(tmp / "d/sub/deeper/g", "2");
  // The link leads to a directory outside. It must be removed as a link, leaving the file behind
  // it in place.
  sfs::create_directory_symlink(tmp / "outside", tmp / "d/link");
  ASSERT_TRUE(CleanupDir(tmp / "d"));
  EXPECT_TRUE(sfs::is_directory(tmp / "d"));
  EXPECT_TRUE(sfs::is_empty(tmp / "d"));
  EXPECT_EQ(ReadFile(tmp / "outside/keep"), "keep");

  EXPECT_TRUE(CleanupDir(tmp / "absent"));
  Put(tmp / "plain", "stays");
  EXPECT_TRUE(CleanupDir(tmp / "plain"));
  EXPECT_EQ(ReadFile(tmp / "plain"), "stays");
}

// The blocks and block size that stat(1) reports for the file system.
uint64_t ToolTotal(const std::string& path) {
  std::string cmd = "stat -f --format='%b %S' " + path;
  FILE* f = ::popen(cmd.c_str(), "r");
  unsigned long long blocks = 0, size = 0;
  if (f) {
    // An unreadable reply gives 0, as does a command that could not be started, so the comparison
    // in the test fails visibly.
    if (std::fscanf(f, "%llu %llu", &blocks, &size) != 2) blocks = 0;
    ::pclose(f);
  }
  return blocks * size;
}

TEST(Files, GetDiskUsage) {
  TempDir tmp;
  Result<DiskUsage> u = GetDiskUsage(tmp.path());
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->Path, tmp.path());
  // Only the total is compared exactly, because other processes can change the used and free
  // amounts between the two measurements.
  EXPECT_EQ(u->Total, ToolTotal(tmp.path()));
  EXPECT_GE(u->Total, u->Used);
  EXPECT_GT(u->InodesTotal, 0u);
  EXPECT_GE(u->UsedPercent, 0.0);
  EXPECT_LE(u->UsedPercent, 100.0);

  // Three levels are missing, so the lookup climbs from "there" through "yet" and "not" to the
  // temporary directory, and Path reports where it stopped.
  Result<DiskUsage> deep = GetDiskUsage(tmp / "not/yet/there");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->Path, tmp.path());
  EXPECT_EQ(deep->Total, u->Total);

  Result<DiskUsage> shm = GetDiskUsage("/dev/shm/nuvra-not-there");
  ASSERT_TRUE(shm);
  EXPECT_EQ(shm->Path, "/dev/shm");
  EXPECT_EQ(shm->Total, ToolTotal("/dev/shm"));

  // A relative path climbs to the working directory and stops there.
  Result<DiskUsage> rel = GetDiskUsage("nuvra-no-such-dir/x");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Path, ".");

  Put(tmp / "file", "");
  // The parent is a regular file, which gives "not a directory" and not "no such file". Only the
  // latter makes the lookup climb, so the error names the path as it was passed.
  Result<DiskUsage> under = GetDiskUsage(tmp / "file/x");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().text(), "statfs " + (tmp / "file/x") + ": not a directory");
}

}  // namespace
}  // namespace nuvra::utils
