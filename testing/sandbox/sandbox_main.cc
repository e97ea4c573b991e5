// The main function of test binaries that start the real executable: it
// moves the whole test process, and so every program it starts, into a
// private mount namespace with the host's system directories overlaid
// before any test runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/sandbox/sandbox.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::testutil {

namespace {

bool sandboxed = false;

bool Enter(const std::string& scratch) {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* dir : {"/etc", "/var", "/opt", "/usr", "/run"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    const std::string base = scratch + dir;
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    const std::string opts =
        std::string("lowerdir=") + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", dir, "overlay", 0, opts.c_str()) != 0) {
      std::perror(("sandbox: overlay on " + std::string(dir)).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

bool Sandboxed() { return sandboxed; }

}  // namespace nuvra::testutil

int main(int argc, char** argv) {
  const nuvra::testutil::TempDir scratch("nuvra-sandbox");
  nuvra::testutil::sandboxed = nuvra::testutil::Enter(scratch.path().c_str());
  if (!nuvra::testutil::sandboxed) {
    std::fprintf(stderr, "sandbox: not available; tests that write host paths are skipped\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // The overlays die with this namespace; their upper layers are plain
  // directories below scratch, removed with it.
  for (const char* dir : {"/run", "/usr", "/opt", "/var", "/etc"}) ::umount2(dir, MNT_DETACH);
  return rc;
}
