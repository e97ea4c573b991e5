/*
 * Checks the listing, existence, address interval and SHA-256 helpers against fixed expectations.
 * Each file system test builds its tree under its own TempDir, so the tests share no state and
 * need no order. The listing and existence helpers return a result that can hold an error, which
 * the tests keep apart from an empty list or a false answer.
 */
#include "common/pkg/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/testutil/temp_dir.h"

namespace nuvra::util {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

TEST(ListDir, WalksDepthFirstInNameOrder) {
  TempDir t;
  t.Write("x");
  t.Write("d/y");
  t.Write("d/e/z");
  t.Write("B");
  fs::create_directories(t.path() + "/empty");
  fs::create_directory_symlink(t.path() + "/d", t.path() + "/link");
  auto got = ListDir(t.path());
  ASSERT_TRUE(got) << got.error().text();
  // The empty directory adds no entry, and the link is listed as itself instead of repeating the
  // files of d. B comes first because uppercase letters have lower byte values, and d/e/z precedes
  // d/y because e sorts before y.
  EXPECT_EQ(*got, (std::vector<std::string>{"B", "d/e/z", "d/y", "link", "x"}));
}

TEST(ListDir, MissingOrFileGivesNothing) {
  TempDir t;
  t.Write("file");
  for (const std::string& p : {t.path() + "/missing", t.path() + "/file"}) {
    auto got = ListDir(p);
    ASSERT_TRUE(got) << p;
    EXPECT_TRUE(got->empty()) << p;
  }
}

TEST(FileExists, Cases) {
  TempDir t;
  t.Write("f");
  EXPECT_EQ(FileExists(t.path() + "/f").value(), true);
  EXPECT_EQ(FileExists(t.path() + "/nope").value(), false);
  // A file used as a directory is a failure other than "does not exist".
  auto under_file = FileExists(t.path() + "/f/x");
  EXPECT_FALSE(under_file.has_value());
}

TEST(IntervalContainsIP, ComparesAddressBytes) {
  struct Case {
    const char *from, *to, *ip;
    bool want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.9", "10.0.0.5", true},
      {"10.0.0.1", "10.0.0.9", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.9", "10.0.0.9", true},
      {"10.0.0.1", "10.0.0.9", "10.0.0.10", false},  // by bytes, not by text
      {"10.0.0.9", "10.0.0.1", "10.0.0.5", false},   // from above to
      {"10.0.0.1", "10.0.0.9", "::1", false},        // IPv6 below every IPv4
      {"::1", "::ffff", "::2", true},
      {"10.0.0.1", "10.0.0.9", "::ffff:10.0.0.3", true},
      {"10.0.0.1", "bogus", "10.0.0.3", false},
      {"10.0.0.1", "10.0.0.9", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntervalContainsIP(c.from, c.to, c.ip), c.want) << c.from << " " << c.to << " " << c.ip;
  }
}

TEST(ChecksumSha256, KnownVectors) {
  EXPECT_EQ(ChecksumSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ChecksumSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nuvra::util
