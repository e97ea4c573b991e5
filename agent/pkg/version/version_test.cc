/*
 * Checks Get() against the stamps of the build and String() against texts written out in full. The
 * first test reads the NUVRA_STAMP_ macros itself, and version.h does not define them, so the
 * build must pass them to this file too, with the values version.cc gets.
 */
#include "agent/pkg/version/version.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nuvra::version {
namespace {

// Repeats the rule of orDefault, which sits in an unnamed namespace of version.cc and cannot be
// called from here.
std::string expected(std::string_view stamp, std::string_view def) {
  return std::string(stamp.empty() ? def : stamp);
}

TEST(VersionTest, StampsOrTheirDefaults) {
  Info info = Get();
  EXPECT_EQ(info.Version, expected(NUVRA_STAMP_VERSION, "0.0.0"));
  EXPECT_EQ(info.BuildNumber, expected(NUVRA_STAMP_BUILD_NUMBER, "manual"));
  EXPECT_EQ(info.BuildDate, expected(NUVRA_STAMP_BUILD_DATE, "1970-01-01T00:00:00Z"));
  EXPECT_EQ(info.GitCommit, NUVRA_STAMP_GIT_COMMIT);
  EXPECT_EQ(info.GitBranch, NUVRA_STAMP_GIT_BRANCH);
  EXPECT_EQ(info.GitTreeState, NUVRA_STAMP_GIT_TREE_STATE);
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(info.Compiler, "gcc");
  EXPECT_EQ(info.GoVersion, std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                                std::to_string(__GNUC_PATCHLEVEL__));
#endif
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.Platform, "linux/amd64");
#endif
}

TEST(VersionTest, StringIsNineLinesWithoutFinalLineFeed) {
  // The values are given by position, so they depend on the order of the members in Info.
  Info info{"0.0.0", "manual", "1970-01-01T00:00:00Z", "", "", "", "12.2.0", "gcc", "linux/amd64"};
  EXPECT_EQ(info.String(),
            "version: 0.0.0\n"
            "buildNumber: manual\n"
            "buildDate: 1970-01-01T00:00:00Z\n"
            "gitCommit: \n"
            "gitBranch: \n"
            "gitTreeState: \n"
            "goVersion: 12.2.0\n"
            "compiler: gcc\n"
            "platform: linux/amd64");
  // Nine different, non-empty values, so two members swapped in the output would show.
  Info stamped{"1.2.3",  "42",    "2026-01-02T03:04:05Z", "abc", "main", "clean",
               "13.1.0", "clang", "linux/arm64"};
  EXPECT_EQ(stamped.String(),
            "version: 1.2.3\nbuildNumber: 42\nbuildDate: 2026-01-02T03:04:05Z\ngitCommit: abc\n"
            "gitBranch: main\ngitTreeState: clean\ngoVersion: 13.1.0\ncompiler: clang\n"
            "platform: linux/arm64");
}

}  // namespace
}  // namespace nuvra::version
