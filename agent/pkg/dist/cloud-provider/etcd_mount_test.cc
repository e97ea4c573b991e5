// The etcd storage preparation against a real block device: an image file
// on a loop device, mounted inside a private mount namespace so the host's
// mount table never changes.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "agent/pkg/dist/cloud-provider/bare.h"
#include "agent/pkg/dist/cloud-provider/mount_test_util.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"

namespace nuvra::cloud_provider {
namespace {

namespace stdfs = std::filesystem;
using namespace testing;  // the mount helpers

class LoopDevice : public testing::HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    loop_ = std::make_unique<LoopImage>((root_ / "etcd.img").string());
    device_ = loop_->Device();
    if (device_.empty()) GTEST_SKIP() << "no loop device available";
    InstallMountScript(root_.string());
    cfg_->SetMerge("is_master", Value(true));
  }
  void TearDown() override {
    loop_.reset();
    HostRoot::TearDown();
  }

  // mountPrepareEtcdStorage on a fresh provider with the real runner,
  // counting the commands it runs.
  Status Prepare(int* commands) {
    exe::Context ctx;
    ctx.WithRunFunc([commands](exe::Process& p) {
      (*commands)++;
      return exe::RunProcess(p);
    });
    BareNuvraCloudProvider provider(ctx, *cfg_);
    return provider.mountPrepareEtcdStorage(device_);
  }

  std::unique_ptr<LoopImage> loop_;
  std::string device_;
};

TEST_F(LoopDevice, FormatsMountsAndFindsItPreparedTheSecondTime) {
  const std::string mountPoint = Path("mnt/master-pd");
  const int rc = InMountNamespace([&]() -> int {
    int commands = 0;
    if (auto st = Prepare(&commands); !st) {
      std::fprintf(stderr, "first run: %s\n", st.error().text().c_str());
      return 10;
    }
    if (!Mounted(mountPoint)) return 11;
    if (!Exists("mnt/master-pd/data-store-ready")) return 12;
    if (Read("var/log/nuvra/master-pd-mount.log").find("Formatting " + device_) ==
        std::string::npos) {
      return 13;
    }
    Write("mnt/master-pd/member/wal", "etcd data");

    // The agent after the seeder on the same boot: the device is where it
    // belongs, so nothing is run beyond the first listing.
    commands = 0;
    if (auto st = Prepare(&commands); !st) return 14;
    if (commands != 1) return 15;
    if (Read("mnt/master-pd/member/wal") != "etcd data") return 16;

    // After a reboot the device is not mounted: it is mounted again and
    // not formatted.
    if (::umount2(mountPoint.c_str(), 0) != 0) return 17;
    if (Exists("mnt/master-pd/data-store-ready")) return 18;
    if (auto st = Prepare(&commands); !st) return 19;
    if (!Mounted(mountPoint)) return 20;
    if (Read("mnt/master-pd/member/wal") != "etcd data") return 21;
    if (!Exists("mnt/master-pd/data-store-ready")) return 22;

    // Mounted somewhere else, the device is refused and left alone.
    if (::umount2(mountPoint.c_str(), 0) != 0) return 23;
    stdfs::create_directories(root_ / "elsewhere");
    if (::mount(device_.c_str(), Path("elsewhere").c_str(), "ext4", 0, nullptr) != 0) return 24;
    auto st = Prepare(&commands);
    if (st || st.error().text() !=
                  "!!! etcd data volume is mounted at the wrong path: " + Path("elsewhere")) {
      return 25;
    }
    if (!Mounted(Path("elsewhere")) || Mounted(mountPoint)) return 26;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
  // Nothing leaked into the host's namespace.
  EXPECT_FALSE(Mounted(mountPoint));
}

TEST_F(LoopDevice, EtcdPathAlreadyUsedByAnotherMount) {
  const std::string mountPoint = Path("mnt/master-pd");
  const int rc = InMountNamespace([&]() -> int {
    stdfs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, nullptr) != 0) return 10;
    int commands = 0;
    auto st = Prepare(&commands);
    if (st || !st.error().text().starts_with("!!! Path " + mountPoint +
                                             " is already used as a mount point")) {
      return 11;
    }
    // The other mount stays, and the device was never formatted.
    if (!Mounted(mountPoint)) return 12;
    bool formatted = false;
    (void)Shell("blkid -p '" + device_ + "'", &formatted);
    if (formatted) return 13;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace nuvra::cloud_provider
