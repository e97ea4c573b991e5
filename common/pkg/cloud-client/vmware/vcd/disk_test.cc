/*
 * Checks disk lookup, attach and detach against a fake vCD and a device tree under root_, with
 * scripted kernel messages in place of real devices. The cases shape the fake's inventory, fetch
 * the disk by name, run the call, then compare the error text, the fake's AttachedTo and the link
 * and rule files. Sysfs sizes, task scripts and kernel messages must be in place before AttachDisk
 * runs, because that one call uses them all.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/pkg/cloud-client/vmware/vcd/test_util.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::vcd {
namespace {

namespace stdfs = std::filesystem;
using fake_udev::KernelMessage;

// 64 * 1048576 = 67108864 bytes, or 131072 sectors of 512 bytes. AttachDisk finds the device by
// this number.
constexpr int64_t kDiskBytes = 64 << 20;

// Spells out both paths by hand instead of asking the client for them, so a changed prefix or
// directory in the code makes the tests fail.
class Disks : public testing::VcdTest {
 protected:
  std::string Link() const { return root_ + "/dev/disk/by-id/vcd-" + fake_vcd::kM1Disk; }
  std::string Rules() const {
    return root_ + "/etc/udev/rules.d/90-idisk-vcd-" + fake_vcd::kM1Disk + ".rules";
  }
};

// Pins the defaults that other cases lean on: 30 minutes at 3 s a poll is where the 600 sleeps
// expected in AttachFailures come from.
TEST(Options, TheWaitsOfTheDiskAttach) {
  const Options o;
  EXPECT_EQ(o.TaskPoll.String(), "3s");
  EXPECT_EQ(o.TaskBound.String(), "30m0s");
  EXPECT_EQ(o.DeviceWait.String(), "5m0s");
  EXPECT_EQ(o.DevDir, "/dev");
  EXPECT_EQ(o.UdevRulesDir, "/etc/udev/rules.d");
}

TEST_F(Disks, FindsDisksByExactNameOnly) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto disk = vdc->GetDisk("m1-data-disk");
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_EQ(disk->ID, std::string("urn:vcloud:disk:") + fake_vcd::kM1Disk);
  EXPECT_EQ(disk->Bytes(), kDiskBytes);
  EXPECT_EQ(vdc->GetDiskSymlink(*disk), Link());

  // Differs from the existing disk only in the case of its first letter.
  auto other = vdc->GetDisk("M1-data-disk");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "cannot find disk: diskName=M1-data-disk: [ENF] entity not found");

  // A second disk of the same name under another UUID. The client opened earlier sees it because
  // GetDisk fetches the VDC again on each call.
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
    orgs[0].Vdcs[0].Disks.push_back({"d7b5e0f4-3a6c-4b8d-9ebf-2c3d4e5f6a71", "m1-data-disk"});
  });
  auto two = vdc->GetDisk("m1-data-disk");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "more than one disc found: diskName=m1-data-disk");
}

TEST_F(Disks, AttachLinksTheDeviceOfTheDisksSizeAndWritesItsRule) {
  // 8 << 30 is 8589934592 bytes, the figure expected in the log below. sdb is announced before sdc
  // and differs from it in size, so taking the first new disk would link the wrong one.
  AddSysDevice("/devices/pci0000:00/0000:00:10.0/host2/target2:0:1/2:0:1:0/block/sdb",
               int64_t{8} << 30);
  AddSysDevice("/devices/pci0000:00/0000:00:10.0/host2/target2:0:2/2:0:2:0/block/sdc", kDiskBytes);
  // Arriving meanwhile: a partition, another disk, a change, a message not
  // from the kernel; then the attached disk.
  OnAttachSend({
      KernelMessage("add", "/devices/virtual/block/loop9/loop9p1", "block", "partition", "loop9p1"),
      KernelMessage("add", "/devices/pci0000:00/0000:00:10.0/host2/target2:0:1/2:0:1:0/block/sdb",
                    "block", "disk", "sdb"),
      KernelMessage("change",
                    "/devices/pci0000:00/0000:00:10.0/host2/target2:0:2/2:0:2:0/block/sdc", "block",
                    "disk", "sdc"),
      KernelMessage("add", "/devices/virtual/block/unknown", "block", "disk", "unknown"),
      KernelMessage("add", "/devices/pci0000:00/0000:00:10.0/host2/target2:0:2/2:0:2:0/block/sdc",
                    "block", "disk", "sdc"),
  });
  // Whatever stood at the link's place goes.
  testutil::WriteFile(Link(), "stale");

  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto disk = vdc->GetDisk("m1-data-disk");
  ASSERT_TRUE(disk);
  testutil::LogCapture logs;
  // Before the attach no VM holds the disk, which has to come back as a plain false and not as an
  // error.
  EXPECT_EQ(vdc->IsDiskAttached(M1(), *disk), false);

  auto attached = vdc->AttachDisk(M1(), *disk);
  ASSERT_TRUE(attached) << attached.error().text() << "\n" << logs.Text();
  // Compares the stored target text; the link is not followed.
  EXPECT_EQ(stdfs::read_symlink(Link()), "../../sdc");
  EXPECT_EQ(
      testutil::ReadFile(Rules()),
      "SUBSYSTEM==\"block\", ENV{ID_TYPE}==\"disk\", ENV{DEVTYPE}==\"disk\", "
      "ENV{DEVPATH}==\"/devices/pci0000:00/0000:00:10.0/host2/target2:0:2/2:0:2:0/block/sdc\", "
      "SYMLINK+=\"disk/by-id/vcd-b5f3c8d2-1e4a-4f6b-8c9d-0a1b2c3d4e5f\"");
  struct stat st {};
  ASSERT_EQ(::stat(Rules().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(fake_.FindDisk(fake_vcd::kM1Disk)->AttachedTo, fake_vcd::kM1);
  EXPECT_TRUE(vdc->IsDiskAttached(M1(), *disk).value());

  const std::string text = logs.Text();
  // The log tells the reasons apart: sdb is turned down for its size, and "unknown" for having no
  // readable size as no sysfs entry was added for it. The partition and the change event are
  // dropped before any size is read and leave no such line.
  for (const std::string& want : std::vector<std::string>{
           "vcdutil ", "AttachDisk: vmName=m1, diskName=m1-data-disk\n",
           "Waiting for disk attach event...\n", "Attaching disk: " + disk->HREF + "\n",
           "Ignoring new block device sdb: 8589934592 bytes, the disk has 67108864\n",
           "Ignoring new block device unknown: unknown bytes",
           "Received disk attach event: ", "DevName:\"sdc\"", "Creating symlink: " + Link() + "\n",
           "Creating udev rules file: " + Rules() + "\n", "Disk attached to " + Link() + ": \n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// IsDiskAttached says false although the disk is in use, as it asks about this VM only. The
// refusal comes from vCD: AttachDisk does not look at the present holder itself, and the error
// carries the server's text behind its own prefix.
TEST_F(Disks, ADiskOfAnotherVMIsNotAttachedAndCannotBeTaken) {
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
    orgs[0].Vdcs[0].Disks[0].AttachedTo = fake_vcd::kM2;
  });
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto disk = vdc->GetDisk("m1-data-disk");
  ASSERT_TRUE(disk);
  EXPECT_EQ(vdc->IsDiskAttached(M1(), *disk), false);
  auto taken = vdc->AttachDisk(M1(), *disk);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "cannot attach disk to vm: vmName=m1, diskName=m1-data-disk: API Error: 400: The "
            "independent disk m1-data-disk is already attached to a VM.");
  EXPECT_FALSE(stdfs::exists(Rules()));
  EXPECT_EQ(fake_.FindDisk(fake_vcd::kM1Disk)->AttachedTo, fake_vcd::kM2);
}

// Covers three stages at which an attach can fail: the task ends in error, the task never ends,
// and the task succeeds but no fitting device arrives. Only the last leaves the disk attached in
// vCD; none leaves a link or rule.
TEST_F(Disks, AttachFailures) {
  struct Case {
    const char* name;
    fake_vcd::TaskScript task;
    std::vector<std::string> events;
    std::string want;
    bool attached;  // in vCD afterwards
  };
  // The first number of each task script is RunningPolls, and a negative one stands for a task
  // that keeps running. The expected texts hold a fixed task ID, which the check below puts in
  // place of the real one.
  const std::vector<Case> cases = {
      {"failed task",
       {1, "error", "Unable to attach: the VM is busy"},
       {},
       "cannot attach disk to vm: vmName=m1, diskName=m1-data-disk: Unable to attach: the VM is "
       "busy",
       false},
      {"task that never ends",
       {-1},
       {},
       "cannot attach disk to vm: vmName=m1, diskName=m1-data-disk: task " + fake_.URL() +
           "/task/7a5c0000-0000-4000-8000-000000000001 still running after 30m0s",
       false},
      {"no device of the disk's size",
       {1},
       {KernelMessage("add", "/devices/virtual/block/sdz", "block", "disk", "sdz")},
       "Timed out while waiting for udev event",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh inventory, so an attachment made in one cannot show up in the
    // next.
    fake_.SetOrgs({fake_vcd::Installation()});
    // One sector more than the disk: 67109376 against 67108864 bytes. The match has to be exact,
    // so even this near miss is ignored.
    AddSysDevice("/devices/virtual/block/sdz", kDiskBytes + 512);
    auto vdc = Vdc();
    ASSERT_TRUE(vdc);
    // Cuts the default of five minutes, which the case without a fitting device has to wait out in
    // full.
    vdc->client->options.DeviceWait = Duration{200 * Duration::kMillisecond};
    auto disk = vdc->GetDisk("m1-data-disk");
    ASSERT_TRUE(disk);
    fake_.ScriptNextTask(c.task);
    OnAttachSend(c.events);
    // The count is compared with an exact number below, so sleeps of earlier cases must not be in
    // it.
    sleeps_ = 0;
    const auto start = clock_.MonotonicNow();
    auto attached = vdc->AttachDisk(M1(), *disk);
    ASSERT_FALSE(attached);
    // Task IDs are not known beforehand, so they are replaced by the fixed one. Texts that hold no
    // task URL pass through unchanged.
    EXPECT_EQ(std::regex_replace(attached.error().text(), std::regex("task/[0-9a-f-]+"),
                                 "task/7a5c0000-0000-4000-8000-000000000001"),
              c.want);
    EXPECT_EQ(fake_.FindDisk(fake_vcd::kM1Disk)->AttachedTo.empty(), !c.attached);
    EXPECT_FALSE(stdfs::exists(Link()));
    EXPECT_FALSE(stdfs::exists(Rules()));
    if (c.task.RunningPolls < 0) {
      // Polled every 3 s until the bound, not a moment longer.
      EXPECT_EQ(sleeps_, 600);
      // 600 sleeps of 3 s make up the full 1800 s on the test clock.
      EXPECT_EQ(clock_.MonotonicNow() - start >= std::chrono::minutes(30), true);
      EXPECT_TRUE(attached.error().Is(ErrorKind::kTimeout));
    }
  }
}

// The four IDs are a path that climbs upwards, a UUID one digit short, a UUID with a path part
// behind it, and one with a space where the first dash belongs.
TEST_F(Disks, ADiskIdThatIsNoUUIDNeverShapesAPath) {
  for (const std::string urn : {"urn:vcloud:disk:../../../etc/passwd",
                                "urn:vcloud:disk:b5f3c8d2-1e4a-4f6b-8c9d-0a1b2c3d4e5",
                                "b5f3c8d2-1e4a-4f6b-8c9d-0a1b2c3d4e5f/x",
                                "urn:vcloud:disk:b5f3c8d2 1e4a-4f6b-8c9d-0a1b2c3d4e5f"}) {
    SCOPED_TRACE(urn);
    fake_.SetOrgs({fake_vcd::Installation()});
    fake_.Update([&](std::vector<fake_vcd::Org>& orgs) { orgs[0].Vdcs[0].Disks[0].URN = urn; });
    auto vdc = Vdc();
    ASSERT_TRUE(vdc);
    auto disk = vdc->GetDisk("m1-data-disk");
    ASSERT_TRUE(disk);
    const std::string want = "disk id \"" + urn + "\" does not end in a UUID";
    EXPECT_EQ(vdc->GetDiskSymlink(*disk).error().text(), want);
    EXPECT_EQ(vdc->AttachDisk(M1(), *disk).error().text(), want);
    EXPECT_EQ(vdc->DetachDisk(M1(), *disk).error().text(), want);
    // Attach and detach both build their paths before they send a change, so no POST to a VM may
    // have reached the fake.
    EXPECT_EQ(fake_.Count("POST", "/api/vApp/"), 0);
  }
}

// Three detaches on one client, each starting from the state that the one before left in the fake
// and on disk.
TEST_F(Disks, DetachRemovesLinkAndRuleButLeavesADanglingLink) {
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
    orgs[0].Vdcs[0].Disks[0].AttachedTo = fake_vcd::kM1;
  });
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto disk = vdc->GetDisk("m1-data-disk");
  ASSERT_TRUE(disk);

  // The device is there: link and rule go.
  testutil::WriteFile(root_ + "/dev/sdc", "");
  // Leads to the file just written, so a Stat that follows the link succeeds. That is the
  // condition under which DetachDisk removes it.
  stdfs::create_symlink("../../sdc", Link());
  testutil::WriteFile(Rules(), "rule");
  testutil::LogCapture logs;
  ASSERT_TRUE(vdc->DetachDisk(M1(), *disk));
  EXPECT_FALSE(stdfs::is_symlink(Link()));
  EXPECT_FALSE(stdfs::exists(Rules()));
  EXPECT_TRUE(fake_.FindDisk(fake_vcd::kM1Disk)->AttachedTo.empty());
  for (const std::string& want : std::vector<std::string>{
           "DetachDisk: vmName=m1, diskName=m1-data-disk\n", "Detaching disk: " + disk->HREF + "\n",
           "Disk detached: diskName=m1-data-disk\n", "Removing symlink: " + Link() + "\n",
           "Removing udev rules file: " + Rules() + "\n"}) {
    EXPECT_NE(logs.Text().find(want), std::string::npos) << want;
  }

  // The device has gone already: the dangling link stays for the next
  // attach to replace, the rule goes.
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
    // The first detach cleared the holder, and without setting it again vCD would refuse the next
    // one.
    orgs[0].Vdcs[0].Disks[0].AttachedTo = fake_vcd::kM1;
  });
  // No sdq is created, so the link dangles and Stat on it fails.
  stdfs::create_symlink("../../sdq", Link());
  testutil::WriteFile(Rules(), "rule");
  ASSERT_TRUE(vdc->DetachDisk(M1(), *disk));
  // exists() follows links and would say false for a dangling one, so the link itself has to be
  // asked for.
  EXPECT_TRUE(stdfs::is_symlink(Link()));
  EXPECT_FALSE(stdfs::exists(Rules()));

  // Not attached here: vCD refuses and nothing on the node changes.
  testutil::WriteFile(Rules(), "rule");
  // The disk has had no holder since the second detach. The refusal must return before the
  // cleanup, which the surviving rule proves.
  auto refused = vdc->DetachDisk(M1(), *disk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot detach disk from vm: vmName=m1, diskName=m1-data-disk: API Error: 400: The "
            "independent disk m1-data-disk is not attached to VM m1.");
  EXPECT_TRUE(stdfs::exists(Rules()));
}

}  // namespace
}  // namespace nuvra::vcd
