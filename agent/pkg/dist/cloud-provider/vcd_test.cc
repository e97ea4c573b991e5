/*
 * Tests the vCloud Director provider from login to mounted disk against a fake vCD, a fake VMware
 * guest and kernel events sent by the test. SetUp makes this host the VM m1 and fills cfg_ with
 * working credentials; tests then go through the factory or build a provider with device options
 * of their own. An attach becomes a task in the fake, whose completion callback announces the
 * device, and the udev monitor answers by making the link. The callback therefore has to be
 * registered before the attach. The last test uses the kernel's own events and really mounts a
 * loop device.
 */
#include "agent/pkg/dist/cloud-provider/vcd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/mount_test_util.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"
#include "agent/pkg/utils/udev/udev.h"
#include "common/pkg/cloud-client/vmware/guest_identity.h"
#include "common/pkg/cloud-client/vmware/vcd/vcd.h"
#include "testing/fake-udev/fake_udev.h"
#include "testing/fake-vcd/installation.h"
#include "testing/fake-vmware/fake_guest.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::cloud_provider {
namespace {

namespace stdfs = std::filesystem;
using fake_udev::KernelMessage;

// A host that is the VM m1 of the fake installation. The guest source is process-wide state, so
// TearDown clears it for the next test; the files lie below the temporary root.
class VcdHost : public testing::HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    fake_.SetOrgs({fake_vcd::Installation()});
    testutil::WriteFile(Path("product_serial"), fake_vcd::kM1Serial);
    guest_->SetVar("ovfEnv", fake_vmware::OvfEnvironmentDocument(
                                 {{"vCloud_computerName", "m1"}, {"vCloud_ip_0", "10.1.2.3"}}));
    vmware::SetGuestSource({Path("product_serial"), guest_});
    cfg_->SetMerge("nuvra_cloud_provider^type", Value("vcd"));
    cfg_->SetMerge("nuvra_cloud_provider^vcd^api_url", Value(fake_.URL()));
    cfg_->SetMerge("nuvra_cloud_provider^vcd^username", Value(fake_vcd::kUser));
    cfg_->SetMerge("nuvra_cloud_provider^vcd^password", Value(fake_vcd::kPassword));
    cfg_->SetMerge("nuvra_cloud_provider^vcd^org", Value(fake_vcd::kOrg));
    cfg_->SetMerge("nuvra_cloud_provider^vcd^vdc", Value(fake_vcd::kVdc));
    cfg_->SetMerge("nuvra_cloud_provider^vcd^vapp", Value(fake_vcd::kVApp));
    cfg_->SetMerge("node_group", Value("masters"));
    stdfs::create_directories(Path("dev/disk/by-id"));
  }
  void TearDown() override { vmware::SetGuestSource({}); }

  // Device links and rules below the host root, kernel events from the
  // test; with real = true the kernel's own events and /dev, /sys.
  vcd::Options DeviceOptions(bool real = false) {
    vcd::Options o;
    // Set in both modes, so rule files land below the temporary root even when the events are
    // real.
    o.UdevRulesDir = Path("etc/udev/rules.d");
    o.Sleep = [](Duration) {};
    if (real) return o;
    o.DevDir = Path("dev");
    o.SysDir = Path("sys");
    o.DeviceWait = Duration{2 * Duration::kSecond};
    // Each monitor gets and owns a new source, and events_ is overwritten with its writing end, so
    // an event goes to the monitor opened last.
    o.NewMonitor = [this]() -> Result<std::unique_ptr<udev::Monitor>> {
      auto source = std::make_unique<fake_udev::PairSource>();
      events_ = source->writer();
      return udev::NewMonitorWithSource(std::move(source));
    };
    return o;
  }

  // Builds the client by hand instead of through the factory, because the options have to be in
  // place before the first disk call.
  std::unique_ptr<VcdNuvraCloudProvider> Provider(vcd::Options options) {
    auto client = vcd::NewVdcClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword,
                                    fake_vcd::kOrg, fake_vcd::kVdc);
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return nullptr;
    }
    (*client)->client->options = std::move(options);
    return std::make_unique<VcdNuvraCloudProvider>(runner_.Context(), *cfg_, std::move(*client));
  }

  // sdc, of the disk's size, arrives when vCD has attached a disk.
  void AttachAnnouncesSdc() {
    // The kernel gives block device sizes in units of 512 bytes: 64 MiB is 131072 of them.
    testutil::WriteFile(Path("sys/devices/virtual/block/sdc/size"),
                        std::to_string((64 << 20) / 512));
    // Runs when a task of the fake ends. The monitor must be open by then, or events_ holds no
    // usable descriptor; detach tasks announce nothing.
    fake_.OnTaskDone([this](const std::string& action, const fake_vcd::Disk&, const fake_vcd::Vm&) {
      if (action != "attach") return;
      fake_udev::Sender{events_.load()}.Send(
          KernelMessage("add", "/devices/virtual/block/sdc", "block", "disk", "sdc"));
    });
  }

  std::string Link(const char* disk = fake_vcd::kM1Disk) {
    return Path(std::string("dev/disk/by-id/vcd-") + disk);
  }
  std::string Rules(const char* disk = fake_vcd::kM1Disk) {
    return Path(std::string("etc/udev/rules.d/90-idisk-vcd-") + disk + ".rules");
  }

  fake_vcd::FakeVCD fake_{fake_vcd::TheCredentials()};
  std::shared_ptr<fake_vmware::FakeGuest> guest_ = std::make_shared<fake_vmware::FakeGuest>();
  testing::RecordingRunner runner_;
  // Stays -1 until a monitor is opened. Atomic, since the fake's callback may read it on another
  // thread than the one that set it.
  std::atomic<int> events_{-1};
};

TEST_F(VcdHost, FactoryLogsInAndTheProviderLogsOutWhenDropped) {
  auto provider = GetNuvraCloudProvider(runner_.Context(), *cfg_);
  ASSERT_TRUE(provider) << provider.error().text();
  EXPECT_NE(dynamic_cast<VcdNuvraCloudProvider*>(provider->get()), nullptr);
  // One session is open while the provider lives; dropping the provider destroys its client, which
  // logs out.
  EXPECT_EQ(fake_.LiveSessions(), 1);
  provider->reset();
  EXPECT_EQ(fake_.LiveSessions(), 0);

  cfg_->SetMerge("nuvra_cloud_provider^vcd^password", Value("wrong"));
  testutil::LogCapture logs;
  auto refused = GetNuvraCloudProvider(runner_.Context(), *cfg_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot create vCD API wrapper: cannot authenticate vCD client: org=acme, "
            "username=admin, password=*****: API Error: 401: Invalid credentials");
  // With the right password back, login succeeds and the VDC lookup is what fails.
  cfg_->SetMerge("nuvra_cloud_provider^vcd^vdc", Value("nope"));
  cfg_->SetMerge("nuvra_cloud_provider^vcd^password", Value(fake_vcd::kPassword));
  EXPECT_EQ(GetNuvraCloudProvider(runner_.Context(), *cfg_).error().text(),
            "cannot create vCD API wrapper: cannot get VDC: vdcName=nope: [ENF] entity not found");
  EXPECT_EQ(logs.Text().find(fake_vcd::kPassword), std::string::npos);
}

TEST_F(VcdHost, InitConfig) {
  // setup changes a working configuration and guest. ovfRead says whether the guest was asked at
  // all, and is not looked at when an error is expected.
  struct Case {
    const char* name;
    std::function<void(config::Config&, fake_vmware::FakeGuest&)> setup;
    std::string wantAddress;
    std::string wantError;
    bool ovfRead;
  };
  const std::vector<Case> cases = {
      {"address from the OVF environment", [](auto&, auto&) {}, "10.1.2.3", "", true},
      {"the user's address", [](auto& c, auto&) { c.SetMerge("node_address", Value("10.9.9.9")); },
       "10.9.9.9", "", false},
      {"the secondary address",
       [](auto& c, auto&) { c.SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.8.8.8")); },
       "10.8.8.8", "", false},
      {"no vCloud_ip_0",
       [](auto&, auto& g) {
         // The environment is read but has no address: InitConfig still succeeds and node_address
         // stays empty.
         g.SetVar("ovfEnv", fake_vmware::OvfEnvironmentDocument({{"vCloud_computerName", "m1"}}));
       },
       "", "", true},
      {"outside VMware", [](auto&, auto& g) { g.SetVMware(false); }, "",
       "Error getting primary IP: cannot get VM metadata: cannot connect to hypervisor... are you "
       "running on virtualized hardware?",
       false},
      {"no node group", [](auto& c, auto&) { c.SetMerge("node_group", Value("")); }, "",
       "node_group must be specified, when nuvra_cloud_provider.type is 'vcd'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for every case, so one case's settings cannot reach the next; var/lib is shared, and
    // with it the node identifier file.
    auto cfg = config::New();
    cfg->SetMerge("nuvra^fixed^var_lib_dir", Value(Path("var/lib")));
    cfg->SetMerge("node_group", Value("masters"));
    auto guest = std::make_shared<fake_vmware::FakeGuest>();
    guest->SetVar("ovfEnv", fake_vmware::OvfEnvironmentDocument({{"vCloud_ip_0", "10.1.2.3"}}));
    c.setup(*cfg, *guest);
    vmware::SetGuestSource({Path("product_serial"), guest});
    auto p = Provider(DeviceOptions());
    ASSERT_TRUE(p);
    // The provider was built on cfg_ but fills in the configuration passed here.
    auto done = p->InitConfig(*cfg);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(cfg->GetString("node_address"), c.wantAddress);
    // An address from the user or from the secondary address must save the request to the guest.
    EXPECT_EQ(guest->Requests().size(), c.ovfRead ? 1u : 0u);
    EXPECT_TRUE(nodeIdentifierValid(cfg->NodeIdentifier()));
  }
}

TEST_F(VcdHost, WorkersAndOtherStoresLeaveTheDiskAlone) {
  auto p = Provider(DeviceOptions());
  ASSERT_TRUE(p);
  // Counted after the login, which makes requests of its own.
  const size_t before = fake_.Requests().size();
  ASSERT_TRUE(p->InitInstance());
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  ASSERT_TRUE(p->SeederInitPersistence());
  // The provider refers to cfg_, so the change reaches it without building a new one.
  cfg_->SetMerge("is_master", Value(true));
  ASSERT_TRUE(p->SeederInitPersistence()) << "a master of the \"dir\" store";
  EXPECT_EQ(fake_.Requests().size(), before);
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(VcdHost, MasterWithoutAVAppName) {
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge("nuvra_cloud_provider^vcd^vapp", Value(""));
  auto p = Provider(DeviceOptions());
  ASSERT_TRUE(p);
  auto done = p->InitInstance();
  ASSERT_FALSE(done);
  // InitInstance adds the prefix; the seeder below returns the same failure without it.
  EXPECT_EQ(done.error().text(),
            "cannot attach disk to virtual machine: vapp name from "
            "'nuvra_cloud_provider.vcd.vapp' can't be empty");
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));
  cfg_->SetMerge("secret_provider^type", Value("nuvraagent"));
  EXPECT_EQ(p->SeederInitPersistence().error().text(),
            "vapp name from 'nuvra_cloud_provider.vcd.vapp' can't be empty");
}

TEST_F(VcdHost, TheDiskStep) {
  AttachAnnouncesSdc();
  auto p = Provider(DeviceOptions());
  ASSERT_TRUE(p);

  // Not attached: attached, linked and ruled. The disk is named after the
  // VM when the configuration names none.
  auto device = p->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(*device, Link());
  // From dev/disk/by-id this leads to dev/sdc below the root, which does not exist yet: the step
  // returns the link without checking it again.
  EXPECT_EQ(stdfs::read_symlink(Link()), "../../sdc");
  EXPECT_TRUE(Exists("etc/udev/rules.d/90-idisk-vcd-" + std::string(fake_vcd::kM1Disk) + ".rules"));
  EXPECT_EQ(
      fake_.Count("POST", "/api/vApp/vm-" + std::string(fake_vcd::kM1) + "/disk/action/attach"), 1);

  // Attached with its link in place: nothing to do.
  testutil::WriteFile(Path("dev/sdc"), "");
  // dev/sdc now exists, and a plain file is enough since only Stat is used; attached and usable
  // are both true, so no task is requested.
  device = p->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(fake_.Count("POST", "/api/vApp/"), 1);

  // Attached, but the device the link leads to has gone: detach, attach.
  stdfs::remove(Path("dev/sdc"));
  testutil::LogCapture logs;
  device = p->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  // Removing dev/sdc leaves the link dangling. Stat then fails though vCD still reports the disk
  // attached, giving one detach and a second attach.
  EXPECT_EQ(
      fake_.Count("POST", "/api/vApp/vm-" + std::string(fake_vcd::kM1) + "/disk/action/detach"), 1);
  EXPECT_EQ(
      fake_.Count("POST", "/api/vApp/vm-" + std::string(fake_vcd::kM1) + "/disk/action/attach"), 2);
  EXPECT_NE(logs.Text().find("etcd storage disk 'm1-data-disk' is already attached to VM, but "
                             "corresponding symlink '" +
                             Link() +
                             "' is missing. We will try to "
                             "detach & re-attach it again. Detaching...."),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(fake_.FindDisk(fake_vcd::kM1Disk)->AttachedTo, fake_vcd::kM1);
}

// Attachment is checked for m1 only, so m2's disk looks unattached: the provider does not detach
// it, asks for the attach and passes on vCD's refusal.
TEST_F(VcdHost, ANamedDiskOfAnotherVMIsRequestedAndRefused) {
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
    orgs[0].Vdcs[0].Disks[1].AttachedTo = fake_vcd::kM2;
  });
  cfg_->SetMerge("etcd_storage^vcd^disk_name", Value("m2-data-disk"));
  cfg_->SetMerge("is_master", Value(true));
  auto p = Provider(DeviceOptions());
  ASSERT_TRUE(p);
  auto done = p->InitInstance();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "cannot attach disk to virtual machine: cannot attach disk to vm: vmName=m1, "
            "diskName=m2-data-disk: API Error: 400: The independent disk m2-data-disk is already "
            "attached to a VM.");
  EXPECT_EQ(fake_.FindDisk(fake_vcd::kM2Disk)->AttachedTo, fake_vcd::kM2);
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));
}

// The whole road on this machine: the kernel announces a loop device as the
// attached disk, the real udev monitor links it, and the mount script
// formats and mounts it in a private mount namespace.
TEST_F(VcdHost, MasterAttachesAndMountsItsDiskOnALoopDevice) {
  testing::LoopImage loop((root_ / "disk.img").string());
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device available";
  struct stat st {};
  ASSERT_EQ(::stat(loop.Device().c_str(), &st), 0);
  // Drops the five characters of "/dev/": /dev/loop3 becomes loop3, the name used under
  // /sys/block.
  const std::string name = loop.Device().substr(5);
  ASSERT_EQ(::access(("/sys/block/" + name + "/uevent").c_str(), W_OK), 0);
  testing::InstallMountScript(root_.string());
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge("secret_provider^type", Value("nuvraagent"));
  fake_.OnTaskDone([&](const std::string& action, const fake_vcd::Disk&, const fake_vcd::Vm&) {
    if (action != "attach") return;
    // Writing add to uevent makes the kernel send an add event for the device, as if it had just
    // been plugged in.
    std::ofstream("/sys/block/" + name + "/uevent") << "add";
  });
  const std::string mountPoint = Path("mnt/master-pd");
  const std::string link = std::string("/dev/disk/by-id/vcd-") + fake_vcd::kM1Disk;

  // Codes 20 to 26 tell the failed step apart; 77 comes from the helper and leads to a skip.
  const int rc = testing::WithOwnDev([&]() -> int {
    // The new /dev lacks the loop device, so it is made again under its own name, which the link
    // has to point to.
    if (::mknod(loop.Device().c_str(), S_IFBLK | 0660, st.st_rdev) != 0) return 20;
    stdfs::create_directories("/dev/disk/by-id");
    auto client = vcd::NewVdcClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword,
                                    fake_vcd::kOrg, fake_vcd::kVdc);
    if (!client) return 21;
    (*client)->client->options = DeviceOptions(true);
    VcdNuvraCloudProvider p(exe::Context(), *cfg_, std::move(*client));
    if (auto s = p.InitInstance(); !s) {
      std::fprintf(stderr, "InitInstance: %s\n", s.error().text().c_str());
      return 22;
    }
    if (stdfs::read_symlink(link) != "../../" + name) return 23;
    if (!testing::Mounted(mountPoint)) return 24;
    if (!Exists("mnt/master-pd/data-store-ready")) return 25;
    // The seeder on the same boot finds it all in place.
    if (auto s = p.SeederInitPersistence(); !s) {
      std::fprintf(stderr, "SeederInitPersistence: %s\n", s.error().text().c_str());
      return 26;
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
  // The mount ended in the private namespace; the files checked next are ordinary ones below the
  // root and stay visible.
  EXPECT_FALSE(testing::Mounted(mountPoint));
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  // The rule ties the link to the device path the kernel announced, so for loop3 it matches
  // /devices/virtual/block/loop3.
  EXPECT_EQ(Read("etc/udev/rules.d/90-idisk-vcd-" + std::string(fake_vcd::kM1Disk) + ".rules"),
            "SUBSYSTEM==\"block\", ENV{ID_TYPE}==\"disk\", ENV{DEVTYPE}==\"disk\", "
            "ENV{DEVPATH}==\"/devices/virtual/block/" +
                name + "\", SYMLINK+=\"disk/by-id/vcd-" + fake_vcd::kM1Disk + "\"");
  // One attach and no detach across both calls: the seeder found the link usable.
  EXPECT_EQ(fake_.Count("POST", "/api/vApp/"), 1);
  EXPECT_EQ(fake_.FindDisk(fake_vcd::kM1Disk)->AttachedTo, fake_vcd::kM1);
}

}  // namespace
}  // namespace nuvra::cloud_provider
