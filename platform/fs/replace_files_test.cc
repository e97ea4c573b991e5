/*
 * Runs directory replacements on temporary directories, and once in memory, and compares the whole
 * state afterwards. Put lays down the old files, the call under test runs, and Held reads names,
 * contents and modes back as a Set, so that one equality catches a lost file, a stray one and a
 * wrong mode. Names on the parent directory shows whether a stage, ready or done directory stayed
 * behind. The last test kills replacements and recoveries at successive changes.
 */
#include "platform/fs/replace_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/testutil/killing_fs.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::fs {
namespace {

namespace stdfs = std::filesystem;
using testutil::CrashOutcome;
using testutil::TempDir;

using Set = std::map<std::string, SetFile>;

// What a directory holds: each entry with its content and mode (a
// directory shows as "<dir>").
Set Held(const std::string& dir) {
  Set out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    // lstat gives a symbolic link's own mode and not its target's; the mask below drops the file
    // type bits.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().filename().string()] =
        SetFile{e.is_directory() ? "<dir>" : testutil::ReadFile(e.path()),
                static_cast<FileMode>(st.st_mode & 07777)};
  }
  return out;
}

// An unchanged inode number shows that a directory was filled in place and not swapped for a new
// one under the same path.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [name, file] : Held(dir)) out.push_back(name);
  return out;
}

void Put(const std::string& dir, const Set& files) {
  for (const auto& [name, file] : files) {
    testutil::WriteFile(dir + "/" + name, file.Content);
    stdfs::permissions(dir + "/" + name, static_cast<stdfs::perms>(file.Mode));
  }
}

TEST(ReplaceFiles, WholeSetReplacesTheDirectoryContentInPlace) {
  TempDir root;
  const std::string dir = root / "current";
  stdfs::create_directory(dir);
  Put(dir, {{"a", {"old a", 0600}}, {"gone", {"old", 0600}}});
  stdfs::create_directories(dir + "/junk/deeper");
  const ino_t inode = InodeOf(dir);

  // Under this umask a file created with 0644 ends up as 0600, so b.crt has the right mode only if
  // it is set again after the write. The umask belongs to the whole process and is put back before
  // an ASSERT can leave the test.
  const mode_t previous = ::umask(077);
  const Set next = {{"a", {"new a", 0600}}, {"b.crt", {"new b", 0644}}, {"empty", {"", 0600}}};
  Status st = ReplaceFiles(Os(), dir, next, {.RemoveOthers = true});
  ::umask(previous);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Held(dir), next);
  EXPECT_EQ(InodeOf(dir), inode);
  EXPECT_EQ(Names(root.path()), std::vector<std::string>{"current"});
}

TEST(ReplaceFiles, SomeFilesKeepTheOthersAndAMissingDirectoryIsMade) {
  TempDir root;
  const std::string dir = root / "instance";
  ASSERT_TRUE(ReplaceFiles(Os(), dir, {{"x.key", {"k1", 0600}}, {"x.crt", {"c1", 0644}}},
                           {.DirMode = 0750}));
  EXPECT_EQ(stdfs::status(dir).permissions(), static_cast<stdfs::perms>(0750));
  Put(dir, {{"other", {"kept", 0644}}});
  // RemoveOthers is false by default, so "other" has to survive although the set does not name it.
  ASSERT_TRUE(ReplaceFiles(Os(), dir, {{"x.key", {"k2", 0600}}, {"x.crt", {"c2", 0644}}}));
  EXPECT_EQ(Held(dir),
            (Set{{"x.key", {"k2", 0600}}, {"x.crt", {"c2", 0644}}, {"other", {"kept", 0644}}}));
}

TEST(ReplaceFiles, NamesOutsideTheDirectoryAreRefusedBeforeAnyWrite) {
  TempDir root;
  const std::string dir = root / "current";
  stdfs::create_directory(dir);
  Put(dir, {{"a", {"old", 0600}}});
  // The good name "a" goes along with each bad one, and its old content shows that nothing was
  // moved in. "sub/file" sorts after "a", so there the check passes a good name before it meets
  // the bad one.
  for (const char* bad : {"../escaped", "sub/file", "..", "."}) {
    SCOPED_TRACE(bad);
    Status st =
        ReplaceFiles(Os(), dir, {{"a", {"new", 0600}}, {bad, {"x", 0600}}}, {.RemoveOthers = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(Held(dir), (Set{{"a", {"old", 0600}}}));
    EXPECT_EQ(Names(root.path()), std::vector<std::string>{"current"});
  }
}

TEST(ReplaceFiles, WorksOnTheInMemoryFileSystem) {
  auto mem = NewMemFs();
  ASSERT_TRUE(mem->MkdirAll("/safe/current", 0700));
  ASSERT_TRUE(mem->WriteFile("/safe/current/old", "x", 0600));
  ASSERT_TRUE(ReplaceFiles(*mem, "/safe/current", {{"a", {"A", 0600}}}, {.RemoveOthers = true}));
  auto entries = mem->ReadDir("/safe/current");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(mem->ReadFile("/safe/current/a").value_or(""), "A");
  EXPECT_EQ(mem->ReadDir("/safe").value().size(), 1u);
}

// A crash before any change of a replacement, and then again before any
// change of the recovery that follows it: once a recovery has run to its
// end, the directory holds the old set or the new one, whole, and nothing
// of the replacement is left beside it.
TEST(ReplaceFiles, ACrashAtAnyChangeLeavesTheOldOrTheNewSetWhole) {
  struct Case {
    std::string name;
    Set old, next, others;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"whole directory",
       {{"a", {"old a", 0600}}, {"b", {"old b", 0600}}, {"c", {"old c", 0600}}},
       {{"a", {"new a", 0600}}, {"b", {"new b", 0644}}, {"d", {"new d", 0600}}},
       {},
       true},
      {"a key pair among other files",
       {{"p.key", {"old key", 0600}}, {"p.crt", {"old cert", 0644}}},
       {{"p.key", {"new key", 0600}}, {"p.crt", {"new cert", 0644}}},
       {{"ca.crt", {"ca", 0644}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = root / "d";
    Set old = c.old;
    Set next = c.next;
    // Files the replacement does not name belong to both expected states, while c.next, without
    // them, is what gets passed in.
    for (const auto& [name, file] : c.others) old[name] = next[name] = file;
    auto reset = [&] {
      // Leftovers are finished first; otherwise the next replacement would roll them forward over
      // the files put here.
      ASSERT_TRUE(FinishReplaceFiles(Os(), dir));
      stdfs::remove_all(dir);
      stdfs::create_directory(dir);
      Put(dir, old);
    };
    auto check = [&](bool& sawOld, bool& sawNew) {
      const Set held = Held(dir);
      EXPECT_TRUE(held == old || held == next) << "a mix of the two sets";
      sawOld = sawOld || held == old;
      sawNew = sawNew || held == next;
      EXPECT_EQ(Names(root.path()), std::vector<std::string>{"d"});
    };
    auto replace = [&](Fs& files) {
      return ReplaceFiles(files, dir, c.next, {.RemoveOthers = c.whole}).has_value();
    };

    bool sawOld = false, sawNew = false;
    int n = 1;
    for (;; ++n) {
      // An ASSERT inside the lambda leaves only the lambda; this wrapper ends the test as well.
      ASSERT_NO_FATAL_FAILURE(reset());
      const ino_t inode = InodeOf(dir);
      const CrashOutcome outcome = testutil::RunKilledAt(n, replace);
      ASSERT_NE(outcome, CrashOutcome::kFailed) << "change " << n;
      if (outcome == CrashOutcome::kFinished) break;
      // The recovery itself is cut short at each of its changes first.
      for (int m = 1;; ++m) {
        // Nothing is reset between these runs: each recovery starts from what the one before it
        // left.
        const CrashOutcome again = testutil::RunKilledAt(
            m, [&](Fs& files) { return FinishReplaceFiles(files, dir).has_value(); });
        ASSERT_NE(again, CrashOutcome::kFailed) << "change " << n << ", recovery change " << m;
        if (again == CrashOutcome::kFinished) break;
      }
      // A recovery has already run to its end here, so this one must succeed with nothing to do.
      ASSERT_TRUE(FinishReplaceFiles(Os(), dir));
      check(sawOld, sawNew);
      EXPECT_EQ(InodeOf(dir), inode) << "the directory was replaced";
    }
    EXPECT_GT(n, 10) << "too few changes to have tried every step";
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
    // The last run was not killed, so the new set is there without a recovery.
    EXPECT_EQ(Held(dir), next);
  }
}

}  // namespace
}  // namespace nuvra::fs
