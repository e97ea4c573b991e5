/*
 * Runs the vSphere client against a fake server and checks results, error texts, log lines and the
 * calls the server received. The fixture supplies the server, its inventory and the connection.
 * Tests change the server's state first (extra machines, files, delays, a queued task failure),
 * then call the client, then compare the machine's devices and the number of reconfigure tasks.
 * Tests that connect end with Logout, because login opens a session that the server counts. Error
 * texts are mostly compared in full, so a change of wording in the client has to be made here too.
 */
#include "common/pkg/cloud-client/vmware/vsphere/client.h"

#include <gtest/gtest.h>

#include "agent/pkg/version/version.h"
#include "common/pkg/cloud-client/vmware/vsphere/test_util.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::vsphere {
namespace {

using fake_vsphere::Disk;
using fake_vsphere::ScsiController;
using testing::kPassword;
using testing::kUser;

const CallContext kCtx = CallContext::Background();

class ClientTest : public testing::VsphereTest {
 protected:
  // Built from the known inventory without asking the server, so it adds nothing to the recorded
  // calls.
  ObjectHandle Node1() { return {{"VirtualMachine", inv_.Node1}, "/DC1/vm/node-1"}; }
  // The disks of the machine by their backing files.
  std::vector<std::string> DiskFiles(const std::string& vm) {
    std::vector<std::string> out;
    for (const auto& d : fake_.Devices(vm)) {
      // Each VirtualDisk used in a test needs a backing, because the result of Child is
      // dereferenced unchecked.
      if (d.TypeName() == "VirtualDisk") out.push_back(d.Child("backing")->ChildText("fileName"));
    }
    return out;
  }
  // A machine in DC1 with these devices.
  ObjectHandle Machine(const std::string& name, std::vector<vsphereapi::Node> devices) {
    fake_vsphere::VM vm;
    vm.Name = name;
    // The name is padded with zeros to the 12 characters of a UUID's last group: "full" gives
    // 00000000full. A name longer than 12 would wrap the unsigned subtraction and make the string
    // constructor throw, so keep names short.
    vm.Uuid = "423f9999-0000-0000-0000-" + std::string(12 - name.size(), '0') + name;
    vm.Devices = std::move(devices);
    return {{"VirtualMachine", fake_.AddVM(inv_.VmFolder, vm)}, "/DC1/vm/" + name};
  }
};

TEST(ClientHelpers, FormatVirtualDiskUUID) {
  // Spaces and dashes are dropped and letters lowercased, so differently grouped spellings of one
  // UUID compare equal.
  const std::pair<const char*, const char*> cases[] = {
      {"60 00 C2 9A-00 0B", "6000c29a000b"},
      {"60 00 C2 9a 00 0b 11 22-33 44 55 66 77 88 99 aA", "6000c29a000b112233445566778899aa"},
      {"--  --", ""},
      {"xyz", "xyz"},  // nothing is validated
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatVirtualDiskUUID(in), want) << in;
}

TEST(ClientHelpers, DatastorePaths) {
  // A path that brings its own "[datastore]" keeps it over the argument, and the spaces around the
  // rest are normalised. An empty path leaves the bare bracket with no space after it.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ds1", "disks/etcd.vmdk", "[ds1] disks/etcd.vmdk"},
      {"ds1", "", "[ds1]"},
      {"ds1", "[other]  a/b.vmdk ", "[other] a/b.vmdk"},
      {"ds1", "[other]", "[other]"},
  };
  for (const auto& [ds, path, want] : cases) EXPECT_EQ(DatastorePath(ds, path), want) << path;
  // With an empty inventory path the " @ " part is left out as well.
  EXPECT_EQ((ObjectHandle{{"Datastore", "datastore-1"}, ""}).String(), "Datastore:datastore-1");
  EXPECT_EQ((ObjectHandle{{"Datastore", "datastore-1"}, "/DC1/datastore/ds1"}).String(),
            "Datastore:datastore-1 @ /DC1/datastore/ds1");
}

TEST_F(ClientTest, NewClientLogsInAndFindsTheDatacenter) {
  // The capture has to exist before Connect, since the line checked below is logged while the
  // client is being made.
  testutil::LogCapture lines;
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetDatacenter().String(), "Datacenter:" + inv_.Datacenter + " @ /DC1");
  EXPECT_EQ(fake_.OpenSessions(), 1);
  const auto calls = fake_.Calls();
  // The first request is expected without a user agent and the later ones with it, which is why
  // the loop starts at 1.
  EXPECT_EQ(calls[0].Method, "RetrieveServiceContent");
  EXPECT_EQ(calls[0].UserAgent, "");
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].UserAgent, "Nuvra-Agent-" + version::Get().Version) << calls[i].Method;
    EXPECT_EQ(calls[i].SOAPAction, "\"urn:vim25/7.0.3.0\"");
  }
  // The text is taken before Logout, so it covers only what connecting logged.
  const std::string text = lines.Text();
  EXPECT_TRUE(text.starts_with("vsphere_util ")) << text;
  EXPECT_NE(
      text.find("NewClient: url=" + fake_.URL() + "/sdk, username=" + kUser + ", password=*****\n"),
      std::string::npos)
      << text;
  // Searches everything captured, so the password may not turn up in some other line either.
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  c->Logout();
  EXPECT_EQ(fake_.OpenSessions(), 0);
}

TEST_F(ClientTest, Endpoints) {
  const std::string base = fake_.URL();
  struct Case {
    std::string apiURL;
    std::string endpoint;  // the one the error names when it fails
    bool works;
  };
  // "/sdk" is appended to whatever remains after one trailing slash is removed, so a setting that
  // already ends in it gets it twice and the server answers 404.
  const Case cases[] = {
      {base, base + "/sdk", true},
      {base + "/", base + "/sdk", true},
      {base + "//", base + "//sdk", false},       // only one "/" is dropped
      {base + "/sdk", base + "/sdk/sdk", false},  // the setting is the base URL
  };
  for (const Case& c : cases) {
    auto client = Client::NewClient(c.apiURL, "DC1", kUser, kPassword, false);
    EXPECT_EQ(client.has_value(), c.works) << c.apiURL;
    if (client) {
      (*client)->Logout();
      continue;
    }
    // The failure comes from RetrieveServiceContent, ahead of any login, so these cases leave no
    // session behind.
    EXPECT_EQ(client.error().text(),
              "cannot create vSphere api client: RetrieveServiceContent: "
              "unexpected answer from " +
                  c.endpoint + ": 404 Not Found");
  }
}

TEST_F(ClientTest, LoginFailuresNeverShowThePassword) {
  testutil::LogCapture lines;
  auto c = Client::NewClient(fake_.URL(), "DC1", kUser, "wrong-secret", false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(),
            "cannot login vSphere: url=" + fake_.URL() + "/sdk, username=" + kUser +
                ", password=*****: ServerFaultCode: Cannot complete login due to an incorrect "
                "user name or password.");
  // A password in the URL is not shown either.
  const std::string withUser = "http://admin:url-secret@" + fake_.URL().substr(7);
  c = Client::NewClient(withUser, "DC1", kUser, "wrong-secret", false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().find("url-secret"), std::string::npos) << c.error().text();
  // Both the login password and the one in the URL contain "secret", so a single search covers the
  // two attempts.
  EXPECT_EQ(lines.Text().find("secret"), std::string::npos) << lines.Text();

  // The text already shows "/sdk" behind the broken host: the suffix is added before the URL is
  // parsed.
  c = Client::NewClient("http://[bad", "DC1", kUser, kPassword, false);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("cannot parse vSphere api url http://[bad/sdk: "))
      << c.error().text();
}

TEST_F(ClientTest, LoginSlowerThanTheLimit) {
  Options o;
  o.LoginTimeout = Duration{300 * Duration::kMillisecond};
  SetOptions(o);
  // The answer takes 600 ms against a limit of 300 ms, a margin wide enough for a slow test
  // machine.
  fake_.SetDelay("Login", std::chrono::milliseconds(600));
  auto slow = Client::NewClient(fake_.URL(), "DC1", kUser, kPassword, false);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().text().starts_with("cannot login vSphere: url=" + fake_.URL() +
                                              "/sdk, username=" + kUser + ", password=*****: "))
      << slow.error().text();
  // Wrapping the error with the login text must keep its kind, or callers could no longer tell a
  // timeout from a refusal.
  EXPECT_TRUE(slow.error().Is(ErrorKind::kTimeout));
}

TEST_F(ClientTest, TheLoginLimitCoversTheDatacenterLookup) {
  // The login fits, the lookup after it does not: the session is ended.
  Options o;
  o.LoginTimeout = Duration{800 * Duration::kMillisecond};
  SetOptions(o);
  fake_.SetDelay("Login", std::chrono::milliseconds(300));
  // With login at 300 ms, one delayed property call ends at about 600 and a second would end at
  // 900, past the 800 ms limit. The test thus depends on the lookup making at least two of these
  // calls; adjust the numbers if that changes.
  fake_.SetDelay("RetrieveProperties", std::chrono::milliseconds(300));
  auto late = Client::NewClient(fake_.URL(), "DC1", kUser, kPassword, false);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().text().starts_with("cannot find Datacenter DC1: "))
      << late.error().text();
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));
  // The session must be closed although the login limit has already run out.
  EXPECT_EQ(fake_.OpenSessions(), 0);
}

// The caller gets an error and no client to log out with, so NewClient itself has to end the
// session that login opened.
TEST_F(ClientTest, UnknownDatacenterEndsTheSession) {
  auto c = Client::NewClient(fake_.URL(), "DC9", kUser, kPassword, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "cannot find Datacenter DC9: datacenter 'DC9' not found");
  EXPECT_EQ(fake_.OpenSessions(), 0);
}

TEST_F(ClientTest, VirtualMachinesByUUIDAndPath) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto self = c->GetVirtualMachine(kCtx);
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(self->String(), "VirtualMachine:" + inv_.Node1 + " @ /DC1/vm/node-1");
  // DC2's machine is not one of this datacenter's.
  auto other = c->GetVirtualMachineByUUID(kCtx, fake_vsphere::kNode2Uuid);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            std::string("not found vm with uuid ") + fake_vsphere::kNode2Uuid);

  // The lookup has three outcomes: an error, success with a machine, and success with nothing.
  // Both layers are therefore tested before the handle is read.
  auto byPath = c->FindVirtualMachineByPath(kCtx, "/DC1/vm/linux/tpl-ubuntu");
  ASSERT_TRUE(byPath && *byPath);
  EXPECT_EQ((*byPath)->Reference.Value, inv_.Template);
  auto none = c->FindVirtualMachineByPath(kCtx, "/DC1/vm/nothing");
  // No match is not an error: the result holds a value, and that value is an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A pattern that fits several machines is refused instead of yielding the first one.
  auto two = c->FindVirtualMachineByPath(kCtx, "tpl*");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "path 'tpl*' resolves to multiple vms");

  auto ds = c->GetDatastore(kCtx, "ds9");
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().text(), "datastore 'ds9' not found");
  c->Logout();
}

TEST_F(ClientTest, AttachFindsTheDiskAttachedTheNextTime) {
  testutil::LogCapture lines;
  auto c = Connect();
  ASSERT_TRUE(c);
  // The slashes at both ends of the path are dropped: the backing becomes "[ds1] disks/etcd.vmdk".
  auto uuid = c->AttachDisk(kCtx, Node1(), "ds1", "/disks/etcd.vmdk/");
  ASSERT_TRUE(uuid) << uuid.error().text();
  EXPECT_EQ(*uuid, fake_vsphere::kEtcdDiskWwn);
  EXPECT_EQ(DiskFiles(inv_.Node1),
            (std::vector<std::string>{"[ds1] node-1/node-1.vmdk", "[ds1] disks/etcd.vmdk"}));
  // A newly attached device stands last in the machine's list, which is how the tests pick it out.
  const auto added = fake_.Devices(inv_.Node1).back();
  EXPECT_EQ(added.ChildText("controllerKey"), "1000");
  EXPECT_EQ(added.ChildText("unitNumber"), "1");
  EXPECT_EQ(added.Child("backing")->ChildText("diskMode"), "independent_persistent");
  EXPECT_EQ(fake_.Count("ReconfigVM_Task"), 1);

  // The next boot, and a disk named without its ending: the same file.
  for (const char* path : {"disks/etcd.vmdk", "disks/etcd"}) {
    auto again = c->AttachDisk(kCtx, Node1(), "ds1", path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, fake_vsphere::kEtcdDiskWwn);
  }
  // The count runs over the whole test, so staying at 1 shows that neither repeat sent a
  // reconfigure task.
  EXPECT_EQ(fake_.Count("ReconfigVM_Task"), 1);
  EXPECT_NE(lines.Text().find("Found VirtualDisk backing with filename \"[ds1] disks/etcd.vmdk\" "
                              "for diskPath \"[ds1] disks/etcd.vmdk\""),
            std::string::npos);
  c->Logout();
}

TEST_F(ClientTest, DiskPathWithoutItsEndingNamesOneFile) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // Only etcd.vmdk exists: "disks/etcd" is that file for every step.
  auto uuid = c->AttachDisk(kCtx, Node1(), "ds1", "disks/etcd");
  ASSERT_TRUE(uuid) << uuid.error().text();
  // The backing carries the full file name, so a later attach or detach can match it whichever
  // form of the path it is given.
  EXPECT_EQ(DiskFiles(inv_.Node1).back(), "[ds1] disks/etcd.vmdk");
  // A file without the ending is not taken for the disk.
  fake_.AddFile(inv_.Ds1, "disks/raw", "");
  auto raw = c->AttachDisk(kCtx, Node1(), "ds1", "disks/raw");
  ASSERT_FALSE(raw);
  // The message names raw.vmdk: the ending is added before the search, so the existing file
  // "disks/raw" is never a match.
  EXPECT_EQ(raw.error().text(),
            "unable find the disk: disks/raw.vmdk in the datastore: ds1: "
            "file '[ds1] disks/raw.vmdk' not found");
  c->Logout();
}

TEST_F(ClientTest, FileTestFailures) {
  auto c = Connect();
  ASSERT_TRUE(c);
  struct Case {
    std::string datastore, path, want;
  };
  // The error tells apart a missing file, a missing folder and a missing datastore. A path without
  // a folder is looked up in the datastore's root.
  const Case cases[] = {
      {"ds1", "disks/none.vmdk",
       "unable find the disk: disks/none.vmdk in the datastore: ds1: file '[ds1] "
       "disks/none.vmdk' not found"},
      {"ds1", "nofolder/etcd.vmdk",
       "unable find the disk: nofolder/etcd.vmdk in the datastore: ds1: folder '[ds1] "
       "nofolder' not found: File [ds1] nofolder was not found"},
      {"ds1", "etcd.vmdk",  // the datastore's root
       "unable find the disk: etcd.vmdk in the datastore: ds1: file '[ds1] etcd.vmdk' not found"},
      {"ds9", "disks/etcd.vmdk",
       "cannot find datastore ds9  DataCenter: Datacenter:" + inv_.Datacenter +
           " @ /DC1: datastore 'ds9' not found"},
  };
  for (const Case& k : cases) {
    auto r = c->AttachDisk(kCtx, Node1(), k.datastore, k.path);
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(r.error().text(), k.want);
    // Missing files and folders must be recognisable as not found, the situation in which
    // detaching succeeds with nothing to do. For the unknown datastore only the text is checked.
    if (k.datastore == "ds1") {
      EXPECT_TRUE(isNotFound(r.error())) << k.path;
    }
  }
  // The file is looked up before the machine is touched, so none of these failures reaches a
  // reconfigure.
  EXPECT_EQ(fake_.Count("ReconfigVM_Task"), 0);
  // Asked for directly, without the file test in front, the server's own fault text comes through.
  auto uuid = c->GetVirtualDiskUUID(kCtx, "[ds1] disks/none.vmdk");
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().text(),
            "QueryVirtualDiskUuid failed for diskPath: [ds1] disks/none.vmdk: "
            "ServerFaultCode: File [ds1] disks/none.vmdk was not found");
  c->Logout();
}

TEST_F(ClientTest, ControllerAndUnitChoice) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<vsphereapi::Node> full = {ScsiController(1000, 0, "VirtualLsiLogicController")};
  // Fills the controller: i from 0 to 6 gives units 0 to 6, and i from 7 to 14 gives 8 to 15. Unit
  // 7 is skipped because a SCSI controller occupies that number itself.
  for (int i = 0; i < 15; ++i) {
    full.push_back(Disk(2000 + i, 1000, i < 7 ? i : i + 1, "[ds1] f/" + std::to_string(i), 1024));
  }
  // Controller 1000 stays full and 1001 has only unit 0 taken, so the expected place is 1001, unit
  // 1.
  std::vector<vsphereapi::Node> second = full;
  second.push_back(ScsiController(1001, 1, "VirtualLsiLogicSASController"));
  second.push_back(Disk(2100, 1001, 0, "[ds1] s/0", 1024));
  // Units 0 to 6 are taken, so the next disk has to go to 8, not to 7.
  std::vector<vsphereapi::Node> sevenTaken = {ScsiController(1000, 0)};
  for (int i = 0; i < 7; ++i)
    sevenTaken.push_back(Disk(2000 + i, 1000, i, "[ds1] u/" + std::to_string(i), 1024));
  struct Case {
    std::string name;
    std::vector<vsphereapi::Node> devices;
    std::string wantController, wantUnit, wantError;
  };
  // An empty wantError marks a case that must succeed. An IDE controller does not count as a place
  // for the disk, so that machine fails just like the full one.
  const std::vector<Case> cases = {
      {"full", full, "", "", "failed to find SCSI controller: no available SCSI controller"},
      {"ide",
       {fake_vsphere::IdeController(200, 0)},
       "",
       "",
       "failed to find SCSI controller: no available SCSI controller"},
      {"second", second, "1001", "1", ""},
      {"seven", sevenTaken, "1000", "8", ""},
  };
  for (const Case& k : cases) {
    const ObjectHandle vm = Machine(k.name, k.devices);
    // Two of the machines attach the same file one after the other, which works only as long as
    // the fake server does not lock attached files.
    auto r = c->AttachDisk(kCtx, vm, "ds1", "disks/etcd.vmdk");
    if (!k.wantError.empty()) {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().text(), k.wantError);
      continue;
    }
    ASSERT_TRUE(r) << k.name << ": " << r.error().text();
    const auto added = fake_.Devices(vm.Reference.Value).back();
    EXPECT_EQ(added.ChildText("controllerKey"), k.wantController) << k.name;
    EXPECT_EQ(added.ChildText("unitNumber"), k.wantUnit) << k.name;
  }
  c->Logout();
}

TEST_F(ClientTest, DiskNamedOtherwiseIsAttachedAgainAndTheRefusalReported) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // Backing names are compared with their case: ETCD.vmdk is not taken for etcd.vmdk, so the
  // client tries to attach the disk and meets the failure queued below.
  const ObjectHandle vm = Machine(
      "upper", {ScsiController(1000, 0), Disk(2000, 1000, 0, "[ds1] disks/ETCD.vmdk", 1024)});
  fake_.FailNextTask("ReconfigVM_Task", "FileLocked",
                     "Unable to access file [ds1] disks/etcd.vmdk since it is locked");
  auto r = c->AttachDisk(kCtx, vm, "ds1", "disks/etcd.vmdk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to attach the disk: [ds1] disks/etcd.vmdk: Unable to access "
            "file [ds1] disks/etcd.vmdk since it is locked");
  // One task shows that the attach was really sent, and that it was not tried again after the
  // refusal.
  EXPECT_EQ(fake_.Count("ReconfigVM_Task"), 1);
  c->Logout();
}

TEST_F(ClientTest, Detach) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // Nothing to detach: a missing file, a file not attached.
  ASSERT_TRUE(c->DetachDisk(kCtx, Node1(), "ds1", "disks/none.vmdk"));
  ASSERT_TRUE(c->DetachDisk(kCtx, Node1(), "ds1", "nofolder/etcd.vmdk"));
  ASSERT_TRUE(c->DetachDisk(kCtx, Node1(), "ds1", "disks/etcd.vmdk"));
  // All three calls succeed, yet none may have changed the machine.
  EXPECT_EQ(fake_.Count("ReconfigVM_Task"), 0);

  ASSERT_TRUE(c->AttachDisk(kCtx, Node1(), "ds1", "disks/etcd.vmdk"));
  // Attached with the ending and detached without it: both forms must lead to the same device.
  ASSERT_TRUE(c->DetachDisk(kCtx, Node1(), "ds1", "disks/etcd"));
  EXPECT_EQ(DiskFiles(inv_.Node1), std::vector<std::string>{"[ds1] node-1/node-1.vmdk"});
  // One task for the attach and one for the detach.
  EXPECT_EQ(fake_.Count("ReconfigVM_Task"), 2);
  // The device went back as it was found.
  std::string body;
  // Each match overwrites the one before, so body ends up holding the last reconfigure, the
  // detach.
  for (const auto& call : fake_.Calls()) {
    if (call.Method == "ReconfigVM_Task") body = call.Body;
  }
  // The device is sent with the key and label it was read with. Nothing stands between operation
  // and device, so no fileOperation is sent; a destroy there would delete the disk file along with
  // the device.
  EXPECT_NE(
      body.find("<deviceChange><operation>remove</operation><device xsi:type=\"VirtualDisk\">"
                "<key>2100</key><deviceInfo xsi:type=\"Description\"><label>Hard disk</label>"),
      std::string::npos)
      << body;

  ASSERT_TRUE(c->AttachDisk(kCtx, Node1(), "ds1", "disks/etcd.vmdk"));
  // Queued after the attach, since it hits the next reconfigure task and that has to be the
  // detach.
  fake_.FailNextTask("ReconfigVM_Task", "TaskInProgress", "Another task is already in progress.");
  auto failed = c->DetachDisk(kCtx, Node1(), "ds1", "disks/etcd.vmdk");
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().text(),
      "failed to detach the disk: [ds1] disks/etcd.vmdk: Another task is already in progress.");
  c->Logout();
}

TEST_F(ClientTest, FailingLogoutIsOnlyLogged) {
  auto c = Connect();
  ASSERT_TRUE(c);
  c->Logout();
  // Capturing starts after the first logout, so the line found must come from the second, which
  // has no session left to end.
  testutil::LogCapture lines;
  c->Logout();
  EXPECT_NE(lines.Text().find("failed to do Logout ServerFaultCode: The session is not "
                              "authenticated.\n"),
            std::string::npos)
      << lines.Text();
}

}  // namespace
}  // namespace nuvra::vsphere
