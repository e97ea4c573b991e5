/*
 * Compares the path functions with fixed answers, without a file system. Clean goes through a
 * table of pairs, and Join, Base and Dir through single expectations.
 */
#include "platform/fs/path.h"

#include <gtest/gtest.h>

namespace nuvra::fs {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b/./c/", "a/b/c"},
      {"/templates//addons/./x.yaml", "/templates/addons/x.yaml"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../x", "../x"},
      {"../../a/../b", "../../b"},
      {"/../x", "/x"},
      {"/a/b/../../../c", "/c"},
      {"./", "."},
      {"/./.", "/"},
      {"..", ".."},
      {"a/.../b", "a/.../b"},
  };
  // The input is printed with a mismatch, as the rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinBaseDir) {
  EXPECT_EQ(Join("/etc/nuvra", "extensions"), "/etc/nuvra/extensions");
  // Joined as "a///b" first; Clean then folds the slashes.
  EXPECT_EQ(Join("a/", "/b"), "a/b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("", "x/"), "x");
  EXPECT_EQ(Base("/a/b.yaml"), "b.yaml");
  // Trailing slashes go first, or nothing would follow the last one.
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Dir("/"), "/");
}

}  // namespace
}  // namespace nuvra::fs
