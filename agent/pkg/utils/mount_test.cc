/*
 * Tests the unmounting with real tmpfs mounts inside a private mount namespace, so the machine's
 * own mounts stay as they are. A run function put into the context sees each command before it
 * runs, which lets the tests record, count or replace commands. Code inside the namespace reports
 * by number: 0 is success, 77 means that mounting is not possible here and skips the test, and
 * other values name the step that failed.
 */
#include "agent/pkg/utils/mount.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/testutil/mount_namespace.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::utils {
namespace {

namespace fs = std::filesystem;

using testutil::InMountNamespace;

bool Mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The mount point is the fifth field of a mountinfo line; the four before it are read only to
    // get past them.
    std::string a, b, c, d, mount_point;
    fields >> a >> b >> c >> d >> mount_point;
    if (mount_point == path) return true;
  }
  return false;
}

class RecursiveUnmountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }
  testutil::TempDir tmp_{"nuvra-mnt"};
  fs::path root_;
};

TEST_F(RecursiveUnmountTest, NestedMountsDeepestFirst) {
  // The space in the name checks that paths are quoted for the shell.
  const std::string top = (root_ / "top dir").string();
  const int rc = InMountNamespace([&]() -> int {
    fs::create_directories(top);
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    // Parents come first: mounting over "a" hides what the directory held, so "a/b" must be
    // created inside the new mount.
    for (const char* sub : {"a", "a/b", "c"}) {
      const std::string p = top + "/" + sub;
      fs::create_directories(p);
      if (::mount("tmpfs", p.c_str(), "tmpfs", 0, nullptr) != 0) return 3;
    }
    std::vector<std::string> order;
    exe::Context ctx;
    ctx.WithRunFunc([&order](exe::Process& p) {
      // The last argument is the script text. The command still runs for real after it is noted.
      order.push_back(p.Args.back());
      return exe::RunProcess(p);
    });
    auto s = RecursiveUnmount(ctx, top);
    if (!s) return 4;
    if (Mounted(top) || Mounted(top + "/a") || Mounted(top + "/a/b") || Mounted(top + "/c")) {
      return 5;
    }
    // The listing, then c, a/b, a and the top itself.
    const std::vector<std::string> want = {"umount -f '" + top + "/c'",
                                           "umount -f '" + top + "/a/b'",
                                           "umount -f '" + top + "/a'", "umount -f '" + top + "'"};
    // Five commands are expected: the listing, skipped by begin() + 1, and four unmounts.
    if (order.size() != 5 || std::vector<std::string>(order.begin() + 1, order.end()) != want) {
      return 6;
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(rc, 0);
}

TEST_F(RecursiveUnmountTest, NotAMountPointRunsNoUnmount) {
  const std::string plain = (root_ / "plain").string();
  fs::create_directories(plain);
  int umounts = 0;
  exe::Context ctx;
  ctx.WithRunFunc([&umounts](exe::Process& p) {
    // Counts unmounts only, since the listing itself has to run and fail.
    if (p.Args.back().starts_with("umount")) ++umounts;
    return exe::RunProcess(p);
  });
  auto s = RecursiveUnmount(ctx, plain);
  ASSERT_FALSE(s);
  // This is the listing's own exit status, passed on unchanged.
  EXPECT_EQ(s.error().text(), "exit status 1");
  EXPECT_EQ(umounts, 0);
}

TEST_F(RecursiveUnmountTest, OneFailingUnmountDoesNotStopTheOthers) {
  const std::string top = (root_ / "busy").string();
  const int rc = InMountNamespace([&]() -> int {
    fs::create_directories(top);
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    fs::create_directories(top + "/x");
    if (::mount("tmpfs", (top + "/x").c_str(), "tmpfs", 0, nullptr) != 0) return 3;
    exe::Context ctx;
    // The unmount of x fails; the top is still tried (and fails as busy).
    ctx.WithRunFunc([&](exe::Process& p) {
      // Only the command for x is swapped for one that exits with 32. x therefore stays mounted
      // and keeps the top busy.
      if (p.Args.back() == "umount -f '" + top + "/x'") p.Args = {"bash", "-c", "exit 32"};
      return exe::RunProcess(p);
    });
    auto s = RecursiveUnmount(ctx, top);
    if (s) return 4;
    // Two errors are expected, x first because the deeper mount is tried first.
    if (!s.error().IsList() || s.error().members().size() != 2) return 5;
    if (s.error().members()[0].text() != "exit status 32") return 6;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace nuvra::utils
