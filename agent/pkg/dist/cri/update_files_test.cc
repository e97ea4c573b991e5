/*
 * Runs updateFiles on real files and compares contents, modes and stamps taken before and after
 * the calls. The first test covers new, equal, differing and empty contents; the second makes a
 * read and then a write fail and checks what was already written.
 */
#include "agent/pkg/dist/cri/update_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/pkg/dist/cri/test_util.h"

namespace nuvra::cri {
namespace {

using namespace test;

TEST(UpdateFilesTest, WritesOnlyWhatDiffers) {
  TempDir dir;
  const std::string fresh = dir / "a/b/fresh.conf";
  const std::string same = dir.Write("same.conf", "kept\n");
  const std::string other = dir.Write("other.conf", "old\n");
  // Starts from 0600 so that the 0644 seen later must come from the rewrite and not from how the
  // file was created.
  ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
  // Inode and mtime are part of the stamp, so rewriting the same bytes would show up as a
  // difference too.
  const FileStamp sameBefore = FileStamp::Of(same);
  const FileStamp otherBefore = FileStamp::Of(other);

  UpdateResult r = updateFiles({{fresh, "new\n"}, {same, "kept\n"}, {other, "changed\n"}});
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(ReadFile(fresh), "new\n");
  EXPECT_EQ(ReadFile(other), "changed\n");
  EXPECT_EQ(FileStamp::Of(other).mode, 0644u) << "a rewritten file gets the mode";
  EXPECT_NE(FileStamp::Of(other).inode, otherBefore.inode)
      << "a new file replaces the old one: a reader never meets half of it";
  EXPECT_EQ(FileStamp::Of(fresh).mode, 0644u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(FileStamp::Of(same), sameBefore) << "an unchanged file is not touched";

  // The same content again: nothing is written, not even a mode.
  ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
  // Taken after the chmod, so the equality below also proves that the 0600 was left alone.
  const FileStamp freshBefore = FileStamp::Of(fresh);
  r = updateFiles({{fresh, "new\n"}, {same, "kept\n"}, {other, "changed\n"}});
  ASSERT_FALSE(r.Err);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of(fresh), freshBefore);
  EXPECT_EQ(FileStamp::Of(same), sameBefore);

  // An empty content equals a missing file.
  r = updateFiles({{dir / "empty", ""}});
  EXPECT_FALSE(r.Changed);
  EXPECT_FALSE(std::filesystem::exists(dir / "empty"));
}

TEST(UpdateFilesTest, StopsAtTheFirstFailure) {
  TempDir dir;
  // A directory at a wanted path fails to read with an error other than not found, which leads
  // into the read branch and not the write branch.
  std::filesystem::create_directories(dir / "adir");
  // Paths are handled in byte order: "a..." before "adir" before "b".
  UpdateResult r = updateFiles({{dir / "a.conf", "1"}, {dir / "adir", "2"}, {dir / "b.conf", "3"}});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->text().rfind("Cannot read file: " + (dir / "adir") + ": ", 0), 0u)
      << r.Err->text();
  EXPECT_TRUE(r.Changed) << "what was written before stays written";
  EXPECT_EQ(ReadFile(dir / "a.conf"), "1");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.conf"));

  // Nothing can be created in /proc, though the file there reads as missing.
  r = updateFiles({{"/proc/nuvra-test.conf", "1"}});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->text().rfind("Cannot update file: /proc/nuvra-test.conf: ", 0), 0u)
      << r.Err->text();
  EXPECT_FALSE(r.Changed);
}

}  // namespace
}  // namespace nuvra::cri
