/*
 * Tests the search, attachment and device lookup of the master's etcd volume against the fake EC2.
 * Most cases prepare volumes in the fake and device files under the test's root, call attachEbs,
 * then check the result together with the requests, commands and sleeps it took. Time is simulated
 * there, so a 30 minute bound passes without waiting. The parsers of the nvme listings are tested
 * on plain strings. The last fixture works on a real /dev in a private mount namespace, for the
 * code that bypasses the replaceable file hook.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/aws.h"
#include "agent/pkg/dist/cloud-provider/aws_test_util.h"
#include "agent/pkg/dist/cloud-provider/mount_test_util.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::cloud_provider {
namespace {

using testing::AwsHost;
namespace stdfs = std::filesystem;

// A recorded answer of `nvme list -o json` on an instance with two EBS
// volumes.
constexpr const char* kNvmeListJSON = R"({
  "Devices" : [
    {
      "NameSpace" : 1,
      "DevicePath" : "/dev/nvme0n1",
      "Firmware" : "1.0",
      "Index" : 0,
      "ModelNumber" : "Amazon Elastic Block Store",
      "ProductName" : "Non-Volatile memory controller: Vendor 0x1d0f Device 0x8061",
      "SerialNumber" : "vol0f1e2d3c4b5a69788",
      "UsedBytes" : 8589934592,
      "MaximumLBA" : 16777216,
      "PhysicalSize" : 8589934592,
      "SectorSize" : 512
    },
    {
      "NameSpace" : 1,
      "DevicePath" : "/dev/nvme1n1",
      "Firmware" : "1.0",
      "Index" : 1,
      "ModelNumber" : "Amazon Elastic Block Store",
      "ProductName" : "Non-Volatile memory controller: Vendor 0x1d0f Device 0x8061",
      "SerialNumber" : "vol0123456789abcdef0",
      "UsedBytes" : 10737418240,
      "MaximumLBA" : 20971520,
      "PhysicalSize" : 10737418240,
      "SectorSize" : 512
    }
  ]
})";

// A master with ordinal 0 in cluster c1, whose volume is to be attached as /dev/xvdf.
class AwsVolume : public AwsHost {
 protected:
  // The base SetUp has to run first: it sets node_ordinal to -1, which is replaced by 0 here. The
  // device "auto" is not a path, so attachEbs goes on to ask EC2.
  void SetUp() override {
    AwsHost::SetUp();
    cfg_->SetMerge("is_master", Value(true));
    cfg_->SetMerge("cluster^name", Value("c1"));
    cfg_->SetMerge("node_ordinal", Value(int64_t{0}));
    cfg_->SetMerge("etcd_storage^device", Value("auto"));
    cfg_->SetMerge("etcd_storage^aws^device", Value("/dev/xvdf"));
  }

  // A provider whose look at /dev sees the test's root instead.
  std::unique_ptr<AwsNuvraCloudProvider> Master() {
    auto p = Provider();
    // Only lookups through this hook are redirected: /dev/xvdf becomes dev/xvdf below the test's
    // root. findNvmeDevice also calls lstat and realpath directly, and those still see the
    // machine's /dev; AwsDevices covers them.
    p->os.OSStat = [this](const std::string& path) {
      const std::string mapped = path.starts_with("/dev/") ? Path(path.substr(1)) : path;
      return utils::Safe(nullptr).OSStat(mapped);
    };
    return p;
  }
  // The kernel shows the device.
  void Show(const std::string& device) { Write(device.substr(1), ""); }

  // The cluster and name tags are the ones attachEbs filters on for cluster c1; ordinalTag chooses
  // which of the accepted ordinal tag names the volume carries.
  static fake_aws::Volume MasterVolume(const std::string& id, const std::string& ordinalTag,
                                       const std::string& ordinal = "0") {
    fake_aws::Volume v;
    v.VolumeID = id;
    v.Tags = {{"KubernetesCluster", "c1"}, {"Name", "c1-vol-master"}, {ordinalTag, ordinal}};
    return v;
  }
  // Counts tag searches only. Lookups by volume ID use the same action but send no filters. Failed
  // attempts that were retried count too.
  int Filtered() {
    int n = 0;
    for (const auto& c : fake_.Calls())
      n += c.Action == "DescribeVolumes" && c.Params.count("Filter.1.Name");
    return n;
  }
};

TEST_F(AwsVolume, NoDeviceConfiguredSkipsTheVolume) {
  cfg_->SetMerge("etcd_storage^device", Value(""));
  // The node is a master, so the storage step is reached, yet an empty device must not keep
  // InitInstance from finishing.
  ASSERT_TRUE(Master()->InitInstance());
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  EXPECT_EQ(fake_.Count("ec2", "DescribeVolumes"), 0);
  EXPECT_EQ(fake_.Count("ec2", "DescribeInstances"), 0);
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(AwsVolume, ConfiguredDevicePath) {
  // Present: used as it is, without asking EC2.
  cfg_->SetMerge("etcd_storage^device", Value("/dev/nvme1n1"));
  Show("/dev/nvme1n1");
  EXPECT_EQ(Master()->attachEbs().value(), "/dev/nvme1n1");
  EXPECT_EQ(fake_.Calls().size(), 0u);
  // Absent: the volume is searched by its tags.
  cfg_->SetMerge("etcd_storage^device", Value("/dev/nvme2n1"));
  auto r = Master()->attachEbs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No master volumes found");
  // One search for each of the three ordinal tag names, as none of them finds a volume.
  EXPECT_EQ(Filtered(), 3);
}

TEST_F(AwsVolume, MappedVolumeIsUsedWithoutTagSearch) {
  fake_aws::Instance in;
  // The root disk comes first to show that the mapping is chosen by device name and not by
  // position.
  in.BlockDevices = {{"/dev/xvda", "vol-root"}, {"/dev/xvdf", "vol-0123456789abcdef0"}};
  fake_.SetInstance(in);
  fake_aws::Volume v = MasterVolume("vol-0123456789abcdef0", "MasterOrdinal");
  v.State = "in-use";
  v.Attachments = {{in.InstanceID, "/dev/xvdf", "attached", 0}};
  fake_.PutVolume(v);
  // EC2 already reports the attachment, so with the device visible the first round is enough.
  Show("/dev/xvdf");
  EXPECT_EQ(Master()->attachEbs().value(), "/dev/xvdf");
  EXPECT_EQ(Filtered(), 0);
  EXPECT_EQ(fake_.Count("ec2", "AttachVolume"), 0);
}

// Each of these must fail at once, with its own message and before any attach request.
TEST_F(AwsVolume, VolumesThatCannotBeAttached) {
  struct Case {
    const char* name;
    std::vector<fake_aws::Volume> volumes;
    const char* want;
  };
  fake_aws::Volume elsewhere = MasterVolume("vol-a", "nuvra.example/node-ordinal");
  // The expected message shows the instance in us-east-1a, so this volume can never be attached to
  // it.
  elsewhere.AvailabilityZone = "us-east-1b";
  fake_aws::Volume taken = MasterVolume("vol-a", "nuvra.example/node-ordinal");
  taken.State = "in-use";
  // The attachment is complete and belongs to a different instance. Were it "detaching", attachEbs
  // would wait instead of failing.
  taken.Attachments = {{"i-0fedcba987654321", "/dev/xvdf", "attached", 0}};
  fake_aws::Volume deleting = MasterVolume("vol-a", "beta.nuvra.example/node-ordinal");
  deleting.State = "deleting";
  const Case cases[] = {
      {"two matches",
       {MasterVolume("vol-a", "nuvra.example/node-ordinal"),
        MasterVolume("vol-b", "MasterOrdinal")},
       "More than one master volume found"},
      {"other ordinal", {MasterVolume("vol-a", "MasterOrdinal", "1")}, "No master volumes found"},
      {"other zone",
       {elsewhere},
       "EBS volume vol-a is in a different AZ (us-east-1b) from this instance (us-east-1a)"},
      {"attached elsewhere",
       {taken},
       "EBS volume vol-a is attached to another instance i-0fedcba987654321"},
      {"deleting", {deleting}, "Master volume is in a wrong state: deleting"},
  };
  for (const Case& c : cases) {
    for (const auto& v : c.volumes) fake_.PutVolume(v);
    auto r = Master()->attachEbs();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(fake_.Count("ec2", "AttachVolume"), 0) << c.name;
    // The cases share one fake, so a volume left behind would turn the next case into "More than
    // one master volume found".
    for (const auto& v : c.volumes) fake_.RemoveVolume(v.VolumeID);
  }
}

TEST_F(AwsVolume, WaitsForADetachingVolumeThenAttachesIt) {
  fake_aws::Volume v = MasterVolume("vol-a", "MasterOrdinal");
  v.State = "in-use";
  // A terminated master still detaching for two more looks.
  v.Attachments = {{"i-0fedcba987654321", "/dev/xvdf", "detaching", 2}};
  v.AttachingDescribes = 1;
  fake_.PutVolume(v);
  // The instance asked for /dev/xvdf, the kernel names it /dev/sdf.
  Show("/dev/sdf");
  testutil::LogCapture lines(log::kDebug);
  EXPECT_EQ(Master()->attachEbs().value(), "/dev/sdf");
  EXPECT_EQ(fake_.Count("ec2", "AttachVolume"), 1);
  // One sleep follows the round that finds the volume detaching, the other the round that requests
  // the attachment and is answered with "attaching".
  EXPECT_EQ(sleeps_.size(), 2u);
  for (const Duration& d : sleeps_) EXPECT_EQ(d.ns, 10 * Duration::kSecond);
  const std::string text = lines.Text();
  EXPECT_NE(
      text.find("EBS volume vol-a is still detaching from another instance i-0fedcba987654321"),
      std::string::npos);
  EXPECT_NE(text.find("EBS volume vol-a is attaching to this instance"), std::string::npos);
  EXPECT_NE(text.find("EBS volume vol-a is attached to this instance, device /dev/sdf is ready"),
            std::string::npos);
  // EC2 keeps the name that was requested, even though the result was the kernel's name /dev/sdf.
  const auto after = fake_.GetVolume("vol-a");
  ASSERT_EQ(after->Attachments.size(), 1u);
  EXPECT_EQ(after->Attachments[0].Device, "/dev/xvdf");
}

TEST_F(AwsVolume, KernelNamesOfTheAttachment) {
  // Attached under /dev/sdf while the kernel shows /dev/xvdf.
  cfg_->SetMerge("etcd_storage^aws^device", Value("/dev/sdf"));
  fake_aws::Volume v = MasterVolume("vol-a", "MasterOrdinal");
  v.AttachingDescribes = 0;
  fake_.PutVolume(v);
  Show("/dev/xvdf");
  EXPECT_EQ(Master()->attachEbs().value(), "/dev/xvdf");
  // EC2 answers the request with "attaching": one more look.
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(AwsVolume, AttachmentThatNeverCompletesHitsTheBound) {
  fake_aws::Volume v = MasterVolume("vol-a", "MasterOrdinal");
  // With -1 the attachment stays at "attaching" for good, so only the deadline can end the loop.
  v.AttachingDescribes = -1;
  fake_.PutVolume(v);
  auto r = Master()->attachEbs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "EBS volume vol-a is not attached to this instance within 30m0s, giving up");
  EXPECT_EQ(sleeps_.size(), 180u);  // every 10 s for 30 minutes
  // Later rounds find the pending attachment in the description and do not ask again.
  EXPECT_EQ(fake_.Count("ec2", "AttachVolume"), 1);
}

TEST_F(AwsVolume, DeviceThatNeverAppearsHitsTheBound) {
  fake_aws::Volume v = MasterVolume("vol-a", "MasterOrdinal");
  // The attachment completes by the second look, but no device is ever shown, so waitForDevice
  // uses up the rest of the bound.
  v.AttachingDescribes = 0;
  fake_.PutVolume(v);
  auto r = Master()->attachEbs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "The device of EBS volume vol-a (/dev/xvdf) did not appear within 30m0s, giving up");
  // One look at the attachment, then the device for the rest of the 30
  // minutes, trying both NVMe listings in every round.
  EXPECT_EQ(sleeps_.size(), 180u);
  // The first sleep belongs to the attachment. The device rounds then run at 10 s, 20 s and so on
  // up to 1800 s, which is 180 rounds with two commands each, against 1 + 179 sleeps.
  EXPECT_EQ(runner_.commands.size(), 2 * sleeps_.size());
  EXPECT_EQ(runner_.commands[0], "nvme list -o json");
  EXPECT_EQ(runner_.commands[1], "nvme list");
}

TEST_F(AwsVolume, ThrottledDescriptionIsRetried) {
  fake_aws::Volume v = MasterVolume("vol-a", "MasterOrdinal");
  v.AttachingDescribes = 0;
  fake_.PutVolume(v);
  // Two throttled answers in a row. attachEbs gives up on the first error it receives, so the
  // retries have to happen below it, in the EC2 client.
  fake_.FailNext("DescribeVolumes", 2, 400, "RequestLimitExceeded", "Request limit exceeded.");
  Show("/dev/xvdf");
  EXPECT_EQ(Master()->attachEbs().value(), "/dev/xvdf");
  // Three tag searches, plus the two failed attempts that the fake recorded as well.
  EXPECT_EQ(Filtered(), 3 + 2);
}

TEST_F(AwsVolume, RecordedNvmeListingMapsTheVolumeToItsDevice) {
  runner_.answer = [](const std::string& command, std::string& out) -> Status {
    // Other commands succeed with empty output, so only the JSON listing can supply the answer.
    if (command == "nvme list -o json") out = kNvmeListJSON;
    return OkStatus();
  };
  auto p = Master();
  EXPECT_EQ(p->findNvmeDevice("vol-0123456789abcdef0").value(), "/dev/nvme1n1");
  // A match in the JSON listing ends the lookup without the text command. No device file is shown
  // here, since a path from JSON is returned without checking that it exists.
  EXPECT_EQ(runner_.commands, std::vector<std::string>{"nvme list -o json"});
}

// The third row's serial merely starts with the second row's, so a search by prefix could not tell
// the two apart. The short cases cover a path with spaces, a serial at the end of the line and a
// serial with no device before it.
TEST(NvmeText, ListingLines) {
  const std::string listing =
      "Node             SN                   Model                                    Namespace "
      "Usage\n"
      "---------------- -------------------- ---------------------------------------- --------- "
      "-----\n"
      "/dev/nvme0n1     vol0f1e2d3c4b5a69788 Amazon Elastic Block Store               1          "
      "8.59  GB\n"
      "/dev/nvme1n1     vol0123456789abcdef0 Amazon Elastic Block Store               1         "
      "10.74  GB\n"
      "/dev/nvme2n1     vol0123456789abcdef0ff Amazon Elastic Block Store             1         "
      "10.74  GB\n";
  struct Case {
    std::string listing, serial;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {listing, "vol0123456789abcdef0", "/dev/nvme1n1"},
      {listing, "vol0f1e2d3c4b5a69788", "/dev/nvme0n1"},
      {listing, "vol0123456789abcdef", std::nullopt},  // only the beginning of a word
      {listing, "", std::nullopt},
      {"  /dev/my disk   vol01 x", "vol01", "/dev/my disk"},
      {"/dev/nvme3n1 vol01", "vol01", "/dev/nvme3n1"},
      {"vol01", "vol01", std::nullopt},
      {"/dev/nvme3n1 vol.1", "vol01", std::nullopt},  // metacharacters are matched as such
  };
  for (const Case& c : cases) {
    auto d = parseNvmeListTextOutput(c.listing, c.serial);
    EXPECT_EQ(d.has_value(), c.want.has_value()) << c.serial;
    // Both sides are checked because EXPECT_EQ above does not stop the test, and reading an empty
    // optional would be undefined.
    if (d && c.want) {
      EXPECT_EQ(d->DevicePath, *c.want);
      EXPECT_EQ(d->SerialNumber, c.serial);
    }
  }
}

// The JSON listing: keys in any letter case, and a field of another type is
// an error that names it.
TEST(ParseNvmeListJSONOutputTest, DevicesOrTheWrongField) {
  auto recorded = parseNvmeListJSONOutput(kNvmeListJSON);
  ASSERT_TRUE(recorded) << recorded.error().text();
  ASSERT_EQ(recorded->size(), 2u);
  EXPECT_EQ((*recorded)[1].DevicePath, "/dev/nvme1n1");
  EXPECT_EQ((*recorded)[1].SerialNumber, "vol0123456789abcdef0");

  struct Case {
    std::string name, text, error;  // error empty: read
  };
  // A null list reads as no devices, while a wrong type fails. The message must name the field
  // with its path, such as Devices.SerialNumber.
  const std::vector<Case> cases = {
      {"any case", R"({"devices":[{"serialnumber":"s","DEVICEPATH":"/dev/x"}]})", ""},
      {"no devices", R"({"Devices":null})", ""},
      {"not an object", "[]", "nvme list output is not a JSON object"},
      {"not JSON", "Usage: nvme list", "nvme list output is not a JSON object"},
      {"devices of another type", R"({"Devices":"x"})",
       "nvme list output: json: cannot unmarshal string into field Devices of type list"},
      {"device of another type", R"({"Devices":[7]})",
       "nvme list output: json: cannot unmarshal number into field Devices of type object"},
      {"serial of another type", R"({"Devices":[{"SerialNumber":{}}]})",
       "nvme list output: json: cannot unmarshal object into field Devices.SerialNumber of type "
       "string"},
      {"path of another type", R"({"Devices":[{"DevicePath":true}]})",
       "nvme list output: json: cannot unmarshal bool into field Devices.DevicePath of type "
       "string"},
  };
  for (const Case& c : cases) {
    auto got = parseNvmeListJSONOutput(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

// In a private mount namespace with a /dev of the test's own: the NVMe
// by-id link when the nvme tool is missing, and a master that finds,
// attaches and mounts its volume on a loop device.
class AwsDevices : public AwsVolume {
 protected:
  // The body returns a number instead of asserting: 0 is success, 77 means that namespaces are not
  // available, and the other values tell which step failed.
  int WithOwnDev(const std::function<int()>& fn) { return testing::WithOwnDev(fn); }
};

TEST_F(AwsDevices, NvmeByIDLinkWithoutTheNvmeTool) {
  // 127 is the shell's status for a command that was not found. With both listings failing, the
  // lookup is left with the by-id link.
  runner_.answer = [](const std::string&, std::string&) -> Status {
    return std::unexpected(Error("exit status 127"));
  };
  const int rc = WithOwnDev([&]() -> int {
    stdfs::create_directories("/dev/disk/by-id");
    // The relative target resolves from /dev/disk/by-id, so ../../nvme1n1 is /dev/nvme1n1.
    stdfs::create_symlink("../../nvme1n1",
                          "/dev/disk/by-id/nvme-Amazon_Elastic_Block_Store_vol0123456789abcdef0");
    // Provider() and not Master(), because the file hook must see this namespace's /dev and not
    // the test's root.
    auto p = Provider();
    // The link is there but its device not yet.
    auto early = p->findNvmeDevice("vol-0123456789abcdef0");
    // realpath cannot resolve a link to a missing file, so the result is an error here and not an
    // empty string.
    if (early) return 10;
    std::ofstream("/dev/nvme1n1").close();
    auto dev = p->findNvmeDevice("vol-0123456789abcdef0");
    if (!dev || *dev != "/dev/nvme1n1") return 11;
    // Another volume has no link: not visible yet, no failure.
    auto none = p->findNvmeDevice("vol-0aaaaaaaaaaaaaaaa");
    if (!none || !none->empty()) return 12;
    // A link out of /dev is refused.
    stdfs::create_symlink("/tmp", "/dev/disk/by-id/nvme-Amazon_Elastic_Block_Store_vol0bad");
    auto bad = p->findNvmeDevice("vol-0bad");
    if (bad ||
        bad.error().text() !=
            "resolved symlink for \"/dev/disk/by-id/nvme-Amazon_Elastic_Block_Store_vol0bad\" "
            "was unexpected: \"/tmp\"") {
      return 13;
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
}

TEST_F(AwsDevices, MasterFindsAttachesAndMountsItsVolume) {
  testing::LoopImage loop((root_ / "ebs.img").string());
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device available";
  struct stat st {};
  // Taken before entering the namespace, whose own /dev need not contain the loop device. The
  // device number is enough for mknod to recreate it there as /dev/xvdf.
  ASSERT_EQ(::stat(loop.Device().c_str(), &st), 0);
  testing::InstallMountScript(root_.string());
  fake_.PutVolume(MasterVolume("vol-0123456789abcdef0", "beta.nuvra.example/node-ordinal"));
  const std::string mountPoint = Path("mnt/master-pd");

  const int rc = WithOwnDev([&]() -> int {
    // The kernel names the attached volume /dev/xvdf.
    if (::mknod("/dev/xvdf", S_IFBLK | 0660, st.st_rdev) != 0) return 20;
    // Built with a plain context instead of the recording runner, so the commands are really
    // executed and the mount can be checked.
    AwsNuvraCloudProvider p(exe::Context(), *cfg_);
    p.waits.Sleep = [](Duration) {};
    if (auto s = p.InitInstance(); !s) {
      std::fprintf(stderr, "InitInstance: %s\n", s.error().text().c_str());
      return 21;
    }
    if (!testing::Mounted(mountPoint)) return 22;
    if (!Exists("mnt/master-pd/data-store-ready")) return 23;
    if (!Exists("srv/kubernetes/box.properties")) return 24;
    // The seeder on the same boot finds it all in place.
    if (auto s = p.SeederInitPersistence(); !s) return 25;
    // With this type set, the seeder goes through the attach and mount steps again and has to
    // accept the volume that InitInstance already mounted.
    cfg_->SetMerge("secret_provider^type", Value("nuvraagent"));
    if (auto s = p.SeederInitPersistence(); !s) {
      std::fprintf(stderr, "SeederInitPersistence: %s\n", s.error().text().c_str());
      return 26;
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(rc, 0);
  // The mount was made in the private namespace and must not be visible outside it.
  EXPECT_FALSE(testing::Mounted(mountPoint));
  // InitInstance sent the only request; the seeder's pass reused the attachment.
  EXPECT_EQ(fake_.Count("ec2", "AttachVolume"), 1);
  const auto v = fake_.GetVolume("vol-0123456789abcdef0");
  ASSERT_EQ(v->Attachments.size(), 1u);
  EXPECT_EQ(v->Attachments[0].Device, "/dev/xvdf");
  EXPECT_EQ(v->Attachments[0].State, "attached");
  // The first step of InitInstance, disableSourceDestinationCheck, has reached the fake.
  EXPECT_EQ(fake_.SourceDestCheck(), false);
}

}  // namespace
}  // namespace nuvra::cloud_provider
