/*
 * Runs the Google Cloud provider against a fake metadata server and Compute Engine, checking how
 * instance labels become node configuration and how a master's data disk is attached and mounted.
 * The fixture points the process-wide client options at the fake and at a test clock, so SetUp
 * must run before a provider is built. A test then changes the fake or cfg_, builds a fresh
 * provider through the factory, and reads the outcome from cfg_, the host root, the fake's call
 * counts and the recorded sleeps.
 */
#include "agent/pkg/dist/cloud-provider/gce.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/mount_test_util.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"
#include "testing/fake-gce/fake_gce.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/loopback.h"

namespace nuvra::cloud_provider {
namespace {

using fake_gce::FakeGCE;
namespace stdfs = std::filesystem;

// The provider against the loopback fake of the metadata server and
// Compute Engine; operation waits advance a clock of the test's own.
class GceHost : public testing::HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    time_.Source = &clock_;
    // Each wait is recorded and moves the clock by the same amount, so a bound measured on that
    // clock is reached without real waiting.
    time_.Sleep = [this](Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d.chrono());
    };
    google_cloud::Options o;
    o.MetadataURL = fake_.MetadataURL();
    o.ComputeURL = fake_.ComputeURL();
    o.Time = time_;
    o.Getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    google_cloud::SetOptions(o);
    cfg_->SetMerge("nuvra_cloud_provider^type", Value("gce"));
    cfg_->SetMerge("node_ordinal", Value(int64_t{-1}));  // the built-in default
    Instance({});
    fake_.AddDisk({"web-1-data-disk", {}});
  }
  void TearDown() override {
    google_cloud::SetOptions({});
    HostRoot::TearDown();
  }

  // Replaces the fake's instance. The entry for persistent-disk-0 comes first and the given disks
  // follow, so a disk attached later shows up at index 1 when none were given.
  void Instance(std::map<std::string, std::string> labels,
                std::vector<fake_gce::AttachedDisk> disks = {}) {
    fake_gce::Instance in;
    in.Labels = std::move(labels);
    in.Disks = {{"persistent-disk-0", "web-1", "READ_WRITE", true}};
    for (auto& d : disks) in.Disks.push_back(d);
    fake_.SetInstance(in);
  }

  std::unique_ptr<GoogleNuvraCloudProvider> Provider(exe::Context ctx) {
    auto p = GetNuvraCloudProvider(ctx, *cfg_);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    // The cast is unchecked: it holds because SetUp set the provider type to gce, and a test that
    // changes the type cannot use this helper.
    return std::unique_ptr<GoogleNuvraCloudProvider>(
        static_cast<GoogleNuvraCloudProvider*>(p->release()));
  }
  std::unique_ptr<GoogleNuvraCloudProvider> Provider() { return Provider(runner_.Context()); }

  FakeGCE fake_;
  testing::RecordingRunner runner_;
  testutil::FakeClock clock_;
  Timing time_;
  std::vector<Duration> sleeps_;
};

TEST_F(GceHost, LabelsAndMetadata) {
  Instance({{"nuvra-example-node-group", "masters"}, {"other", "x"}});
  auto p = Provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->NodeGroup(), "masters");
  EXPECT_EQ(cfg_->NodeOrdinal(), -1);
  // No identifier label: the node's own file gives one.
  EXPECT_TRUE(nodeIdentifierValid(cfg_->NodeIdentifier())) << cfg_->NodeIdentifier();
  EXPECT_EQ(Read("var/lib/nuvra/nuvra-node-identifier"), cfg_->NodeIdentifier());
  EXPECT_EQ(cfg_->GetString("node_address"), "10.132.0.5");
  EXPECT_TRUE(cfg_->Get("node_addresses^nuvra_secondary_ip").IsNull());
  // The labels are read afresh for every key.
  EXPECT_EQ(fake_.Count("compute", "GET", "/instances/web-1"), 4);
}

TEST_F(GceHost, EveryLabel) {
  Instance({{"nuvra-example-node-group", "masters"},
            {"nuvra-example-node-ordinal", "2"},
            {"nuvra-example-node-identifier", "master-2"},
            {"nuvra-example-secondary-ip", "10.132.0.50"}});
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->NodeOrdinal(), 2);
  EXPECT_EQ(cfg_->NodeIdentifier(), "master-2");
  EXPECT_EQ(cfg_->GetString("node_address"), "10.132.0.50");
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_secondary_ip"),
            std::vector<std::string>{"10.132.0.50"});
  // The secondary address label already settles node_address, so the network interfaces are not
  // asked for.
  EXPECT_EQ(fake_.Count("metadata", "GET", "network-interfaces"), 0);
  EXPECT_FALSE(Exists("var/lib/nuvra/nuvra-node-identifier"));
}

// A label counts only while the configured ordinal is -1: with 0 configured, label 4 is ignored
// and 0 stays. An empty label leaves -1, and one that is not a number fails InitConfig and leaves
// the ordinal as it was.
TEST_F(GceHost, OrdinalLabels) {
  struct Case {
    std::map<std::string, std::string> labels;
    int64_t configured;
    int64_t want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {{{"nuvra-example-node-ordinal", ""}}, -1, -1, ""},
      {{{"nuvra-example-node-ordinal", "4"}}, 0, 0, ""},
      {{{"nuvra-example-node-ordinal", "x1"}},
       -1,
       -1,
       "cannot convert node_ordinal value provided in an instance tag: strconv.Atoi: parsing "
       "\"x1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // Starts each case from a new configuration; otherwise values merged by the previous case
    // would remain.
    SetUp();
    Instance(c.labels);
    cfg_->SetMerge("node_ordinal", Value(c.configured));
    auto st = Provider()->InitConfig(*cfg_);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.wantError);
    }
    EXPECT_EQ(cfg_->NodeOrdinal(), c.want);
  }
}

TEST_F(GceHost, FactoryOffGoogleCloud) {
  testutil::LoopbackListener refused(false);
  google_cloud::Options o;
  o.MetadataURL = "http://" + refused.HostPort() + "/computeMetadata/v1/";
  o.Time.Sleep = [](Duration) {};
  google_cloud::SetOptions(o);
  auto p = GetNuvraCloudProvider(runner_.Context(), *cfg_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with(
      "cannot create Google API wrapper: cannot get project-id from metadata: "))
      << p.error().text();
}

TEST_F(GceHost, DiskNameAndDevicePath) {
  cfg_->SetMerge("is_master", Value(true));
  // The operation is reported unfinished twice, which gives the two 10 second sleeps checked
  // below.
  fake_.SetOperations(2);
  auto device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  // The default name is the instance name plus -data-disk; the path puts google- before the device
  // name, which is why the attach must pass the disk's own name as DeviceName.
  EXPECT_EQ(*device, "/dev/disk/by-id/google-web-1-data-disk");
  EXPECT_EQ(fake_.Count("compute", "POST", "attachDisk"), 1);
  EXPECT_EQ(sleeps_, std::vector<Duration>(2, Duration{10 * Duration::kSecond}));
  const auto disks = fake_.GetInstance().Disks;
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[1].DeviceName, "web-1-data-disk");

  // Attached under its own name: no disk read and no attach the next time.
  fake_.ClearCalls();
  device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, "/dev/disk/by-id/google-web-1-data-disk");
  EXPECT_EQ(fake_.Count("compute", "GET", "/disks/"), 0);
  EXPECT_EQ(fake_.Count("compute", "POST", ""), 0);

  // A configured name is used for the check and for the path.
  fake_.AddDisk({"etcd-main", {}});
  cfg_->SetMerge("etcd_storage^gce^disk_name", Value("etcd-main"));
  device = Provider()->attachDiskIfNecessary();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(*device, "/dev/disk/by-id/google-etcd-main");
  // The disk attached earlier does not satisfy the check for etcd-main, so a second one is
  // appended.
  EXPECT_EQ(fake_.GetInstance().Disks.back().DeviceName, "etcd-main");
}

TEST_F(GceHost, AttachRefusedOrNeverFinished) {
  cfg_->SetMerge("is_master", Value(true));
  // Adds the disk again as one in use by web-2, in place of the free one from SetUp, so Compute
  // Engine refuses the attach.
  fake_.AddDisk({"web-1-data-disk", {"web-2"}});
  auto st = Provider()->InitInstance();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "cannot mound etcd storage: cannot attach disk web-1-data-disk to instance web-1: "
      "googleapi: Error 400: The disk resource"))
      << st.error().text();
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));

  // An operation that never finishes fails the step at the bound (short
  // here; the default is half an hour).
  google_cloud::Options o = google_cloud::GetOptions();
  o.PollBound = Duration{1 * Duration::kMinute};
  google_cloud::SetOptions(o);
  fake_.AddDisk({"web-1-data-disk", {}});
  // Far more unfinished polls than the bound allows: at 10 seconds a wait the test clock passes
  // one minute after a few sleeps.
  fake_.SetOperations(1000000);
  st = Provider()->InitInstance();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "cannot mound etcd storage: cannot attach disk web-1-data-disk to instance web-1: "
      "operation operation-"))
      << st.error().text();
  EXPECT_NE(st.error().text().find("did not finish within 1m0s"), std::string::npos);
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));

  fake_.AddDisk({"other", {}});
  // An unknown disk fails at the lookup, before any attach, so the error lacks the "cannot attach
  // disk" part.
  cfg_->SetMerge("etcd_storage^gce^disk_name", Value("missing"));
  st = Provider()->InitInstance();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("cannot mound etcd storage: googleapi: Error 404"))
      << st.error().text();
}

TEST_F(GceHost, Worker) {
  ASSERT_TRUE(Provider()->InitInstance());
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  ASSERT_TRUE(Provider()->SeederInitPersistence());
  ASSERT_TRUE(Provider()->SeederInitInstance());
  // Only Compute Engine calls are counted, since building a provider already asks the metadata
  // server for the project id.
  EXPECT_EQ(fake_.Count("compute", "", ""), 0);
  EXPECT_TRUE(runner_.commands.empty());
}

// The whole master preparation against a real block device: Compute
// Engine attaches the disk, the by-id link (made by the test, as udev
// would) leads to the loop device, and the mount script mounts it, all in
// a private mount namespace with a /dev of the test's own.
TEST_F(GceHost, MasterAttachesAndMountsItsDisk) {
  testing::LoopImage loop((root_ / "gce.img").string());
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device available";
  struct stat st {};
  // The device number is taken before /dev is replaced; inside the namespace the original node is
  // no longer visible.
  ASSERT_EQ(::stat(loop.Device().c_str(), &st), 0);
  testing::InstallMountScript(root_.string());
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge("secret_provider^type", Value("nuvraagent"));
  fake_.SetOperations(1);
  const std::string mountPoint = Path("mnt/master-pd");

  // Each step returns its own code, so the value of rc names the one that failed: 20 to 26 here,
  // 30 to 32 from WithOwnDev's own nodes, 77 when the namespace cannot be had.
  const int rc = testing::WithOwnDev([&]() -> int {
    // sdb gets the loop device's number, so opening it reaches the image file; from
    // /dev/disk/by-id the link ../../sdb resolves to it.
    if (::mknod("/dev/sdb", S_IFBLK | 0660, st.st_rdev) != 0) return 20;
    stdfs::create_directories("/dev/disk/by-id");
    stdfs::create_symlink("../../sdb", "/dev/disk/by-id/google-web-1-data-disk");
    // A plain context runs the mount script for real, where runner_ would only record it.
    auto p = Provider(exe::Context());
    if (!p) return 21;
    if (auto s = p->SeederInitPersistence(); !s) {
      std::fprintf(stderr, "SeederInitPersistence: %s\n", s.error().text().c_str());
      return 22;
    }
    if (!testing::Mounted(mountPoint)) return 23;
    if (!Exists("mnt/master-pd/data-store-ready")) return 24;
    // The agent on the same boot finds it all in place and marks the
    // instance configured.
    if (auto s = Provider(exe::Context())->InitInstance(); !s) {
      std::fprintf(stderr, "InitInstance: %s\n", s.error().text().c_str());
      return 25;
    }
    if (!Exists("srv/kubernetes/box.properties")) return 26;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
  // The mount stayed in the private namespace, so this thread does not see it.
  EXPECT_FALSE(testing::Mounted(mountPoint));
  // Two providers ran, yet one attach was enough: the second found the disk in place.
  EXPECT_EQ(fake_.Count("compute", "POST", "attachDisk"), 1);
}

}  // namespace
}  // namespace nuvra::cloud_provider
