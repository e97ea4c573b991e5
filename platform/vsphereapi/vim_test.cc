/*
 * Runs the vSphere client, its inventory finder and its device and XML readers against a fake
 * server that holds a fixed inventory. The Vim fixture logs in once per test and then clears the
 * recorded calls, so a test can check both the records it gets back and the request bodies it
 * sent. The Tasks fixture adds a fake clock to this, which lets task waits run through their
 * pauses without real sleeping. The last two tests need no server and feed XML text straight to
 * the parsers.
 */
#include "platform/vsphereapi/vim.h"

#include <gtest/gtest.h>

#include "platform/vsphereapi/device.h"
#include "platform/vsphereapi/finder.h"
#include "testing/fake-vsphere/inventory.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::vsphereapi {
namespace {

SoapOptions At(std::string url, bool insecure = false) {
  SoapOptions o;
  o.URL = std::move(url);
  o.Insecure = insecure;
  return o;
}

using fake_vsphere::FakeVSphere;

// A logged-in connection to the fake holding the shared inventory.
class Vim : public ::testing::Test {
 protected:
  // The order matters: the inventory exists before the first request, and the service content
  // supplies the session manager that Login needs. A failed ASSERT here keeps the test body from
  // running on a half-made connection.
  void SetUp() override {
    inv_ = fake_vsphere::BuildInventory(fake_);
    auto sc = RetrieveServiceContent(soap_, ctx_);
    ASSERT_TRUE(sc) << sc.error().text();
    content_ = *sc;
    // The password holds an ampersand and angle brackets, which must be escaped to travel as XML
    // text.
    ASSERT_TRUE(Login(soap_, ctx_, content_.SessionManager, "administrator@vsphere.local",
                      "s3cret&<pass>", "en_US"));
    // Drops the set-up requests, so that Calls().front() in a test is the first request of that
    // test.
    fake_.ClearCalls();
  }

  // Folds a failure into a one-element list starting with "error: ", so that one table column can
  // state either the expected paths or the expected error. The order of the paths is kept and is
  // therefore part of each comparison.
  std::vector<std::string> Paths(const Result<std::vector<InventoryObject>>& found) {
    std::vector<std::string> out;
    if (found) {
      for (const auto& o : *found) out.push_back(o.Path);
    } else {
      out.push_back("error: " + found.error().text());
    }
    return out;
  }

  // A finder bound to /DC1, against which relative names such as "linux/tpl-ubuntu" resolve. It
  // borrows soap_ from the fixture for its requests.
  Finder InDC1() {
    return Finder(soap_, content_, InventoryObject{{"Datacenter", inv_.Datacenter}, "/DC1"});
  }

  // Declared before soap_, whose initializer calls fake_.URL(). Members are destroyed in reverse
  // order, so the client also goes before the server it talks to.
  FakeVSphere fake_;
  fake_vsphere::Inventory inv_;
  SoapClient soap_{At(fake_.URL() + "/sdk")};
  CallContext ctx_;
  ServiceContent content_;
};

TEST_F(Vim, FinderResolvesNamesPathsAndPatterns) {
  Finder dcs(soap_, content_);
  using K = InventoryKind;
  struct Case {
    K kind;
    std::string text;
    std::vector<std::string> want;
  };
  // A text may be a bare name, a relative path, an absolute path or a pattern. A bare name also
  // matches below folders, but the kind must fit: "Region" and "linux" exist as folders and still
  // give "not found" for a datacenter and a vm.
  const std::vector<Case> cases = {
      {K::kDatacenter, "DC1", {"/DC1"}},
      {K::kDatacenter, "DC2", {"/Region/DC2"}},  // a bare name is searched in folders
      {K::kDatacenter, "/Region/DC2", {"/Region/DC2"}},
      {K::kDatacenter, "DC*", {"/DC1", "/Region/DC2"}},
      {K::kDatacenter, "Region", {"error: datacenter 'Region' not found"}},
      {K::kDatacenter, "", {"error: datacenter '' not found"}},
      {K::kVirtualMachine, "node-1", {"/DC1/vm/node-1"}},
      {K::kVirtualMachine, "tpl-ubuntu", {"/DC1/vm/linux/tpl-ubuntu"}},
      {K::kVirtualMachine, "linux/tpl-ubuntu", {"/DC1/vm/linux/tpl-ubuntu"}},
      {K::kVirtualMachine, "/DC1/vm/linux/tpl-ubuntu", {"/DC1/vm/linux/tpl-ubuntu"}},
      {K::kVirtualMachine, "tpl*", {"/DC1/vm/linux/tpl-ubuntu", "/DC1/vm/vmware/tpl"}},
      {K::kVirtualMachine,
       "*",
       {"/DC1/vm/node-1", "/DC1/vm/linux/tpl-ubuntu", "/DC1/vm/vmware/tpl"}},
      {K::kVirtualMachine, "node-2", {"error: vm 'node-2' not found"}},  // another datacenter's
      {K::kVirtualMachine, "linux", {"error: vm 'linux' not found"}},    // a folder
      {K::kDatastore, "ds1", {"/DC1/datastore/ds1"}},
      {K::kDatastore, "ds?", {"/DC1/datastore/ds1", "/DC1/datastore/ds2"}},
      {K::kResourcePool,
       "*",
       {"/DC1/host/Cluster1/Resources", "/DC1/host/esx-2/Resources",
        "/DC1/host/Cluster1/Resources/pool-a", "/DC1/host/esx-2/Resources/pool-b"}},
      {K::kResourcePool, "Cluster1/Resources/pool-a", {"/DC1/host/Cluster1/Resources/pool-a"}},
  };
  for (const Case& c : cases) {
    // Datacenters are looked up from the root by a finder without a datacenter; the other kinds
    // get a fresh finder bound to /DC1.
    Finder f = c.kind == K::kDatacenter ? dcs : InDC1();
    EXPECT_EQ(Paths(f.List(ctx_, c.kind, c.text)), c.want) << c.text;
  }
  // Find wants exactly one match. The table above shows "tpl*" matching two machines, so it fails
  // here instead of picking the first.
  auto two = InDC1().Find(ctx_, K::kVirtualMachine, "tpl*");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "path 'tpl*' resolves to multiple vms");
  auto none = InDC1().Find(ctx_, K::kVirtualMachine, "nothing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotExist));

  // Lookups ask only for names.
  for (const auto& c : fake_.Calls()) {
    // The loop looks at the property requests of all lookups above, since nothing has cleared the
    // calls after SetUp.
    if (c.Method != "RetrieveProperties") continue;
    EXPECT_NE(c.Body.find("<pathSet>name</pathSet>"), std::string::npos);
    EXPECT_EQ(c.Body.find("<all>true</all>"), std::string::npos);
  }
}

TEST_F(Vim, InventoryPathsWalkUpTheParents) {
  struct Case {
    ManagedObjectReference obj;
    std::string want;
  };
  // Each path is built from the object's parents up to the root folder. The root itself gives "/",
  // and its own name does not appear in the longer paths.
  const Case cases[] = {
      {{"VirtualMachine", inv_.Template}, "/DC1/vm/linux/tpl-ubuntu"},
      {{"ResourcePool", inv_.PoolA}, "/DC1/host/Cluster1/Resources/pool-a"},
      {{"Datacenter", inv_.OtherDatacenter}, "/Region/DC2"},
      {{"Folder", "group-d1"}, "/"},
  };
  for (const Case& c : cases) {
    auto p = InventoryPath(soap_, ctx_, content_, c.obj);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, c.want);
  }
  // An identifier that the inventory does not hold comes back as an error, not as an empty path.
  auto gone = InventoryPath(soap_, ctx_, content_, {"VirtualMachine", "vm-999"});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("has already been deleted"), std::string::npos);
}

TEST_F(Vim, SearchIndex) {
  const std::optional<ManagedObjectReference> dc1 =
      ManagedObjectReference{"Datacenter", inv_.Datacenter};
  // The last argument is left unset, and the body check below shows that no element is then sent
  // for it: vmSearch is directly followed by the closing tag.
  auto vm = FindByUuid(soap_, ctx_, content_.SearchIndex, dc1,
                       "423F5A6B-1C2D-3E4F-5A6B-7C8D9E0F1A2B", true, std::nullopt);
  ASSERT_TRUE(vm && *vm);
  EXPECT_EQ(**vm, (ManagedObjectReference{"VirtualMachine", inv_.Node1}));
  // Another datacenter's machine is not found in this one.
  auto other = FindByUuid(soap_, ctx_, content_.SearchIndex, dc1, fake_vsphere::kNode2Uuid, true,
                          std::nullopt);
  // Two layers are checked here: the call itself succeeded, and the optional inside it is empty.
  // No match is thus an ordinary answer, not an error.
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // The first recorded call is the lookup of the first UUID, whose text goes out with its
  // upper-case letters unchanged.
  const std::string body = fake_.Calls().front().Body;
  EXPECT_NE(body.find("<uuid>423F5A6B-1C2D-3E4F-5A6B-7C8D9E0F1A2B</uuid><vmSearch>true</vmSearch>"
                      "</FindByUuid>"),
            std::string::npos)
      << body;

  auto cluster = FindByInventoryPath(soap_, ctx_, content_.SearchIndex, "/DC1/host/Cluster1");
  ASSERT_TRUE(cluster && *cluster);
  EXPECT_EQ((*cluster)->Type, "ClusterComputeResource");
  auto nothing = FindByInventoryPath(soap_, ctx_, content_.SearchIndex, "/DC1/host/none");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(Vim, RetrievePropertiesInTheServersOrder) {
  // The two datastores stand apart, with a machine between them. The answer keeps that order,
  // while the request body names each type once, in the order of first appearance.
  auto r = RetrieveObjects(
      soap_, ctx_, content_.PropertyCollector,
      {{"Datastore", inv_.Ds2}, {"VirtualMachine", inv_.Node1}, {"Datastore", inv_.Ds1}}, {"name"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Get("name")->Text, "ds2");
  EXPECT_EQ((*r)[1].Get("name")->Text, "node-1");
  EXPECT_EQ((*r)[2].Get("name")->Text, "ds1");
  // One PropertySpec per type.
  const std::string body = fake_.Calls().back().Body;
  EXPECT_NE(body.find("<propSet><type>Datastore</type><pathSet>name</pathSet></propSet>"
                      "<propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>"
                      "<objectSet>"),
            std::string::npos)
      << body;

  auto none = RetrieveObjects(soap_, ctx_, content_.PropertyCollector, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "object references is empty");
}

TEST_F(Vim, DevicesOfAMachine) {
  auto r = RetrieveObjects(soap_, ctx_, content_.PropertyCollector,
                           {{"VirtualMachine", inv_.Node1}}, {"config.hardware.device"});
  ASSERT_TRUE(r && r->size() == 1);
  const Node* list = r->front().Get("config.hardware.device");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->TypeName(), "ArrayOfVirtualDevice");
  // The property's value is a whole array node, which ParseDevices turns into one record per
  // device.
  const auto parsed = ParseDevices(*list);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& devices = *parsed;
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[1].Type, "ParaVirtualSCSIController");
  EXPECT_TRUE(IsSCSIController(devices[1].Type));
  EXPECT_FALSE(IsSCSIController(devices[0].Type));
  EXPECT_EQ(devices[1].Devices, std::vector<int32_t>{2000});
  EXPECT_EQ(devices[1].ScsiCtlrUnitNumber, 7);
  EXPECT_EQ(devices[2].Type, "VirtualDisk");
  EXPECT_EQ(devices[2].BackingType, "VirtualDiskFlatVer2BackingInfo");
  EXPECT_EQ(devices[2].BackingFileName, "[ds1] node-1/node-1.vmdk");
  // The disk points at its controller by key, and the unit number is its place on that controller.
  EXPECT_EQ(devices[2].ControllerKey, 1000);
  EXPECT_EQ(devices[2].UnitNumber, 0);
  EXPECT_EQ(devices[2].Label, "Hard disk 1");
  // 16 GiB, or 16 * 1024^3 bytes, which does not fit into 32 bits.
  EXPECT_EQ(devices[2].CapacityInBytes, 17179869184);
}

class Tasks : public Vim {
 protected:
  // Sleeping records the pause and moves the fake clock on by the same amount. Without that step a
  // task that never ends would never reach the bound. The returned value points into the fixture
  // and must not outlive it.
  TaskWait Wait() {
    TaskWait w;
    w.Time.Source = &clock_;
    w.Time.Sleep = [this](Duration d) {
      pauses_.push_back(d);
      clock_.Advance(d.chrono());
    };
    return w;
  }
  // Attaches a disk file that must already exist, as no file operation is given. A refused request
  // and a failed task both come back through the same Result, so callers need only one check.
  Result<TaskInfo> AddDisk(const std::string& file, int32_t unit) {
    DeviceConfigSpec add{
        "add", "",
        NewDiskDevice(1000, unit, file, {"Datastore", inv_.Ds1}, "independent_persistent", true)};
    auto task = ReconfigVMTask(soap_, ctx_, {"VirtualMachine", inv_.Node1}, {add});
    if (!task) return std::unexpected(task.error());
    return WaitForTask(soap_, ctx_, content_.PropertyCollector, *task, Wait());
  }

  testutil::FakeClock clock_;
  std::vector<Duration> pauses_;
};

TEST_F(Tasks, ReconfigurationWaitedFor) {
  // Three reads find the task still running, which makes three pauses, each twice the one before:
  // 200, 400 and 800 ms. The fourth read sees the end.
  fake_.SetTaskRunningReads(3);
  auto done = AddDisk("[ds1] disks/etcd.vmdk", 1);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->State, "success");
  EXPECT_EQ(pauses_, (std::vector<Duration>{Duration{200 * Duration::kMillisecond},
                                            Duration{400 * Duration::kMillisecond},
                                            Duration{800 * Duration::kMillisecond}}));
  const auto devices = fake_.Devices(inv_.Node1);
  // The machine started with four devices, so the new disk is the fifth, at index 4.
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices[4].Child("backing")->ChildText("fileName"), "[ds1] disks/etcd.vmdk");
  EXPECT_EQ(devices[4].ChildText("unitNumber"), "1");
  // The device went out in the schema's order, nothing but what is needed.
  std::string body;
  for (const auto& c : fake_.Calls()) {
    if (c.Method == "ReconfigVM_Task") body = c.Body;
  }
  // The empty FileOperation leaves no element between operation and device. The new device carries
  // the placeholder key -1.
  EXPECT_NE(body.find("<spec><deviceChange><operation>add</operation>"
                      "<device xsi:type=\"VirtualDisk\"><key>-1</key>"
                      "<backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\">"
                      "<fileName>[ds1] disks/etcd.vmdk</fileName>"
                      "<datastore type=\"Datastore\">" +
                      inv_.Ds1 +
                      "</datastore>"
                      "<diskMode>independent_persistent</diskMode>"
                      "<thinProvisioned>true</thinProvisioned></backing>"
                      "<controllerKey>1000</controllerKey><unitNumber>1</unitNumber>"
                      "<capacityInKB>0</capacityInKB></device></deviceChange></spec>"),
            std::string::npos)
      << body;
}

TEST_F(Tasks, FailedTaskGivesItsFault) {
  // The fault of the finished task arrives as the error, with the server's message as its text and
  // a kind that callers can test.
  auto missing = AddDisk("[ds1] disks/none.vmdk", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "File [ds1] disks/none.vmdk was not found");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  auto unit7 = AddDisk("[ds1] disks/etcd.vmdk", 7);  // the controller's own unit
  ASSERT_FALSE(unit7);
  EXPECT_EQ(unit7.error().text(), "Invalid configuration for device '0'.");
}

TEST_F(Tasks, WaitsAreBounded) {
  EXPECT_EQ(TaskWait{}.Bound, Duration{30 * Duration::kMinute});
  // A count of -1 keeps the task running for good, so only the bound or the deadline can end the
  // wait.
  fake_.SetTaskRunningReads(-1);
  DeviceConfigSpec add{"add", "",
                       NewDiskDevice(1000, 1, "[ds1] disks/etcd.vmdk", {"Datastore", inv_.Ds1},
                                     "independent_persistent", true)};
  auto task = ReconfigVMTask(soap_, ctx_, {"VirtualMachine", inv_.Node1}, {add});
  ASSERT_TRUE(task);
  TaskWait w = Wait();
  w.Bound = Duration{20 * Duration::kSecond};
  auto r = WaitForTask(soap_, ctx_, content_.PropertyCollector, *task, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(r.error().text(), "task Task:" + task->Value + " did not end within 20s");
  Duration total{0};
  for (const Duration& d : pauses_) total.ns += d.ns;
  // The pauses are 0.2, 0.4, 0.8 and 1.6 s, together 3 s, and then 2 s each. Eight of those make
  // 19 s, and a ninth would pass the 20 s bound. The total therefore lies above 18 s, and the last
  // pause is a full 2 s, not one cut short.
  EXPECT_LE(total.ns, 20 * Duration::kSecond);
  EXPECT_GT(total.ns, 18 * Duration::kSecond);
  EXPECT_EQ(pauses_.back(), Duration{2 * Duration::kSecond});

  // The call's deadline ends the wait before the bound.
  pauses_.clear();
  // Wait() carries the default bound of 30 minutes, far beyond this one-second deadline. The error
  // text is that of the deadline, not the "did not end within" text of the bound.
  auto early = WaitForTask(soap_, CallContext::WithTimeout(Duration{1 * Duration::kSecond}),
                           content_.PropertyCollector, *task, Wait());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "context deadline exceeded");
}

TEST(Node, ParseXmlRefusesDocumentTypes) {
  // Both attributes have the local name "type". The prefixed one becomes the node's Type, and the
  // plain one stays readable through Attribute.
  auto ok = ParseXml(R"(<a xmlns:x="urn:x" x:type="T" type="R"><b>1</b><b>2</b>text</a>)");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Type, "T");
  EXPECT_EQ(ok->Attribute("type"), "R");
  EXPECT_EQ(ok->All("b").size(), 2u);
  EXPECT_EQ(ok->Text, "text");
  EXPECT_FALSE(ParseXml(R"(<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>)"));
  // Builds 300 nested elements, well-formed but past the depth that ParseXml accepts.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  auto tooDeep = ParseXml(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), "the XML document is nested too deeply");
}

// Device fields whose text is no number of their type: an error naming the
// field, never a key cut down to 32 bits.
TEST(ParseDevicesTest, WronglyTypedFieldsAreErrorsNamingThem) {
  struct Case {
    std::string name, device, want;
  };
  // 4294967296 is 2^32, whose low 32 bits are all zero, so a cut-down key would read as 0. The
  // capacity is read as int64, hence the other type name in its message.
  const std::vector<Case> cases = {
      {"key in words", "<key>one</key>",
       R"(xml: cannot unmarshal "one" into field key of type int32)"},
      {"key past int32", "<key>4294967296</key>",
       R"(xml: cannot unmarshal "4294967296" into field key of type int32)"},
      {"unit as truth value", "<unitNumber>true</unitNumber>",
       R"(xml: cannot unmarshal "true" into field unitNumber of type int32)"},
      {"capacity with a fraction", "<capacityInBytes>1.5</capacityInBytes>",
       R"(xml: cannot unmarshal "1.5" into field capacityInBytes of type int64)"},
      {"controller's device in words", "<device>disk</device>",
       R"(xml: cannot unmarshal "disk" into field device of type int32)"},
  };
  for (const Case& c : cases) {
    // The prefix xsi has to be declared on the outer element for the type attribute inside to be
    // well-formed.
    auto list = ParseXml(R"(<returnval xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
                         R"(<VirtualDevice xsi:type="VirtualDisk">)" +
                         c.device + "</VirtualDevice></returnval>");
    ASSERT_TRUE(list) << c.name;
    auto devices = ParseDevices(*list);
    ASSERT_FALSE(devices) << c.name;
    EXPECT_EQ(devices.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::vsphereapi
