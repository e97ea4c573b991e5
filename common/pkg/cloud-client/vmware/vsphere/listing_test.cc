/*
 * Runs the client's listings of resource pools, datastores and templates against the loopback
 * fake, and calls the path, name and parameter helpers directly without a connection. The fixture
 * tests seed the fake, connect, list, and compare the records after ToValue and the JSON or YAML
 * writer. Since whole texts are compared, the key order and the choice between an omitted key, an
 * empty list and null are pinned along with the values.
 */
#include "common/pkg/cloud-client/vmware/vsphere/listing.h"

#include <gtest/gtest.h>

#include "common/pkg/cloud-client/vmware/vsphere/client.h"
#include "common/pkg/cloud-client/vmware/vsphere/test_util.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace nuvra::vsphere {
namespace {

const CallContext kCtx = CallContext::Background();

// A form that cannot be written makes value() throw, so it never passes for an empty text in a
// comparison.
std::string JSON(const Value& v) { return json::Write(v).value(); }

class Listing : public testing::VsphereTest {};

TEST_F(Listing, ResourcePoolsOfClustersAndStandaloneHosts) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // By the text after "/host/" and by the whole path; a short pool name is
  // not enough.
  auto pools = c->GetResourcePools(
      kCtx, {"Cluster1/Resources/pool-a", "/DC1/host/esx-2/Resources/pool-b", "pool-a"});
  ASSERT_TRUE(pools) << pools.error().text();
  // Three names were asked for and two matched. A name without a match is dropped silently as long
  // as another one matches.
  ASSERT_EQ(pools->size(), 2u);
  // A limit of -1 and a reservation of 0 are written because those fields are optionals that hold
  // a value. The plain zero totals and the empty datastore list are left out.
  EXPECT_EQ(JSON(ToValue((*pools)[0])),
            R"({"cluster":"Cluster1","cpuExpandableReservation":true,"cpuLimit":-1,)"
            R"("cpuReservation":2000,"memoryExpandableReservation":false,"memoryLimit":4096,)"
            R"("memoryReservation":0,"name":"Cluster1/Resources/pool-a",)"
            R"("path":"/DC1/host/Cluster1/Resources/pool-a"})");
  // The pool of a standalone host shows the opposite set of keys: no cluster and no reservations,
  // but the host's totals and datastores. The sizes are bytes: 107374182400 is 100 GiB and
  // 34359738368 is 32 GiB. The nested datastores have an empty path, so that key is missing there.
  EXPECT_EQ(JSON(ToValue((*pools)[1])),
            R"({"datastores":[{"capacity":107374182400,"clusterDatastore":false,)"
            R"("freeSpace":53687091200,"name":"ds1","type":"VMFS"},{"capacity":2000,)"
            R"("clusterDatastore":false,"freeSpace":1000,"name":"ds2","type":"NFS"}],)"
            R"("name":"esx-2/Resources/pool-b","numCpuCores":8,"numCpuThreads":16,)"
            R"("path":"/DC1/host/esx-2/Resources/pool-b","totalMemory":34359738368})");
  // Both writers start from the same Value, so the YAML has the same keys in the same order as the
  // JSON above.
  EXPECT_EQ(yaml::Write(ToValue((*pools)[0])),
            "cluster: Cluster1\ncpuExpandableReservation: true\ncpuLimit: -1\n"
            "cpuReservation: 2000\nmemoryExpandableReservation: false\nmemoryLimit: 4096\n"
            "memoryReservation: 0\nname: Cluster1/Resources/pool-a\n"
            "path: /DC1/host/Cluster1/Resources/pool-a\n");
  // The listing only reads, and the objects came whole.
  EXPECT_EQ(fake_.Count("ReconfigVM_Task"), 0);

  // When not one name matches, the call fails instead of returning an empty list.
  auto none = c->GetResourcePools(kCtx, {"nothing"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "unable to get resources []: object references is empty");
  c->Logout();
}

TEST(ListingHelpers, PoolPaths) {
  const std::string pool = "/DC1/host/Cluster1/Resources/pool-a";
  // The compute resource is what stands before "/Resources" in the pool's path, while the pool
  // name is what follows "/host/".
  EXPECT_EQ(getComputeResourcePath(pool).value(), "/DC1/host/Cluster1");
  EXPECT_EQ(extractResourcePoolName(pool), "Cluster1/Resources/pool-a");
  // Without a "/host/" element the name falls back to the last element of the path.
  EXPECT_EQ(extractResourcePoolName("/DC1/h/x/pool"), "pool");
  auto noHost = getComputeResourcePath("/DC1/pools/pool-a");
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().text(), "cannot get compute resource path from '/DC1/pools/pool-a'");
  // A path that is already the compute resource leaves nothing to cut off, and that is an error of
  // its own, distinct from the missing "/host/" above.
  auto same = getComputeResourcePath("/DC1/host/Cluster1");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(),
            "compute resource path should not be the same as the resource pool path");
}

TEST_F(Listing, DatastoresByReference) {
  // The names are added out of order and in both cases, so that the expected list below proves the
  // result is sorted, with "A" ahead of "a".
  fake_.AddDatastore(inv_.DatastoreFolder, "b");
  fake_.AddDatastore(inv_.DatastoreFolder, "A");
  fake_.AddDatastore(inv_.DatastoreFolder, "a");
  auto c = Connect();
  ASSERT_TRUE(c);
  auto all = c->finder(kCtx).List(kCtx, vsphereapi::InventoryKind::kDatastore, "*");
  ASSERT_TRUE(all);
  // A StoragePod reference leads the list to show that references of other kinds are skipped
  // without disturbing the datastores after them.
  std::vector<ManagedObjectReference> refs = {{"StoragePod", "group-p1"}};
  for (const auto& o : *all) refs.push_back(o.Ref);
  auto ds = c->GetDatastoresByRefs(kCtx, refs);
  ASSERT_TRUE(ds) << ds.error().text();
  std::vector<std::string> names;
  for (const auto& d : *ds) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "ds1", "ds2"}));

  // Connecting and listing have already been recorded by the fake. Clearing the record lets the
  // check below show that a request with nothing but pods sends no call at all.
  fake_.ClearCalls();
  auto pods = c->GetDatastoresByRefs(kCtx, {{"StoragePod", "group-p1"}});
  ASSERT_TRUE(pods);
  EXPECT_TRUE(pods->empty());
  EXPECT_TRUE(fake_.Calls().empty());
  // Unlike a pod, a datastore reference the server does not know fails the whole request. Only the
  // beginning of the text is compared, up to the start of the server's own message.
  auto gone = c->GetDatastoresByRefs(kCtx, {{"Datastore", "datastore-999"}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with(
      "cannot retrieve datastores '[Datastore:datastore-999]': ServerFaultCode: The object"))
      << gone.error().text();
  c->Logout();
}

TEST_F(Listing, Templates) {
  // This machine has a guest record without tools and no disks or parameters, which gives the
  // empty lists that are told apart from null below.
  fake_vsphere::VM empty;
  empty.Name = "vm-empty";
  empty.Uuid = "423f3333-0000-0000-0000-000000000000";
  empty.GuestInfo = fake_vsphere::Guest{"", "guestToolsNotInstalled"};
  fake_.AddVM(inv_.VmFolder, empty);
  auto c = Connect();
  ASSERT_TRUE(c);
  auto t = c->GetTemplates(
      kCtx, {"/DC1/vm/linux/tpl-ubuntu", "/DC1/vm/vmware/tpl", "/DC1/vm/vm-empty", "node-1"});
  ASSERT_TRUE(t) << t.error().text();
  // The short name "node-1" matches nothing, which leaves three. They do not come in the order
  // asked for: vm-empty was the third path and is the first result.
  ASSERT_EQ(t->size(), 3u);
  // Empty lists are written as [] here, whereas the machine without a configuration record in the
  // last check gives null for both.
  EXPECT_EQ(JSON(ToValue((*t)[0])),
            R"({"configParameters":[],"cpuCount":2,"disks":[],"initType":"",)"
            R"("memorySizeMB":4096,"name":"/vm-empty","path":"/DC1/vm/vm-empty"})");
  // The JSON writer escapes &, < and > inside strings. The second disk has a capacity but neither
  // label nor file, and it is still listed, with empty texts.
  EXPECT_EQ(
      JSON(ToValue((*t)[1])),
      R"({"configParameters":[{"key":"guestinfo.role","value":"master \u0026 \u003cworker\u003e"},)"
      R"({"key":"numa.nodeAffinity","value":"1"},{"key":"disk.EnableUUID","value":"true"}],)"
      R"("cpuCount":4,"disks":[{"capacityInBytes":10737418240,"fileName":"[ds1] tpl/tpl.vmdk",)"
      R"("name":"Hard disk 1"},{"capacityInBytes":1073741824,"fileName":"","name":""}],)"
      R"("initType":"vm-tools","memorySizeMB":8192,"name":"/linux/tpl-ubuntu",)"
      R"("path":"/DC1/vm/linux/tpl-ubuntu"})");
  // A folder whose name begins with "vm" keeps its name.
  EXPECT_EQ(JSON(ToValue((*t)[2])),
            R"({"configParameters":null,"cpuCount":2,"disks":null,"initType":"",)"
            R"("memorySizeMB":4096,"name":"/vmware/tpl","path":"/DC1/vm/vmware/tpl"})");

  // A template's short name is not enough either, and as the sole request it turns into an error.
  auto none = c->GetTemplates(kCtx, {"tpl-ubuntu"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "object references is empty");
  c->Logout();
}

TEST(ListingHelpers, TemplateNamesAndTools) {
  const std::tuple<const char*, const char*> names[] = {
      // The name keeps the "/" that follows the machine folder.
      {"/DC1/vm/tpl", "/tpl"},
      {"/DC1/vm/linux/tpl", "/linux/tpl"},
      {"/DC1/vm/vmware/tpl", "/vmware/tpl"},
      {"/DC1/vm/vm/tpl", "/vm/tpl"},
      {"/DC2/vm/other", "other"},  // not below this datacenter
  };
  for (const auto& [path, want] : names) EXPECT_EQ(getTemplateName(path, "/DC1"), want) << path;
  // The datacenter may itself lie in a folder; its whole path is what gets cut off, together with
  // "/vm".
  EXPECT_EQ(getTemplateName("/F/DC1/vm/x/y", "/F/DC1"), "/x/y");

  struct Tools {
    std::optional<std::pair<std::string, std::string>> guest;  // install type, status
    std::string want;
  };
  // The result is empty in two cases: no guest record, or an empty install type together with the
  // status guestToolsNotInstalled. Either an install type or any other status, even an empty one,
  // gives "vm-tools".
  const Tools tools[] = {
      {std::nullopt, ""},
      {std::pair<std::string, std::string>{"", "guestToolsNotInstalled"}, ""},
      {std::pair<std::string, std::string>{"guestToolsMSI", "guestToolsNotInstalled"}, "vm-tools"},
      {std::pair<std::string, std::string>{"", "guestToolsCurrent"}, "vm-tools"},
      {std::pair<std::string, std::string>{"", ""}, "vm-tools"},
  };
  for (const Tools& k : tools) {
    vsphereapi::ObjectContent machine;
    // A case without guest data leaves the property out entirely rather than adding an empty node.
    if (k.guest) {
      vsphereapi::Node g;
      g.Children = {vsphereapi::Node{"toolsVersionStatus", "", k.guest->second, {}, {}},
                    vsphereapi::Node{"toolsInstallType", "", k.guest->first, {}, {}}};
      machine.PropSet.push_back({"guest", g});
    }
    EXPECT_EQ(toTemplate(machine, "/DC1/vm/t", "/DC1")->InitType, k.want);
  }
}

TEST(ListingHelpers, ConfigParameterText) {
  // Builds one extraConfig entry as the server's reply would hold it; the type given here decides
  // how the text is normalized.
  auto option = [](std::string key, std::string type, std::string text) {
    vsphereapi::Node value{"value", std::move(type), std::move(text), {}, {}};
    return vsphereapi::Node{"extraConfig",
                            "OptionValue",
                            "",
                            {},
                            {vsphereapi::Node{"key", "", std::move(key), {}, {}}, value}};
  };
  // A string keeps its blanks and leading zeros, while typed values are rewritten in their usual
  // form: the int "007" becomes "7" and the boolean "1" becomes "true".
  const vsphereapi::Node opts[] = {option("a", "xsd:string", " 007 "),
                                   option("b", "xsd:int", "007"), option("c", "xsd:boolean", "1"),
                                   option("d", "xsd:long", "-5")};
  auto params = toConfigParams({&opts[0], &opts[1], &opts[2], &opts[3]});
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].Value, " 007 ");
  EXPECT_EQ(params[1].Value, "7");
  EXPECT_EQ(params[2].Value, "true");
  EXPECT_EQ(params[3].Value, "-5");
  // The lookup compares exactly, case included.
  EXPECT_TRUE(contains({"a", "b"}, "b"));
  EXPECT_FALSE(contains({"a", "b"}, "B"));
}

}  // namespace
}  // namespace nuvra::vsphere
