/*
 * Turns the build stamps, which reach the code as preprocessor macros, into an Info that can be
 * printed. Each stamp, empty when the build sets none, becomes a constant, next to constants for
 * compiler, system and processor that the preprocessor picks from predefined macros. Get() copies
 * these constants into a new Info on each call, putting defaults in place of some empty stamps,
 * and Info::String() lays out whatever the Info holds. Nothing here changes at run time.
 */
#include "agent/pkg/version/version.h"

#include <string_view>

// The build passes the stamps as string literals; a build that does not
// leaves them empty.
#ifndef NUVRA_STAMP_VERSION
#define NUVRA_STAMP_VERSION ""
#endif
#ifndef NUVRA_STAMP_BUILD_NUMBER
#define NUVRA_STAMP_BUILD_NUMBER ""
#endif
#ifndef NUVRA_STAMP_BUILD_DATE
#define NUVRA_STAMP_BUILD_DATE ""
#endif
#ifndef NUVRA_STAMP_GIT_COMMIT
#define NUVRA_STAMP_GIT_COMMIT ""
#endif
#ifndef NUVRA_STAMP_GIT_BRANCH
#define NUVRA_STAMP_GIT_BRANCH ""
#endif
#ifndef NUVRA_STAMP_GIT_TREE_STATE
#define NUVRA_STAMP_GIT_TREE_STATE ""
#endif

// Two steps are needed because # does not expand its argument: NUVRA_STR(__GNUC__) first becomes
// NUVRA_STR2(12) and then "12", while NUVRA_STR2 alone would give "__GNUC__".
#define NUVRA_STR2(x) #x
#define NUVRA_STR(x) NUVRA_STR2(x)

namespace nuvra::version {
namespace {

constexpr std::string_view kVersion = NUVRA_STAMP_VERSION;
constexpr std::string_view kBuildNumber = NUVRA_STAMP_BUILD_NUMBER;
constexpr std::string_view kBuildDate = NUVRA_STAMP_BUILD_DATE;
constexpr std::string_view kGitCommit = NUVRA_STAMP_GIT_COMMIT;
constexpr std::string_view kGitBranch = NUVRA_STAMP_GIT_BRANCH;
constexpr std::string_view kGitTreeState = NUVRA_STAMP_GIT_TREE_STATE;

#if defined(__clang__)
// Clang has to be tested first, since it defines __GNUC__ as well and would otherwise be named
// gcc.
constexpr std::string_view kCompiler = "clang";
constexpr std::string_view kCompilerVersion =
    NUVRA_STR(__clang_major__) "." NUVRA_STR(__clang_minor__) "." NUVRA_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "gcc";
constexpr std::string_view kCompilerVersion =
    NUVRA_STR(__GNUC__) "." NUVRA_STR(__GNUC_MINOR__) "." NUVRA_STR(__GNUC_PATCHLEVEL__);
#else
constexpr std::string_view kCompiler = "unknown";
constexpr std::string_view kCompilerVersion = "unknown";
#endif

#if defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
constexpr std::string_view kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Both views point at string literals, so copying the chosen one into a string is the only
// allocation.
std::string orDefault(std::string_view stamp, std::string_view def) {
  return std::string(stamp.empty() ? def : stamp);
}

}  // namespace

Info Get() {
  return Info{
      .Version = orDefault(kVersion, "0.0.0"),
      .BuildNumber = orDefault(kBuildNumber, "manual"),
      .BuildDate = orDefault(kBuildDate, "1970-01-01T00:00:00Z"),
      .GitCommit = std::string(kGitCommit),
      .GitBranch = std::string(kGitBranch),
      .GitTreeState = std::string(kGitTreeState),
      .GoVersion = std::string(kCompilerVersion),
      .Compiler = std::string(kCompiler),
      .Platform = std::string(kOs) + "/" + std::string(kArch),
  };
}

// Works on the members alone, so it also prints an Info that did not come from Get(). Empty
// members keep their line, with nothing after the colon and space.
std::string Info::String() const {
  return "version: " + Version + "\nbuildNumber: " + BuildNumber + "\nbuildDate: " + BuildDate +
         "\ngitCommit: " + GitCommit + "\ngitBranch: " + GitBranch +
         "\ngitTreeState: " + GitTreeState + "\ngoVersion: " + GoVersion +
         "\ncompiler: " + Compiler + "\nplatform: " + Platform;
}

}  // namespace nuvra::version
