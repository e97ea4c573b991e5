/*
 * Runs the atomic replacement on real files in a temporary directory and checks content, mode,
 * time and, through Names, that no temporary file stays behind. The cases cover the umask, links
 * and kept modes, colliding temporary names, and failures at different stages. The last test
 * covers recognising and sweeping leftovers. Where a test changes the process-wide umask, it
 * restores it before the first assertion that could leave the test.
 */
#include "platform/fs/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/testutil/temp_dir.h"

namespace nuvra::fs {
namespace {

using testutil::TempDir;

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a leftover
// temporary file would show up.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Follows links. A failing stat is recorded as a test failure and yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesWithExactModeAndTimeLeavingNothingBeside) {
  TempDir dir;
  const std::string target = dir.Write("f", "old");
  // Under this umask a plain creation with 0644 would end as 0600, so finding 0644 shows that the
  // mode was set explicitly.
  const mode_t previous = ::umask(077);
  AtomicWriteOptions options;
  options.perm = 0644;
  // The odd 5 ns show that the time is not cut to whole seconds.
  options.modTime = Time(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(5));
  Status st = WriteFileAtomic(target, "new content", options);
  ::umask(previous);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(dir.Read("f"), "new content");
  EXPECT_EQ(ModeOf(target), 0644u);
  struct stat s {};
  ASSERT_EQ(::stat(target.c_str(), &s), 0);
  EXPECT_EQ(s.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(s.st_mtim.tv_nsec, 5);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
}

TEST(AtomicWrite, UmaskAppliesOnlyWhenAsked) {
  TempDir dir;
  // 0666 without the bits of 027 is 0640.
  const mode_t previous = ::umask(027);
  AtomicWriteOptions options;
  options.perm = 0666;
  options.applyUmask = true;
  Status st = WriteFileAtomic(dir / "f", "x", options);
  ::umask(previous);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ModeOf(dir / "f"), 0640u);
}

TEST(AtomicWrite, KeepExistingKeepsModeAndOwnerAndFollowsLinks) {
  TempDir dir;
  const std::string real = dir.Write("real", "old");
  // The set-user-id bit is the delicate one: changing the owner can clear it, so it survives only
  // if the mode is set afterwards.
  ASSERT_EQ(::chmod(real.c_str(), 04750), 0);
  std::filesystem::create_symlink("real", dir / "link");
  AtomicWriteOptions options;
  // Differs from 04750, so the check on real would notice perm being used for a file that exists.
  options.perm = 0600;
  options.keepExisting = true;
  Status st = WriteFileAtomic(dir / "link", "new", options);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(dir.Read("real"), "new");
  EXPECT_EQ(ModeOf(real), 04750u);
  struct stat s {};
  ASSERT_EQ(::stat(real.c_str(), &s), 0);
  EXPECT_EQ(s.st_uid, ::geteuid());

  // A new file gets perm.
  ASSERT_TRUE(WriteFileAtomic(dir / "new", "x", options));
  EXPECT_EQ(ModeOf(dir / "new"), 0600u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"link", "new", "real"}));
}

TEST(AtomicWrite, TempNameIsTheCallersAndATakenNameIsDrawnAgain) {
  TempDir dir;
  dir.Write("f.tmp1");
  int calls = 0;
  AtomicWriteOptions options;
  // The counter is captured by reference, so it goes on counting in whichever copy of the function
  // is called. The first call gives "f.tmp1", which is taken, and the second "f.tmp2".
  options.tempName = [&](std::string_view base) {
    return std::string(base) + ".tmp" + std::to_string(++calls);
  };
  auto file = AtomicFile::Create(dir / "f", options);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->TempPath(), dir / "f.tmp2");
  ASSERT_TRUE(file->Write("abc"));
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(dir.Read("f"), "abc");
  // The file that held the first name is still there: a collision neither overwrites nor removes
  // it.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"f", "f.tmp1"}));
}

TEST(AtomicWrite, FailuresKeepTheOldFileAndRemoveTheNewOne) {
  TempDir dir;
  // Abandoned: the object goes without a commit.
  dir.Write("f", "old");
  {
    // No Commit follows, so the end of this block runs the destructor, which removes the temporary
    // file.
    auto file = AtomicFile::Create(dir / "f");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
  }
  EXPECT_EQ(dir.Read("f"), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});

  // The rename fails: a directory stands at the target.
  std::filesystem::create_directory(dir / "d");
  dir.Write("d/inner");
  // Writing succeeds and only the rename fails, since a file cannot replace a directory. Commit
  // then removes the temporary file itself.
  Status st = WriteFileAtomic(dir / "d", "x");
  ASSERT_FALSE(st);
  // Only the start of the message is compared, as the digits after it are random.
  EXPECT_TRUE(st.error().text().starts_with("rename " + dir.path() + "/.d.nuvra-tmp-"))
      << st.error().text();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"d", "f"}));

  // The directory is missing.
  st = WriteFileAtomic(dir / "none/f", "x");
  // Here the temporary file could not even be created, so the error names open and not rename.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("open " + dir.path() + "/none/.f.nuvra-tmp-"));
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist));
}

TEST(AtomicWrite, TemporaryFilesAreRecognisedAndOnlyTheyAreSweptAway) {
  EXPECT_TRUE(IsAtomicWriteTemp(AtomicWriteTempName("kubeconfig")));
  EXPECT_TRUE(IsAtomicWriteTemp(".ca.crt.nuvra-tmp-0123456789abcdef"));
  // Near misses, among them no leading dot, an empty base, upper-case digits, and 15 or 17 digits.
  // With 17, the 11 characters before the last 16 are "nuvra-tmp-0", which is not the infix.
  for (const char* other :
       {"kubeconfig", ".kubeconfig.tmp-0123456789abcdef", ".nuvra-tmp-0123456789abcdef",
        "x.nuvra-tmp-0123456789abcdef", ".f.nuvra-tmp-0123456789ABCDEF",
        ".f.nuvra-tmp-0123456789abcde", ".f.nuvra-tmp-0123456789abcdef0", "~tmpf123"}) {
    EXPECT_FALSE(IsAtomicWriteTemp(other)) << other;
  }

  TempDir dir;
  const std::string top = dir.Write(".config.json.nuvra-tmp-00000000000000aa", "half");
  const std::string deep = dir.Write("manifests/.etcd.manifest.nuvra-tmp-00000000000000bb", "h");
  dir.Write("config.json", "kept");
  dir.Write(".config.json.tmp-00000000000000aa", "someone else's");
  dir.Write("manifests/etcd.manifest", "kept");
  std::vector<std::string> removed;
  ASSERT_TRUE(RemoveAtomicWriteTemps(Os(), dir.path(), false, &removed));
  // Without recursion the file below manifests stays, which leaves it for the second sweep to
  // find.
  EXPECT_EQ(removed, std::vector<std::string>{top});
  ASSERT_TRUE(RemoveAtomicWriteTemps(Os(), dir.path(), true, &removed));
  // The sweep appends to the list and does not clear it, so top is still there from the first
  // call.
  EXPECT_EQ(removed, (std::vector<std::string>{top, deep}));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".config.json.tmp-00000000000000aa",
                                                         "config.json", "manifests"}));
  EXPECT_EQ(Names(dir / "manifests"), std::vector<std::string>{"etcd.manifest"});
  EXPECT_TRUE(RemoveAtomicWriteTemps(Os(), dir / "never", true));
}

}  // namespace
}  // namespace nuvra::fs
