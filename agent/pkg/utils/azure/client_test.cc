/*
 * Checks the tag and instance-id parsers directly, and the client against a fake Azure that plays
 * the metadata, login and Resource Manager services. The fixture points the process-wide options
 * at the fake before a test creates its client, and resets them afterwards. Its clock is
 * simulated, so polling takes no real time. A test typically sets up a machine, calls the client,
 * and then compares the result or error text with what the fake recorded: the calls it received,
 * their bodies and the disks now attached.
 */
#include "agent/pkg/utils/azure/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/fake-azure/fake_azure.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/status.h"

namespace nuvra::azure {
namespace {

using fake_azure::FakeAzure;
using nlohmann::json;

// Fixes the parser's edge cases: a later duplicate wins, a missing colon gives an empty value, and
// blanks are kept. An empty text gives one entry with an empty key, not an empty map.
TEST(ParseTags, Pieces) {
  using Tags = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Tags want;
  };
  const std::vector<Case> cases = {
      {"a:1;b:2", {{"a", "1"}, {"b", "2"}}},
      {"a:1;a:2", {{"a", "2"}}},
      {"flag;a:1", {{"flag", ""}, {"a", "1"}}},
      {"url:http://x", {{"url", "http"}}},  // only the text between the first two colons
      {"", {{"", ""}}},
      {" a : 1 ", {{" a ", " 1 "}}},  // nothing trimmed
      {"a:1;", {{"a", "1"}, {"", ""}}},
  };
  // The quoted input is printed on failure, which keeps the empty and the blank-padded cases
  // recognisable.
  for (const Case& c : cases) EXPECT_EQ(ParseTags(c.text), c.want) << Quote(c.text);
}

// The fallback "?" cannot be mistaken for a parsed id. It matters for "nodes_", where an empty id
// is the expected success and an empty fallback would hide an error.
TEST(ScaleSetInstanceID, TextAfterTheLastUnderscore) {
  EXPECT_EQ(getScaleSetVMInstanceID("nodes_3").value_or("?"), "3");
  EXPECT_EQ(getScaleSetVMInstanceID("k8s_nodes_12").value_or("?"), "12");
  EXPECT_EQ(getScaleSetVMInstanceID("nodes_").value_or("?"), "");
  auto plain = getScaleSetVMInstanceID("master-0");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "master-0 is not a VMSS instance");
}

// Gives every test a fresh fake, clock and sleep record. No machine exists until a test calls
// StandAlone or InScaleSet, because the two need different metadata answers.
class AzureClient : public ::testing::Test {
 protected:
  // Has to finish before NewOne is called, since NewClient copies the options at that moment.
  void SetUp() override {
    time_.Source = &clock_;
    // A sleep is noted and moves the fake clock forward by the same amount. Code that measures a
    // deadline thus sees time pass while the test itself does not wait.
    time_.Sleep = [this](Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d.chrono());
    };
    Options o;
    o.MetadataURL = fake_.MetadataURL();
    o.ActiveDirectoryURL = fake_.LoginURL();
    o.ResourceManagerURL = fake_.ResourceManagerURL();
    // PollInterval and PollBound keep their defaults, which is where the 60-second sleeps in the
    // scale-set test come from.
    o.Time = time_;
    SetOptions(o);
    // "logs" is the disk the machines below already hold; the second one is free and is what the
    // tests attach.
    fake_.AddDisk({"logs"});
    fake_.AddDisk({"c1-master0-dataDisk"});
  }
  // The stored Timing points to clock_ and its Sleep captures this, so leaving it in the
  // process-wide options would let a later user reach into a destroyed fixture.
  void TearDown() override { SetOptions({}); }

  // Uses the credentials and names the fake itself knows, so a request fails only where a test
  // arranges it.
  std::unique_ptr<Client> NewOne() {
    const fake_azure::Credentials c = fake_.GetCredentials();
    auto client = NewClient(fake_.ResourceGroup(), c.ClientID, c.ClientSecret, c.TenantID,
                            fake_.SubscriptionID());
    EXPECT_TRUE(client);
    return std::move(*client);
  }

  // A VM outside any scale set, with "logs" attached at lun 0. That disk is the one an attach must
  // not lose.
  void StandAlone() {
    fake_azure::VirtualMachine vm;
    vm.Name = "master-0";
    vm.MetadataTags = "NuvraExampleNodeGroup:masters;NuvraExampleNodeOrdinal:0";
    vm.DataDisks = {{0, "logs", "None"}};
    fake_.AddVirtualMachine(vm);
  }

  // The three names have to agree: the client cuts the instance id "2" from "masters_2" and takes
  // "masters" from the metadata to address the VM.
  void InScaleSet() {
    fake_azure::VirtualMachine vm;
    vm.Name = "masters_2";
    vm.ScaleSet = "masters";
    vm.InstanceID = "2";
    vm.DataDisks = {{0, "logs", "None"}};
    fake_.AddVirtualMachine(vm);
    // The tag "empty" has no value, which lets ScaleSetTagsWithoutValueAreLeftOut check that it is
    // dropped.
    fake_.AddScaleSet("masters", {{"NuvraExampleNodeGroup", "masters"}, {"empty", std::nullopt}});
  }

  // The body of the last PUT Resource Manager received.
  json LastPut() const {
    json body;
    for (const auto& c : fake_.Calls()) {
      // Later matches overwrite earlier ones, so the last PUT remains. With no PUT at all, body
      // stays a JSON null.
      if (c.Service == "arm" && c.Method == "PUT") body = json::parse(c.Body);
    }
    return body;
  }

  // The fake keeps a record of the calls it received, which the tests count and LastPut searches.
  FakeAzure fake_;
  testutil::FakeClock clock_;
  Timing time_;
  // The durations the code asked to sleep, in order; one entry for each pause.
  std::vector<Duration> sleeps_;
};

// Reads the values that come from metadata alone. For a stand-alone VM the scale-set name is a
// successful empty string, which the fallback "?" tells apart from an error.
TEST_F(AzureClient, MetadataGetters) {
  StandAlone();
  auto client = NewOne();
  EXPECT_EQ(client->GetVirtualMachineName().value_or("?"), "master-0");
  EXPECT_EQ(client->GetScaleSetName().value_or("?"), "");
  EXPECT_EQ(client->GetVirtualMachineScaleSetName().value_or("?"), "");
  // The service spells the key "privateIpAddress".
  EXPECT_EQ(client->GetVirtualMachineInternalIP().value_or("?"), "10.0.0.4");
  EXPECT_EQ(client->GetVirtualMachineTags().value_or(std::map<std::string, std::string>{}),
            (std::map<std::string, std::string>{{"NuvraExampleNodeGroup", "masters"},
                                                {"NuvraExampleNodeOrdinal", "0"}}));
  // Nothing but the metadata service was asked.
  EXPECT_EQ(fake_.Count("login", "", ""), 0);
  EXPECT_EQ(fake_.Count("arm", "", ""), 0);
}

// An empty scale-set name means a stand-alone VM, so a failing metadata service must not be
// flattened into one. The VM here is in a scale set, where that mistake would matter.
TEST_F(AzureClient, MetadataErrorAnswerIsAnErrorNotAStandAloneVM) {
  InScaleSet();
  auto client = NewOne();
  fake_.FailMetadata(100, 500);
  auto name = client->GetScaleSetName();
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(),
            "cannot get instance metadata: instance metadata service answered 500 Internal "
            "Server Error: Internal error");
  // The tags come through the same metadata read as the name, so they must carry the same prefix
  // and not turn into an empty map.
  auto tags = client->GetVirtualMachineTags();
  ASSERT_FALSE(tags);
  EXPECT_TRUE(tags.error().text().starts_with("cannot get instance metadata: "));
}

// The fixture's scale set has two tags, one of them without a value, so a single entry is
// expected. An unknown scale set must be an error that names it, not an empty map.
TEST_F(AzureClient, ScaleSetTagsWithoutValueAreLeftOut) {
  InScaleSet();
  auto tags = NewOne()->GetVirtualMachineScaleSetTags("masters");
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(*tags, (std::map<std::string, std::string>{{"NuvraExampleNodeGroup", "masters"}}));
  auto none = NewOne()->GetVirtualMachineScaleSetTags("other");
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().text().starts_with("cannot get VMSS 'other': Resource Manager answered 404"))
      << none.error().text();
}

// The capture is set to debug level and created before the call, because NewClient writes its line
// with Debugf.
TEST_F(AzureClient, NewClientChecksAndNeverLogsTheCredentials) {
  const fake_azure::Credentials c = fake_.GetCredentials();
  testutil::LogCapture capture(log::kDebug);
  auto client = NewClient("rg", c.ClientID, c.ClientSecret, c.TenantID, "sub");
  ASSERT_TRUE(client);
  EXPECT_NE(capture.Text().find("NewClient: resourceGroupName=rg, clientID=*****, "
                                "clientSecret=*****, tenantID=" +
                                c.TenantID + ", subscriptionID=sub"),
            std::string::npos)
      << capture.Text();
  // The masked line found above does not rule out a leak elsewhere, so the whole captured text is
  // searched for both values.
  EXPECT_EQ(capture.Text().find(c.ClientID), std::string::npos);
  EXPECT_EQ(capture.Text().find(c.ClientSecret), std::string::npos);

  // Each call leaves one parameter empty. The first fails in the OAuth config and the other two in
  // the token provider, which the differing prefixes show.
  EXPECT_EQ(NewClient("rg", "id", "secret", "", "sub").error().text(),
            "cannot create OAuth config: parameter 'tenantID' cannot be empty");
  EXPECT_EQ(NewClient("rg", "", "secret", "t", "sub").error().text(),
            "cannot create OAuth token provider: parameter 'clientID' cannot be empty");
  EXPECT_EQ(NewClient("rg", "id", "", "t", "sub").error().text(),
            "cannot create OAuth token provider: parameter 'secret' cannot be empty");
  // No request is made before one is needed.
  EXPECT_TRUE(fake_.Calls().empty());
}

// The update replaces the list, so the test looks at both ends: the disks the fake holds
// afterwards and the body it was sent.
TEST_F(AzureClient, AttachKeepsTheOtherDataDisksOfAStandAloneVM) {
  StandAlone();
  auto client = NewOne();
  auto disk = client->GetDisk("c1-master0-dataDisk");
  ASSERT_TRUE(disk) << disk.error().text();
  // The SKU read here has to reappear as storageAccountType in the new entry compared at the end.
  EXPECT_EQ(disk->SkuName, "Premium_LRS");
  auto entry = client->AttachDiskToVirtualMachine(*disk, 1);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->Lun, 1);

  const auto disks = fake_.DataDisks("master-0");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Disk, "logs");
  EXPECT_EQ(disks[1].Disk, "c1-master0-dataDisk");

  // The request names the location and the whole list, nothing else.
  const json body = LastPut();
  // Counting the members catches additions that checks of single keys would miss. The two are
  // location and properties.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["location"], "westeurope");
  EXPECT_EQ(body["properties"].size(), 1u);
  EXPECT_EQ(body["properties"]["storageProfile"].size(), 1u);
  const json& list = body["properties"]["storageProfile"]["dataDisks"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "logs");
  // The entry is compared as a whole, so an extra or missing key fails the test as well; the order
  // of the keys plays no part.
  EXPECT_EQ(list[1],
            (json{{"lun", 1},
                  {"name", "c1-master0-dataDisk"},
                  {"caching", "ReadWrite"},
                  {"createOption", "Attach"},
                  {"managedDisk", {{"storageAccountType", "Premium_LRS"}, {"id", disk->ID}}}}));
}

// A scale-set VM gets its full record back, so the parts that have nothing to do with disks must
// arrive unchanged.
TEST_F(AzureClient, ScaleSetAttachSendsTheWholeRecordThroughTheLongRunningPoller) {
  InScaleSet();
  // Makes the PUT a long-running operation. With the 2 given here, the test expects three reads of
  // the operation and three sleeps of 60 seconds.
  fake_.SetUpdates(fake_azure::Updates::kAsyncOperation, 2);
  auto client = NewOne();
  // Taken before the attach, as the reference for the parts of the record that must stay the same.
  const json before = fake_.Document("masters_2");
  auto disk = client->GetDisk("c1-master0-dataDisk");
  ASSERT_TRUE(disk);
  auto entry = client->AttachDiskToScaleSetVirtualMachine(*disk, 3);
  ASSERT_TRUE(entry) << entry.error().text();

  const json body = LastPut();
  EXPECT_EQ(body["properties"]["osProfile"], before["properties"]["osProfile"]);
  EXPECT_EQ(body["properties"]["networkProfile"], before["properties"]["networkProfile"]);
  EXPECT_EQ(body["sku"], before["sku"]);
  const json& list = body["properties"]["storageProfile"]["dataDisks"];
  ASSERT_EQ(list.size(), 2u);
  // Equality with an object holding the id alone proves that storageAccountType was left out,
  // although the disk read above has a SKU.
  EXPECT_EQ(list[1]["managedDisk"], (json{{"id", disk->ID}}));
  EXPECT_EQ(fake_.DataDisks("masters_2").size(), 2u);
  // Polled every minute until done.
  EXPECT_EQ(sleeps_, std::vector<Duration>(3, Duration{60 * Duration::kSecond}));
  EXPECT_EQ(fake_.Count("arm", "GET", "/operations/"), 3);
}

// Goes through the stages at which an attach can fail. The prefix of each error tells whether the
// PUT was refused, the operation ended badly, or the VM had no instance id.
TEST_F(AzureClient, AttachFailures) {
  StandAlone();
  auto client = NewOne();
  auto disk = client->GetDisk("c1-master0-dataDisk");
  ASSERT_TRUE(disk);

  // The PUT itself is refused, so the error comes from CreateOrUpdateVirtualMachine and no polling
  // starts.
  fake_.FailArm("PUT", "virtualMachines/master-0", 1, 409, "OperationNotAllowed",
                "Disk is attached to another VM.");
  auto refused = client->AttachDiskToVirtualMachine(*disk, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot update VM: resourceGroupName=nuvra-rg, vmName=master-0: Resource Manager "
            "answered 409 Conflict: Code=\"OperationNotAllowed\" Message=\"Disk is attached to "
            "another VM.\"");

  // Here the PUT is accepted and the operation then ends as "Failed". The attach must report that
  // and not take the accepted request for success.
  fake_.SetUpdates(fake_azure::Updates::kAsyncOperation, 0, "Failed");
  auto failed = client->AttachDiskToVirtualMachine(*disk, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with(
      "cannot get VM update future response: resourceGroupName=nuvra-rg, vmName=master-0: "
      "long-running operation ended in state \"Failed\""))
      << failed.error().text();

  auto missing = client->GetDisk("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(
      "cannot get disk: resourceGroup=nuvra-rg, diskName=nope: Resource Manager answered 404"));

  // A stand-alone VM has no scale-set instance id.
  auto notInSet = client->AttachDiskToScaleSetVirtualMachine(*disk, 1);
  ASSERT_FALSE(notInSet);
  // The VM name appears twice because the wrapping context and the wrapped cause both contain it.
  EXPECT_EQ(
      notInSet.error().text(),
      "cannot extract VMSS instanceId from vmName: master-0: master-0 is not a VMSS instance");
}

// Every answer the client reads, with fields of another type or another
// shape: an error that names the field, never an exception, and no record
// sent back.
TEST_F(AzureClient, WronglyTypedAnswersAreErrorsNamingTheField) {
  // A scale-set VM is needed because several cases read or attach through the scale-set path.
  InScaleSet();
  auto client = NewOne();
  // Built by hand, so the attach cases need no GetDisk call and depend on the replaced VM record
  // alone.
  const Disk disk{"c1-master0-dataDisk", "/subscriptions/s/disks/c1-master0-dataDisk", "Premium"};
  const std::string vmss = "virtualMachineScaleSets/masters/virtualmachines/2";
  // One wrong answer: body replaces what the fake would send for method and suffix, call runs the
  // client method that reads it, and want is the end of the expected error.
  struct Case {
    std::string name, method, suffix, body;
    std::function<Status(Client&)> call;
    std::string want;  // the text the error ends with
  };
  using testutil::StatusOf;
  // Covers wrong types at different depths, from the document itself down to a lun. The lun
  // 4294967296 is 2 to the power of 32, which a plain cast to 32 bits would turn into 0, a valid
  // lun; it must be an error instead.
  const std::vector<Case> cases = {
      {"compute metadata name", "GET", "/metadata/instance/compute", R"({"name":7})",
       [&](Client& c) { return StatusOf(c.GetVirtualMachineName()); },
       "json: cannot unmarshal number into field name of type string"},
      {"compute metadata not an object", "GET", "/metadata/instance/compute", R"(["x"])",
       [&](Client& c) { return StatusOf(c.GetVirtualMachineTags()); },
       "instance metadata is not a JSON object"},
      {"address of another type", "GET", "/metadata/instance/network/interface/0/ipv4/ipAddress/0",
       R"({"privateIpAddress":["10.0.0.4"]})",
       [&](Client& c) { return StatusOf(c.GetVirtualMachineInternalIP()); },
       "json: cannot unmarshal array into field privateIpAddress of type string"},
      {"scale set tags", "GET", "virtualMachineScaleSets/masters", R"({"tags":{"a":1}})",
       [&](Client& c) { return StatusOf(c.GetVirtualMachineScaleSetTags("masters")); },
       "json: cannot unmarshal number into field tags.a of type string"},
      {"disk sku", "GET", "disks/logs", R"({"name":"logs","sku":"Standard_LRS"})",
       [&](Client& c) { return StatusOf(c.GetDisk("logs")); },
       "json: cannot unmarshal string into field sku of type object"},
      {"properties of a text", "GET", vmss, R"({"properties":"yes"})",
       [&](Client& c) { return StatusOf(c.GetScaleSetVirtualMachine()); },
       "json: cannot unmarshal string into field properties of type object"},
      {"data disk lun of a text", "GET", vmss,
       R"({"properties":{"storageProfile":{"dataDisks":[{"lun":"0"}]}}})",
       [&](Client& c) { return StatusOf(c.GetScaleSetVirtualMachine()); },
       "json: cannot unmarshal string into field properties.storageProfile.dataDisks.lun of type "
       "int32"},
      {"data disk lun out of range", "GET", vmss,
       R"({"properties":{"storageProfile":{"dataDisks":[{"lun":4294967296}]}}})",
       [&](Client& c) { return StatusOf(c.GetScaleSetVirtualMachine()); },
       "json: cannot unmarshal number 4294967296 into field "
       "properties.storageProfile.dataDisks.lun of type int32"},
      {"attach to a record whose properties are a text", "GET", vmss, R"({"properties":"yes"})",
       [&](Client& c) { return StatusOf(c.AttachDiskToScaleSetVirtualMachine(disk, 1)); },
       "json: cannot unmarshal string into field properties of type object"},
      {"attach to a record that is no object", "GET", vmss, R"([1,2])",
       [&](Client& c) { return StatusOf(c.AttachDiskToScaleSetVirtualMachine(disk, 1)); },
       "json: cannot unmarshal array into a value of type VirtualMachine"},
      {"attach to a record whose storage profile is a list", "GET", vmss,
       R"({"properties":{"storageProfile":[]}})",
       [&](Client& c) { return StatusOf(c.AttachDiskToScaleSetVirtualMachine(disk, 1)); },
       "json: cannot unmarshal array into field properties.storageProfile of type object"},
      {"attach to a record whose data disks are an object", "GET", vmss,
       R"({"properties":{"storageProfile":{"dataDisks":{}}}})",
       [&](Client& c) { return StatusOf(c.AttachDiskToScaleSetVirtualMachine(disk, 1)); },
       "json: cannot unmarshal object into field properties.storageProfile.dataDisks of type "
       "list"},
  };
  for (const Case& c : cases) {
    fake_.SetAnswer(c.method, c.suffix, c.body);
    // The call record is cleared so that the PUT count below belongs to this case alone.
    fake_.ClearCalls();
    const Status got = c.call(*client);
    // The replacement is taken back before the checks. A bad metadata answer left in place would
    // make the later attach cases fail before they reach the VM record.
    fake_.SetAnswer(c.method, c.suffix, "");
    ASSERT_FALSE(got) << c.name;
    // The beginning of the text differs with the operation, so the comparison covers the end,
    // where the field and its type are named.
    EXPECT_TRUE(got.error().text().ends_with(c.want)) << c.name << ": " << got.error().text();
    // For the attach cases this is the essential check: a record that could not be read must not
    // lead to an update.
    EXPECT_EQ(fake_.Count("arm", "PUT", ""), 0) << c.name;
  }

  // The same record in the documented shape, keys in another letter case
  // included, is edited where it stands.
  fake_.SetAnswer("GET", vmss,
                  R"({"Properties":{"StorageProfile":{"DataDisks":[{"lun":0,"name":"logs"}]},)"
                  R"("osProfile":{"computerName":"m2"}},"location":"westeurope"})");
  auto attached = client->AttachDiskToScaleSetVirtualMachine(disk, 1);
  fake_.SetAnswer("GET", vmss, "");
  ASSERT_TRUE(attached) << attached.error().text();
  const json body = LastPut();
  // The list had one entry and now has two, under the capitalised keys the record came with.
  ASSERT_EQ(body["Properties"]["StorageProfile"]["DataDisks"].size(), 2u);
  EXPECT_EQ(body["Properties"]["osProfile"]["computerName"], "m2");
  // A lower-case "properties" here would mean that the edit had added a second member instead of
  // changing the existing one.
  EXPECT_FALSE(body.contains("properties"));
}

// Creating the client sends no request, so a wrong secret must still give a client. The error
// belongs to the first call that needs a token.
TEST_F(AzureClient, WrongSecretSurfacesAtTheFirstCall) {
  StandAlone();
  fake_azure::Credentials c = fake_.GetCredentials();
  auto client = NewClient(fake_.ResourceGroup(), c.ClientID, "not-the-secret", c.TenantID,
                          fake_.SubscriptionID());
  ASSERT_TRUE(client);
  // The metadata request before it needs no token and succeeds, which is why the error can name
  // the VM.
  auto vm = (*client)->GetVirtualMachine();
  ASSERT_FALSE(vm);
  EXPECT_TRUE(vm.error().text().starts_with(
      "cannot get VM information: resourceGroup=nuvra-rg, vmName=master-0: cannot get a "
      "service principal token: Azure AD answered 401 Unauthorized: invalid_client"))
      << vm.error().text();
  // The error text may end up in a log, so it must not repeat the secret that was tried.
  EXPECT_EQ(vm.error().text().find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::azure
