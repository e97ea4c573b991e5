/*
 * Runs the vSphere provider against a fake API server and a private host root, covering
 * configuration, the paths that must not connect, failures while attaching, and a full attach and
 * mount. The fixture holds a complete, valid configuration for a node that is not a master; each
 * test changes the settings it is about. Results are read from three places: the fake's calls,
 * sessions and devices, the recorded commands, and the files under the root. The last test swaps
 * the recorder for real commands on a loop device.
 */
#include "agent/pkg/dist/cloud-provider/vsphere.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/mount_test_util.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"
#include "common/pkg/cloud-client/vmware/vsphere/test_util.h"
#include "testing/log-capture/log_capture.h"
#include "testing/netns/netns.h"

namespace nuvra::cloud_provider {
namespace {

namespace stdfs = std::filesystem;
using fake_vsphere::kEtcdDiskWwn;

// The path the provider must derive from the UUID the fake gives for the etcd disk.
const std::string kDevice = std::string("/dev/disk/by-id/wwn-0x") + kEtcdDiskWwn;

class Vsphere : public testing::HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    cfg_->SetMerge("nuvra_cloud_provider^type", Value("vsphere"));
    cfg_->SetMerge("node_group", Value("masters"));
    cfg_->SetMerge("node_identifier", Value("node-1"));
    cfg_->SetMerge("etcd_storage^vsphere^datastore", Value("ds1"));
    cfg_->SetMerge("etcd_storage^vsphere^disk_path", Value("disks/etcd.vmdk"));
    // Points the client at the fake server, so logins and calls can be counted there.
    cfg_->SetMerge("nuvra_cloud_provider^vsphere^api_url", Value(env_.fake.URL()));
    cfg_->SetMerge("nuvra_cloud_provider^vsphere^datacenter", Value("DC1"));
    cfg_->SetMerge("nuvra_cloud_provider^vsphere^username", Value(vsphere::testing::kUser));
    cfg_->SetMerge("nuvra_cloud_provider^vsphere^password", Value(vsphere::testing::kPassword));
  }

  // The context comes from the recorder, so a test can tell from runner_.commands whether the
  // provider tried to run something.
  std::unique_ptr<VsphereNuvraCloudProvider> Provider() {
    return std::make_unique<VsphereNuvraCloudProvider>(runner_.Context(), *cfg_);
  }
  // Backing files of the machine's disks in device order, other device types left out; the tests
  // compare the whole list, so order matters.
  std::vector<std::string> DiskFiles() {
    std::vector<std::string> out;
    for (const auto& d : env_.fake.Devices(env_.inv.Node1)) {
      if (d.TypeName() == "VirtualDisk") out.push_back(d.Child("backing")->ChildText("fileName"));
    }
    return out;
  }

  vsphere::testing::FakeEnvironment env_;
  testing::RecordingRunner runner_;
};

TEST(VsphereDevice, PathFromTheDiskUUID) {
  // The formatter drops blanks and dashes and lowers the case, which is the form getDiskDeviceName
  // relies on.
  EXPECT_EQ(getDiskDeviceName(vsphere::formatVirtualDiskUUID("60 00 C2 9A-00 0B")),
            "/dev/disk/by-id/wwn-0x6000c29a000b");
}

TEST_F(Vsphere, InitConfigNeedsTheNodeGroupFirst) {
  cfg_->SetMerge("node_group", Value(""));
  testutil::LogCapture lines;
  auto s = Provider()->InitConfig(*cfg_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "node_group must be specified, when nuvra_cloud_provider.type is 'vsphere'");
  // The error is logged as well as returned.
  EXPECT_NE(lines.Text().find("ERROR: node_group must be specified"), std::string::npos);
  // Still empty, as the group check returns before an address is looked for.
  EXPECT_EQ(cfg_->GetString("node_address"), "");
}

TEST_F(Vsphere, InitConfigAddresses) {
  struct Case {
    std::string name;
    std::string nodeAddress, secondary;
    std::string wantAddress;
    std::vector<std::string> wantList;
  };
  const Case cases[] = {
      {"configured", "node-1.example", "", "node-1.example", {}},
      {"configured and secondary", "node-1.example", "10.0.0.5", "node-1.example", {"10.0.0.5"}},
      {"secondary", "", "10.0.0.5", "10.0.0.5", {"10.0.0.5"}},
  };
  for (const Case& c : cases) {
    auto cfg = config::New();
    cfg->SetMerge("node_group", Value("workers"));
    cfg->SetMerge("node_identifier", Value("node-1"));
    cfg->SetMerge("node_address", Value(c.nodeAddress));
    cfg->SetMerge("nuvra_cloud_provider^secondary_ip", Value(c.secondary));
    // InitConfig works on the configuration passed in, not on the fixture's one the provider was
    // built with.
    ASSERT_TRUE(Provider()->InitConfig(*cfg)) << c.name;
    EXPECT_EQ(cfg->GetString("node_address"), c.wantAddress) << c.name;
    EXPECT_EQ(cfg->GetStringSlice("node_addresses^nuvra_secondary_ip"), c.wantList) << c.name;
  }
  // Completing the configuration needs no login to vSphere.
  EXPECT_TRUE(env_.fake.Calls().empty());
}

// The host's own address, in a network namespace of the test's.
TEST_F(Vsphere, InitConfigTakesTheHostsAddress) {
  testutil::PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << "network namespaces are not available";
  Status lonely, withVeth;
  std::string address;
  ASSERT_TRUE(net.Run([&] {
    auto cfg = config::New();
    cfg->SetMerge("node_group", Value("workers"));
    cfg->SetMerge("node_identifier", Value("node-1"));
    // With no interface address the lookup fails and node_address stays empty, so the second call
    // on the same cfg looks again.
    lonely = Provider()->InitConfig(*cfg);
    exe::Context ctx;
    auto out = ctx.Execute(exe::Bash{
        .Script = "ip link add v0 type veth peer name v1 && ip addr add 10.1.2.3/24 dev v0 && "
                  "ip link set v0 up && ip link set v1 up"});
    // When the links cannot be made, address stays empty and the comparison at the end fails.
    if (out.Err) return;
    withVeth = Provider()->InitConfig(*cfg);
    address = cfg->GetString("node_address");
  }));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().text(), "Error getting instance IP: not found an ipv4 address");
  ASSERT_TRUE(withVeth) << withVeth.error().text();
  EXPECT_EQ(address, "10.1.2.3");
}

TEST_F(Vsphere, NodesThatAreNotMastersNeverConnect) {
  auto p = Provider();
  ASSERT_TRUE(p->InitInstance());
  // The marker is written for such nodes too, though there is no disk to prepare.
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  ASSERT_TRUE(p->SeederInitPersistence());
  ASSERT_TRUE(p->SeederInitInstance());
  // A master with the directory store: the seeder leaves the disk alone.
  cfg_->SetMerge("is_master", Value(true));
  ASSERT_TRUE(p->SeederInitPersistence());
  EXPECT_TRUE(env_.fake.Calls().empty());
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(Vsphere, WrongPasswordOnAMaster) {
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge("nuvra_cloud_provider^vsphere^password", Value("wrong-pass"));
  testutil::LogCapture lines;
  auto s = Provider()->InitInstance();
  ASSERT_FALSE(s);
  // Read from the left, the wrappers come from InitInstance, preparePersistentStore and
  // attachDiskIfNecessary, followed by the client's own error with the password masked.
  EXPECT_EQ(
      s.error().text(),
      "cannot attach disk to virtual machine: cannot attach disk to virtual machine: cannot "
      "create vSphere api client: cannot login vSphere: url=" +
          env_.fake.URL() +
          "/sdk, username=administrator@vsphere.local, password=*****: "
          "ServerFaultCode: Cannot complete login due to an incorrect user name or password.");
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));
  // The password must not reach the log either, even when it is wrong.
  EXPECT_EQ(lines.Text().find("wrong-pass"), std::string::npos);
}

TEST_F(Vsphere, FailedAttachLogsOutAndLeavesNoMarker) {
  cfg_->SetMerge("is_master", Value(true));
  // Login and machine lookup succeed and the attach task itself fails, so the error path with an
  // open session is taken.
  env_.fake.FailNextTask("ReconfigVM_Task", "InvalidPowerState",
                         "The attempted operation cannot be performed in the current state.");
  auto s = Provider()->InitInstance();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "cannot attach disk to virtual machine: cannot attach disk to virtual machine: failed "
            "to attach the disk: [ds1] disks/etcd.vmdk: The attempted operation cannot be "
            "performed in the current state.");
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));
  EXPECT_EQ(env_.fake.OpenSessions(), 0);
  // Without a device path the mounting step is not reached, so no command runs.
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(Vsphere, DeviceNotShownYet) {
  // The disk is attached, but the guest does not show it: the next try
  // finds it attached and only mounts.
  cfg_->SetMerge("is_master", Value(true));
  auto p = Provider();
  auto s = p->InitInstance();
  ASSERT_FALSE(s);
  // The text appears once here, unlike after a failed attach: preparePersistentStore returns a
  // mounting error unwrapped, and InitInstance adds the one prefix.
  EXPECT_EQ(s.error().text(),
            "cannot attach disk to virtual machine: !!! etcd data volume block "
            "device is not found at " +
                kDevice);
  EXPECT_EQ(DiskFiles(),
            (std::vector<std::string>{"[ds1] node-1/node-1.vmdk", "[ds1] disks/etcd.vmdk"}));
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));
  ASSERT_FALSE(p->InitInstance());
  // Two tries but one reconfiguration: the second finds the disk attached and gets its UUID
  // without changing the machine.
  EXPECT_EQ(env_.fake.Count("ReconfigVM_Task"), 1);
  EXPECT_EQ(env_.fake.OpenSessions(), 0);
}

// A master on a loop device standing for the attached disk, with a /dev of
// the test's own in a private mount namespace: found by its BIOS UUID, the
// disk attached to the first free unit, mounted; the seeder and the next
// boot find it all in place.
TEST_F(Vsphere, MasterAttachesAndMountsItsDisk) {
  testing::LoopImage loop((root_ / "etcd.img").string());
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device available";
  struct stat st {};
  ASSERT_EQ(::stat(loop.Device().c_str(), &st), 0);
  testing::InstallMountScript(root_.string());
  cfg_->SetMerge("is_master", Value(true));
  // Needed for the seeder to touch the disk at all; with another provider SeederInitPersistence
  // would return success without mounting.
  cfg_->SetMerge("secret_provider^type", Value("nuvraagent"));
  // The disk's name as the operator wrote it.
  cfg_->SetMerge("etcd_storage^vsphere^disk_path", Value("/disks/etcd"));
  const std::string mountPoint = Path("mnt/master-pd");

  // The callback returns an int, which rules out ASSERT macros, so each step has its own code from
  // 20 to 25 that names the failing one.
  const int rc = testing::WithOwnDev([&]() -> int {
    // The guest shows the attached disk under its WWN.
    stdfs::create_directories("/dev/disk/by-id");
    // The node carries the loop device's number, so opening the WWN path reaches the image file.
    if (::mknod(kDevice.c_str(), S_IFBLK | 0660, st.st_rdev) != 0) return 20;
    // A plain context instead of the recorder, as the mount has to take place really.
    VsphereNuvraCloudProvider seeder(exe::Context(), *cfg_);
    if (auto s = seeder.SeederInitPersistence(); !s) {
      std::fprintf(stderr, "SeederInitPersistence: %s\n", s.error().text().c_str());
      return 21;
    }
    if (!testing::Mounted(mountPoint)) return 22;
    if (!Exists("mnt/master-pd/data-store-ready")) return 23;
    // The agent on the same boot.
    VsphereNuvraCloudProvider agent(exe::Context(), *cfg_);
    // A second provider repeats the work on a disk already attached and mounted, and must succeed
    // and write the marker.
    if (auto s = agent.InitInstance(); !s) {
      std::fprintf(stderr, "InitInstance: %s\n", s.error().text().c_str());
      return 24;
    }
    if (!Exists("srv/kubernetes/box.properties")) return 25;
    return 0;
  });
  // 77 is the helper's code for an environment without mount namespaces, which is no failure of
  // the provider.
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
  // The mount was made in the private namespace and must not show outside it.
  EXPECT_FALSE(testing::Mounted(mountPoint));
  // Seeder and agent each log in and look up the machine, hence two lookups, but the disk is
  // attached once.
  EXPECT_EQ(env_.fake.Count("ReconfigVM_Task"), 1);
  EXPECT_EQ(env_.fake.Count("FindByUuid"), 2);
  // The configured "/disks/etcd" ends up as "disks/etcd.vmdk" on ds1: the leading slash is dropped
  // and the extension added.
  EXPECT_EQ(DiskFiles(),
            (std::vector<std::string>{"[ds1] node-1/node-1.vmdk", "[ds1] disks/etcd.vmdk"}));
  // The attached disk is the last device in the list.
  const auto added = env_.fake.Devices(env_.inv.Node1).back();
  EXPECT_EQ(added.ChildText("controllerKey"), "1000");
  EXPECT_EQ(added.ChildText("unitNumber"), "1");
  EXPECT_EQ(env_.fake.OpenSessions(), 0);
}

}  // namespace
}  // namespace nuvra::cloud_provider
