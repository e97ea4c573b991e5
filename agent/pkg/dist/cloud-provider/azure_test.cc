/*
 * Runs the Azure provider against a fake of the Azure services, with shell commands answered by a
 * recording runner, except in the last test, which mounts a real loop device. A test describes the
 * VM with StandAlone or InScaleSet, usually runs InitConfig, directly or through Master, and then
 * calls the step it is about. Providers are created afresh by Provider, so what one step leaves
 * for the next passes through cfg_ and the fake. Checks cover the results and also the requests
 * and commands that were, or were not, issued.
 */
#include "agent/pkg/dist/cloud-provider/azure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/mount_test_util.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"
#include "agent/pkg/exe/process.h"
#include "testing/fake-azure/fake_azure.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::cloud_provider {
namespace {

using fake_azure::FakeAzure;

// The provider against the loopback fake of the metadata service, Azure AD
// and Resource Manager; long-running updates advance a clock of the test's
// own instead of sleeping.
class AzureHost : public testing::HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    time_.Source = &clock_;
    // Recording the duration lets tests check the waits, and advancing the clock makes code that
    // compares times see them as passed.
    time_.Sleep = [this](Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d.chrono());
    };
    azure::Options o;
    o.MetadataURL = fake_.MetadataURL();
    o.ActiveDirectoryURL = fake_.LoginURL();
    o.ResourceManagerURL = fake_.ResourceManagerURL();
    o.Time = time_;
    // These options are set outside any provider and outlive the fixture object, so they have to
    // be in place before Provider creates a client and be reset in TearDown.
    azure::SetOptions(o);
    const fake_azure::Credentials c = fake_.GetCredentials();
    cfg_->SetMerge("nuvra_cloud_provider^type", Value("azure"));
    cfg_->SetMerge("nuvra_cloud_provider^azure^resource_group", Value(fake_.ResourceGroup()));
    cfg_->SetMerge("nuvra_cloud_provider^azure^client_id", Value(c.ClientID));
    cfg_->SetMerge("nuvra_cloud_provider^azure^client_secret", Value(c.ClientSecret));
    cfg_->SetMerge("nuvra_cloud_provider^azure^tenant_id", Value(c.TenantID));
    cfg_->SetMerge("nuvra_cloud_provider^azure^subscription_id", Value(fake_.SubscriptionID()));
    // The LUN that attachments made by the provider use, and hence the one most tests give to
    // Devices.
    cfg_->SetMerge("etcd_storage^azure^lun", Value(int64_t{1}));
    cfg_->SetMerge("node_ordinal", Value(int64_t{-1}));  // the built-in default
    // Two disks exist from the start: an unrelated one, and the one whose name the provider
    // derives for cluster c1 and ordinal 0. A test that attaches needs no further setup for them.
    fake_.AddDisk({"logs"});
    fake_.AddDisk({"c1-master0-dataDisk"});
  }
  void TearDown() override {
    // The options point at this fixture's clock and at its fake's addresses, both of which end
    // with the test.
    azure::SetOptions({});
    HostRoot::TearDown();
  }

  // Goes through the real factory, then moves ownership from the base pointer to the concrete type
  // so that tests can call methods outside the common interface. The static cast holds because
  // this factory builds no other type.
  std::unique_ptr<AzureNuvraCloudProvider> Provider(exe::Context ctx) {
    auto p = azureCloudProviderFactory(ctx, *cfg_);
    EXPECT_TRUE(p) << p.error().text();
    return std::unique_ptr<AzureNuvraCloudProvider>(
        static_cast<AzureNuvraCloudProvider*>(p->release()));
  }
  std::unique_ptr<AzureNuvraCloudProvider> Provider() { return Provider(runner_.Context()); }

  // The tags are the metadata service's single string, as in "name:value;name:value". Leaving
  // ScaleSet unset is what makes InitConfig store an empty scale set name.
  void StandAlone(const std::string& tags, std::vector<fake_azure::DataDisk> disks = {}) {
    fake_azure::VirtualMachine vm;
    vm.Name = "master-0";
    vm.MetadataTags = tags;
    vm.DataDisks = std::move(disks);
    fake_.AddVirtualMachine(vm);
  }
  // The VM gets a group tag of its own, "from-the-vm", which differs from what the tests give the
  // scale set. Reading the wrong source therefore shows up as a wrong group.
  void InScaleSet(const std::map<std::string, std::optional<std::string>>& tags,
                  std::vector<fake_azure::DataDisk> disks = {}) {
    fake_azure::VirtualMachine vm;
    vm.Name = "masters_2";
    vm.ScaleSet = "masters";
    vm.InstanceID = "2";
    vm.MetadataTags = "NuvraExampleNodeGroup:from-the-vm";
    vm.DataDisks = std::move(disks);
    fake_.AddVirtualMachine(vm);
    fake_.AddScaleSet("masters", tags);
  }

  // A master of cluster c1 with ordinal 0, after InitConfig.
  void Master() {
    // Sets the ordinal before InitConfig runs, so the configured 0 stands, and with cluster c1 the
    // disk name becomes "c1-master0-dataDisk".
    cfg_->SetMerge("is_master", Value(true));
    cfg_->SetMerge("cluster^name", Value("c1"));
    cfg_->SetMerge("node_ordinal", Value(int64_t{0}));
    ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  }

  // lsscsi answers with one device per LUN the test gives.
  void Devices(std::map<int, std::string> byLun) {
    // The map is captured by value because the answer is used after this call returns. The command
    // has to match the script of getDiskDeviceName exactly; a LUN not listed succeeds with its
    // output left alone, which the lookup reports as no device found.
    runner_.answer = [byLun](const std::string& command, std::string& out) -> Status {
      for (const auto& [lun, device] : byLun) {
        if (command == Sprintf("sudo lsscsi '*:*:*:%d' | awk '{print $NF}'", lun)) out = device;
      }
      return OkStatus();
    };
  }

  FakeAzure fake_;
  testing::RecordingRunner runner_;
  testutil::FakeClock clock_;
  Timing time_;
  std::vector<Duration> sleeps_;
};

// Follows the values from the scale set's tags into the configuration. The secondary address also
// becomes node_address, and the identifier tag makes the identifier file unnecessary.
TEST_F(AzureHost, ScaleSetVMTakesItsIdentityFromTheScaleSet) {
  InScaleSet({{"NuvraExampleNodeGroup", "masters"},
              {"NuvraExampleNodeOrdinal", "2"},
              {"NuvraExampleNodeIdentifier", "master-2"},
              {"NuvraExampleSecondaryIp", "10.0.0.50"}});
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString(kAzureScaleSetNameKey), "masters");
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^vm_type"), "vmss");
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^cloud_config^vmType"), "vmss");
  EXPECT_EQ(cfg_->NodeGroup(), "masters");
  EXPECT_EQ(cfg_->NodeOrdinal(), 2);
  EXPECT_EQ(cfg_->NodeIdentifier(), "master-2");
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^secondary_ip"), "10.0.0.50");
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.50");
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_secondary_ip"),
            std::vector<std::string>{"10.0.0.50"});
  // The secondary address made the metadata's private address unneeded.
  EXPECT_EQ(fake_.Count("metadata", "GET", "ipAddress"), 0);
  EXPECT_FALSE(Exists("var/lib/nuvra/nuvra-node-identifier"));
}

TEST_F(AzureHost, StandAloneVMTakesItsOwnTags) {
  StandAlone("NuvraExampleNodeGroup:masters;NuvraExampleNodeOrdinal:1;NuvraExampleNodeIdentifier:");
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString(kAzureScaleSetNameKey), "");
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^vm_type"), "standard");
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^cloud_config^vmType"), "standard");
  EXPECT_EQ(cfg_->NodeGroup(), "masters");
  EXPECT_EQ(cfg_->NodeOrdinal(), 1);
  // An empty identifier tag leaves the identifier to the node's own file.
  EXPECT_TRUE(nodeIdentifierValid(cfg_->NodeIdentifier())) << cfg_->NodeIdentifier();
  EXPECT_EQ(Read("var/lib/nuvra/nuvra-node-identifier"), cfg_->NodeIdentifier());
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.4");
  EXPECT_TRUE(cfg_->Get("node_addresses^nuvra_secondary_ip").IsNull());
  // Only the metadata service: the VM's own tags need no Resource Manager.
  EXPECT_EQ(fake_.Count("arm", "", ""), 0);
  EXPECT_EQ(fake_.Count("login", "", ""), 0);
}

// Configured values take precedence over both tags and detection, while the detected scale set
// name is stored regardless, because tag and disk calls depend on where the VM really is.
TEST_F(AzureHost, ConfiguredValuesWin) {
  InScaleSet({{"NuvraExampleNodeGroup", "masters"}, {"NuvraExampleNodeOrdinal", "2"}});
  cfg_->SetMerge("nuvra_cloud_provider^azure^vm_type", Value("standard"));
  cfg_->SetMerge("node_group", Value("mine"));
  cfg_->SetMerge("node_ordinal", Value(int64_t{0}));
  cfg_->SetMerge("node_identifier", Value("node-a"));
  cfg_->SetMerge("node_address", Value("192.0.2.7"));
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  // The type stays, and the cloud configuration follows it; the lookups
  // still follow the metadata.
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^vm_type"), "standard");
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^cloud_config^vmType"), "standard");
  EXPECT_EQ(cfg_->GetString(kAzureScaleSetNameKey), "masters");
  EXPECT_EQ(cfg_->NodeGroup(), "mine");
  EXPECT_EQ(cfg_->NodeOrdinal(), 0);
  EXPECT_EQ(cfg_->NodeIdentifier(), "node-a");
  EXPECT_EQ(cfg_->GetString("node_address"), "192.0.2.7");

  // Here the cloud configuration's type is set separately. The second InitConfig leaves it at
  // "vmss" although vm_type is still "standard", so copying happens only into an empty value.
  cfg_->SetMerge("nuvra_cloud_provider^azure^cloud_config^vmType", Value("vmss"));
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^cloud_config^vmType"), "vmss");
}

TEST_F(AzureHost, OrdinalTags) {
  struct Case {
    std::string tags;
    int64_t wantOrdinal;
    std::string wantError;
  };
  // An empty and a missing ordinal tag both leave the default -1 and succeed; text that is not a
  // number fails the load and leaves -1 as well.
  const std::vector<Case> cases = {
      {"NuvraExampleNodeOrdinal:", -1, ""},
      {"NuvraExampleNodeGroup:workers", -1, ""},
      {"NuvraExampleNodeOrdinal:3", 3, ""},
      {"NuvraExampleNodeOrdinal:three", -1,
       "cannot convert node_ordinal value provided in an instance tag: strconv.Atoi: parsing "
       "\"three\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // Puts node_ordinal back to -1 for each case. Without it the 3 set by the third case would
    // still be there when the fourth expects -1.
    SetUp();
    StandAlone(c.tags);
    auto st = Provider()->InitConfig(*cfg_);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << c.tags << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.tags;
      EXPECT_EQ(st.error().text(), c.wantError);
    }
    EXPECT_EQ(cfg_->NodeOrdinal(), c.wantOrdinal) << c.tags;
  }
  // A missing group tag sets the empty group and goes on.
  EXPECT_EQ(cfg_->GetString("node_group"), "");
}

TEST_F(AzureHost, MetadataErrorAnswerFailsTheLoad) {
  InScaleSet({{"NuvraExampleNodeGroup", "masters"}});
  // A hundred failing answers outlast the client's attempts, so the last error reaches the caller.
  fake_.FailMetadata(100, 503);
  auto st = Provider()->InitConfig(*cfg_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "cannot get Scale Set name from instance metadata: cannot get instance metadata: instance "
      "metadata service answered 503"))
      << st.error().text();
  // Nothing was taken for a stand-alone VM.
  EXPECT_TRUE(cfg_->Get(kAzureScaleSetNameKey).IsNull());
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^azure^vm_type"), "");
}

TEST_F(AzureHost, ThrottledMetadataCallIsAskedAgain) {
  StandAlone("NuvraExampleNodeGroup:masters");
  // Two throttled answers and then a normal one: the load succeeds after two recorded waits, with
  // no real time spent.
  fake_.FailMetadata(2, 429);
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->NodeGroup(), "masters");
  EXPECT_EQ(sleeps_.size(), 2u);
}

// Uses GetNuvraCloudProvider instead of the fixture's Provider, so the choice by
// nuvra_cloud_provider^type is exercised as well, and failures can be examined.
TEST_F(AzureHost, FactoryFailure) {
  cfg_->SetMerge("nuvra_cloud_provider^azure^tenant_id", Value(""));
  auto p = GetNuvraCloudProvider(runner_.Context(), *cfg_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "cannot create Azure API wrapper: cannot create OAuth config: parameter 'tenantID' "
            "cannot be empty");
  // The tenant is filled in again so that the empty secret is the one fault left for the client to
  // report.
  cfg_->SetMerge("nuvra_cloud_provider^azure^tenant_id", Value("t"));
  cfg_->SetMerge("nuvra_cloud_provider^azure^client_secret", Value(""));
  EXPECT_EQ(GetNuvraCloudProvider(runner_.Context(), *cfg_).error().text(),
            "cannot create Azure API wrapper: cannot create OAuth token provider: parameter "
            "'secret' cannot be empty");
  // Two lookups, two providers, and nothing asked of Azure.
  cfg_->SetMerge("nuvra_cloud_provider^azure^client_secret", Value("s"));
  auto a = GetNuvraCloudProvider(runner_.Context(), *cfg_);
  auto b = GetNuvraCloudProvider(runner_.Context(), *cfg_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_NE(dynamic_cast<AzureNuvraCloudProvider*>(a->get()), nullptr);
  EXPECT_TRUE(fake_.Calls().empty());
}

// The disk already at LUN 0 has to survive the update: the VM ends with "logs" at 0 and the etcd
// disk at 1.
TEST_F(AzureHost, MasterAttachesItsDiskWhileAnotherDataDiskStaysAttached) {
  StandAlone("", {{0, "logs", "None"}});
  Master();
  Devices({{1, "/dev/sdc"}});
  auto device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(*device, "/dev/sdc");
  const auto disks = fake_.DataDisks("master-0");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Disk, "logs");
  EXPECT_EQ(disks[0].Lun, 0);
  EXPECT_EQ(disks[1].Disk, "c1-master0-dataDisk");
  EXPECT_EQ(disks[1].Lun, 1);
  // Comparing the whole list also shows that one command was run, for the configured LUN.
  EXPECT_EQ(runner_.commands,
            std::vector<std::string>{"sudo lsscsi '*:*:*:1' | awk '{print $NF}'"});

  // The next run finds it attached and attaches nothing.
  fake_.ClearCalls();
  device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device);
  EXPECT_EQ(fake_.Count("arm", "PUT", ""), 0);
}

TEST_F(AzureHost, DiskAttachedAtAnotherLunIsFoundThere) {
  StandAlone("", {{0, "logs", "None"}, {4, "c1-master0-dataDisk", "ReadWrite"}});
  Master();
  // Both LUNs have a device, so using the configured 1 instead of the actual 4 would return
  // "/dev/sdc" and fail the comparison, not merely find nothing.
  Devices({{1, "/dev/sdc"}, {4, "/dev/sdf"}});
  auto device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(*device, "/dev/sdf");
  EXPECT_EQ(fake_.Count("arm", "PUT", ""), 0);
  EXPECT_EQ(runner_.commands,
            std::vector<std::string>{"sudo lsscsi '*:*:*:4' | awk '{print $NF}'"});
}

// The scale set path sends its PUT to the instance under the scale set, not to a VM of its own.
// The update finishes on the second poll of the operation, and the two waits of 60 seconds only
// move the fake clock.
TEST_F(AzureHost, ScaleSetMasterAttachesThroughTheOperationPoller) {
  InScaleSet({}, {{0, "logs", "None"}});
  fake_.SetUpdates(fake_azure::Updates::kAsyncOperation, 1);
  Master();
  Devices({{1, "/dev/sdc"}});
  auto device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(*device, "/dev/sdc");
  EXPECT_EQ(fake_.DataDisks("masters_2").size(), 2u);
  EXPECT_EQ(fake_.Count("arm", "PUT", "virtualMachineScaleSets/masters/virtualmachines/2"), 1);
  EXPECT_EQ(fake_.Count("arm", "GET", "/operations/"), 2);
  EXPECT_EQ(sleeps_, std::vector<Duration>(2, Duration{60 * Duration::kSecond}));
}

// InitConfig is not run here, so the scale set name is empty and the steps take the stand-alone
// path. The requested disk name is read from the fake's record of calls.
TEST_F(AzureHost, DiskNames) {
  StandAlone("");
  struct Case {
    std::string cluster;
    int64_t ordinal;
    std::string configured;
    std::string wantGet;
  };
  const std::vector<Case> cases = {
      {"", 2, "", "disks/-master2-dataDisk"},  // cluster^name unset
      {"c1", 2, "", "disks/c1-master2-dataDisk"},
      {"c1", 2, "etcd-disk", "disks/etcd-disk"},
  };
  for (const Case& c : cases) {
    // The name stays in cfg_ once set, so the case without a cluster has to come first.
    if (!c.cluster.empty()) cfg_->SetMerge("cluster^name", Value(c.cluster));
    cfg_->SetMerge("node_ordinal", Value(c.ordinal));
    cfg_->SetMerge("etcd_storage^azure^disk_name", Value(c.configured));
    // Cleared for each case so that the total of one request below means the disk lookup and
    // nothing else.
    fake_.ClearCalls();
    auto device = Provider()->attachDiskIfNecessary();
    ASSERT_FALSE(device);  // none of them exists
    EXPECT_TRUE(device.error().text().starts_with("cannot get disk: resourceGroup=nuvra-rg"));
    EXPECT_EQ(fake_.Count("arm", "GET", c.wantGet), 1) << c.wantGet;
    // Nothing is tried before the disk is known.
    EXPECT_EQ(fake_.Count("arm", "", ""), 1);
  }
}

TEST_F(AzureHost, DeviceLookup) {
  StandAlone("");
  struct Case {
    std::string out;
    bool fail;
    std::string want;  // the device, or the error
  };
  // Covers trimming, a count of two, a count of zero and a failing command. The last two both have
  // empty output; the command's own error has to win over "get 0".
  const std::vector<Case> cases = {
      {"/dev/sdc", false, "/dev/sdc"},
      {"\n /dev/sdc \n", false, "/dev/sdc"},
      {"/dev/sdc\n/dev/sdd", false,
       "cannot find device name: expected 1 disk with lun=1, but get 2"},
      {"", false, "cannot find device name: expected 1 disk with lun=1, but get 0"},
      {"", true,
       "cannot execute command: sudo lsscsi '*:*:*:1' | awk '{print $NF}': exit status 127"},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference works because the answer is used within the same iteration
    // and replaced in the next.
    runner_.answer = [&c](const std::string&, std::string& out) -> Status {
      out = c.out;
      if (c.fail) return std::unexpected(Error("exit status 127"));
      return OkStatus();
    };
    auto device = Provider()->getDiskDeviceName(1);
    EXPECT_EQ(device ? *device : device.error().text(), c.want) << Quote(c.out);
  }
}

// Without is_master, neither step touches the disk. Turning it on afterwards shows that being a
// master is not enough for the seeder: the secret provider type has to be "nuvraagent" too.
TEST_F(AzureHost, WorkersAndSeederSteps) {
  StandAlone("");
  // A worker only gets its marker.
  ASSERT_TRUE(Provider()->InitInstance());
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  ASSERT_TRUE(Provider()->SeederInitPersistence());
  ASSERT_TRUE(Provider()->SeederInitInstance());
  // A master with the "dir" store leaves the seeder nothing to do.
  cfg_->SetMerge("is_master", Value(true));
  ASSERT_TRUE(Provider()->SeederInitPersistence());
  EXPECT_EQ(fake_.Count("arm", "", ""), 0);
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(AzureHost, FailedAttachLeavesNoMarker) {
  fake_azure::VirtualMachine other;
  other.Name = "master-1";
  // The disk exists but is held by another VM, so the lookup passes and the attach request is the
  // step that fails, with a conflict.
  other.DataDisks = {{1, "c1-master0-dataDisk", "ReadWrite"}};
  fake_.AddVirtualMachine(other);
  StandAlone("");
  Master();
  auto st = Provider()->InitInstance();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "cannot attach or mount data disk to virtual machine: cannot update VM: "
      "resourceGroupName=nuvra-rg, vmName=master-0: Resource Manager answered 409 Conflict"))
      << st.error().text();
  // InitInstance returns before the marker is written, so a failed master is not recorded as
  // configured.
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));
}

TEST_F(AzureHost, NoSecretOrTokenIsLogged) {
  StandAlone("NuvraExampleNodeGroup:masters", {{0, "logs", "None"}});
  Devices({{1, "/dev/sdc"}});
  // Starts before Master so that the messages of InitConfig are captured too, and at debug level
  // so that the detailed ones are included.
  testutil::LogCapture capture(log::kDebug);
  Master();
  auto device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  const std::string logs = capture.Text();
  // Shows that the capture really holds the client's messages; on an empty log the searches below
  // would prove nothing.
  EXPECT_NE(logs.find("AttachDiskToVirtualMachine: resourceGroup=nuvra-rg, vmName=master-0, "
                      "diskName=c1-master0-dataDisk, lun=1"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find(fake_.GetCredentials().ClientSecret), std::string::npos);
  EXPECT_EQ(logs.find(fake_.GetCredentials().ClientID), std::string::npos);
  // Without an issued token the loop below would pass with nothing compared.
  ASSERT_FALSE(fake_.IssuedTokens().empty());
  for (const std::string& t : fake_.IssuedTokens()) EXPECT_EQ(logs.find(t), std::string::npos);
  EXPECT_EQ(logs.find("Authorization"), std::string::npos);
  EXPECT_EQ(logs.find("Bearer"), std::string::npos);
}

// The whole master preparation against a real block device: Resource
// Manager attaches the disk, lsscsi (answered by the test) names the loop
// device at the LUN, and the mount script mounts it in a private mount
// namespace.
TEST_F(AzureHost, MasterAttachesAndMountsItsDisk) {
  testing::LoopImage loop((root_ / "azure.img").string());
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device available";
  testing::InstallMountScript(root_.string());
  StandAlone("", {{0, "logs", "None"}});
  Master();
  // Needed for the seeder step further down, which otherwise returns early without looking at the
  // disk.
  cfg_->SetMerge("secret_provider^type", Value("nuvraagent"));
  const std::string mountPoint = Path("mnt/master-pd");
  const std::string device = loop.Device();
  exe::Context ctx;
  // Answers just the lsscsi command, since the loop device is not at a SCSI LUN. Other commands,
  // the mount script among them, run for real. The added newline is what a real command would
  // print, and the lookup trims it.
  ctx.WithRunFunc([device](exe::Process& p) -> Status {
    if (p.Args.size() == 3 && p.Args[2].starts_with("sudo lsscsi '*:*:*:1'")) {
      p.Stdout = device + "\n";
      return OkStatus();
    }
    return exe::RunProcess(p);
  });

  // The body reports through distinct return codes, 10 to 14, so that the final comparison tells
  // which step failed.
  const int rc = testing::InMountNamespaceThread([&]() -> int {
    auto p = Provider(ctx);
    if (auto s = p->InitInstance(); !s) {
      std::fprintf(stderr, "InitInstance: %s\n", s.error().text().c_str());
      return 10;
    }
    if (!testing::Mounted(mountPoint)) return 11;
    if (!Exists("mnt/master-pd/data-store-ready")) return 12;
    if (!Exists("srv/kubernetes/box.properties")) return 13;
    // The seeder on the same boot finds the disk attached and mounted.
    if (auto s = Provider(ctx)->SeederInitPersistence(); !s) {
      std::fprintf(stderr, "SeederInitPersistence: %s\n", s.error().text().c_str());
      return 14;
    }
    return 0;
  });
  // The body never returns 77 itself, so this value comes from the helper and skips the test.
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
  // The mount was made in the private namespace, so it must not be visible here.
  EXPECT_FALSE(testing::Mounted(mountPoint));
  // InitInstance and the seeder both went through attachDiskIfNecessary, yet a single PUT was
  // sent: the second pass found the disk attached.
  EXPECT_EQ(fake_.Count("arm", "PUT", ""), 1);
  EXPECT_EQ(fake_.DataDisks("master-0").size(), 2u);
}

}  // namespace
}  // namespace nuvra::cloud_provider
