/*
 * Runs the Kubernetes reporting against a fake API server and checks the requests it sends and the
 * objects they leave behind. The fixture shares one PKI across the suite but gives each test its
 * own server and a var lib directory holding that server's kubeconfig. A test stores objects,
 * calls Report for one cycle, then compares the recorded calls in order. The record ages are
 * measured on a fake clock that stands at T0, while request deadlines run on the real clock. Tests
 * without the fixture check the pure functions.
 */
#include "agent/cmd/kubernetes_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "testing/fake-apiserver/fake_apiserver.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cmd {
namespace {

using fake_apiserver::FakeAPIServer;
using fake_apiserver::PKI;
using nlohmann::json;
using namespace std::chrono;

constexpr char kAgentKey[] = "nuvra.example/agent-status";

// 2026-12-17T03:04:05.5Z
communication::Time T0() {
  // The half second makes the rounding visible: the patch is expected to say 03:04:05Z.
  return sys_days(year(2026) / 12 / 17) + hours(3) + minutes(4) + seconds(5) + milliseconds(500);
}

// The identity matches what the fixture puts in config_. With its single condition, a report
// against NodeObject leaves NuvraAgentKubernetesReady to be removed.
communication::NuvraNodeStatus Status() {
  communication::NuvraNodeStatus s;
  s.ClusterName = "c1";
  s.Location = "dc-1";
  s.NodeGroup = "workers";
  s.NodeIdentifier = "id-1";
  s.NodeName = "node-1";
  s.BinarySha256 = "bb";
  s.ConfigSha256 = "cc";
  s.Version.Version = "1.2.3";
  s.Version.Platform = "linux/amd64";
  s.StartTime = T0() - minutes(10);
  s.LastHeartbeatTime = T0();
  // Heartbeat comes first, then the transition an hour earlier, which is expected as 02:04:05Z in
  // the patch.
  s.Conditions.push_back({"NuvraAgentKubeletReady", "True", T0(), T0() - hours(1),
                          "KubeletIsRunning", "kubelet is running"});
  return s;
}

json NodeCondition(const std::string& type, const std::string& status) {
  return {{"type", type},
          {"status", status},
          {"lastHeartbeatTime", "2026-01-01T00:00:00Z"},
          {"lastTransitionTime", "2026-01-01T00:00:00Z"}};
}

// Holds one foreign condition, two under the prefix "NuvraAgent", and a seeder's that shares just
// the start "Nuvra". Tests rely on this order: index 1 is NuvraAgentKubeletReady with the status
// "False". Labels passed in are kept beside the host name.
json NodeObject(json labels = json::object()) {
  labels["kubernetes.io/hostname"] = "node-1";
  return {{"metadata", {{"name", "node-1"}, {"labels", labels}}},
          {"status",
           {{"conditions",
             {NodeCondition("Ready", "True"), NodeCondition("NuvraAgentKubeletReady", "False"),
              NodeCondition("NuvraAgentKubernetesReady", "True"),
              NodeCondition("NuvraSeederAgentReady", "True")}}}}};
}

class KubernetesReportTest : public ::testing::Test {
 protected:
  // The PKI is made once for the suite and reused by the server of each test.
  static void SetUpTestSuite() {
    pki_dir_ = new testutil::TempDir("kube-report-test");
    auto pki = fake_apiserver::MakePKI(pki_dir_->path());
    ASSERT_TRUE(pki) << pki.error().text();
    pki_ = new PKI(*pki);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the suite's setup stopped
    // before pki_ was set.
    delete pki_dir_;
    delete pki_;
  }

  void SetUp() override {
    server_ = std::make_unique<FakeAPIServer>(*pki_);
    ASSERT_TRUE(server_->Running());
    var_lib_dir_ = std::make_unique<testutil::TempDir>("kube-report-test");
    var_lib_ = var_lib_dir_->path();
    std::filesystem::create_directories(var_lib_ + "/kubelet");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a report reads it.
    std::ofstream(var_lib_ + "/kubelet/kubeconfig") << server_->Kubeconfig();
    config_.VarLibDir = var_lib_;
    config_.Location = "dc-1";
    config_.NodeGroup = "workers";
    config_.NodeOrdinal = 0;
    config_.NodeIdentifier = "id-1";
    // Not owned by config_. It decides the age of other components' records; the request deadline
    // does not use it.
    config_.clock = &clock_;
  }
  void TearDown() override {
    // The server goes first, and then the directory with the kubeconfig that points to it.
    server_.reset();
    var_lib_dir_.reset();
  }

  // Stores the definition that the reporting would otherwise create, so tests that call this see
  // no POST to the definitions.
  void PutCRD() {
    auto body = nuvraNodeCRDBody();
    ASSERT_TRUE(body);
    server_->PutCRD(json::parse(*body));
  }
  void Report(std::string_view nodeName = "node-1",
              const communication::NuvraNodeStatus& status = Status()) {
    reportConditionsToKubernetesAPI(&config_, "NuvraAgent", "agent", kAgentKey, nodeName, status);
  }
  // "METHOD path" of every recorded request.
  std::vector<std::string> Calls() {
    // Keeps the order of the requests, so comparing the whole vector also catches an extra,
    // missing or reordered call.
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(r.Method + " " + r.Path);
    return out;
  }

  static testutil::TempDir* pki_dir_;
  static PKI* pki_;
  std::unique_ptr<FakeAPIServer> server_;
  // Stands at T0.
  testutil::FakeClock clock_{T0()};
  std::unique_ptr<testutil::TempDir> var_lib_dir_;
  std::string var_lib_;
  KubernetesReportConfig config_;
};
// Static members start as null and are set in SetUpTestSuite.
testutil::TempDir* KubernetesReportTest::pki_dir_;
PKI* KubernetesReportTest::pki_;

// Creation goes to the collection paths, kCRDs and kObjects; reads, patches and deletions go to
// the path of a single object. A NuvraNode is named after the node identifier "id-1", not after
// the node name.
const std::string kNode = "/api/v1/nodes/node-1";
const std::string kCRD =
    "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/nuvranodes.core.nuvra.example";
const std::string kCRDs = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
const std::string kObjects = "/apis/core.nuvra.example/v1/nuvranodes";
const std::string kObject = kObjects + "/id-1";

TEST(LabelValueTest, Rule) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Lengths 63 and 64 stand on either side of the limit. The next cases put a hyphen at one end,
  // where it is refused although "dc-1.b_c" may have it inside. The last is a two-byte letter
  // outside ASCII.
  std::vector<Case> cases = {{"", ""},
                             {"a", "a"},
                             {"dc-1.b_c", "dc-1.b_c"},
                             {std::string(63, 'x'), std::string(63, 'x')},
                             {std::string(64, 'x'), ""},
                             {"-a", ""},
                             {"a-", ""},
                             {"a b", ""},
                             {"a/b", ""},
                             {"\xc3\xa4", ""}};
  for (const auto& c : cases) EXPECT_EQ(validKubernetesLabelValue(c.in), c.out) << c.in;
  EXPECT_EQ(nodeOrdinalText(7), "7");
  // Zero is a real ordinal, so the change to an empty text lies between 0 and -1.
  EXPECT_EQ(nodeOrdinalText(0), "0");
  EXPECT_EQ(nodeOrdinalText(-1), "");
}

TEST(KubernetesReportConfigTest, FromTheConfiguration) {
  auto cfg = config::New();
  cfg->SetMerge("nuvra^fixed^var_lib_dir", Value("/var/lib/x"));
  cfg->SetMerge("location", Value("dc-9"));
  cfg->SetMerge("node_group", Value("g"));
  // Differs from the field's default of 0, so a value that was not copied would show.
  cfg->SetMerge("node_ordinal", Value(-1));
  cfg->SetMerge("node_identifier", Value("id-9"));
  KubernetesReportConfig k = kubernetesReportConfigFrom(*cfg);
  EXPECT_EQ(k.VarLibDir, "/var/lib/x");
  EXPECT_EQ(k.Location, "dc-9");
  EXPECT_EQ(k.NodeGroup, "g");
  EXPECT_EQ(k.NodeOrdinal, -1);
  EXPECT_EQ(k.NodeIdentifier, "id-9");
  // The configuration sets no timeout, so the default of the struct remains.
  EXPECT_EQ(k.Timeout.ns, 30 * Duration::kSecond);
}

TEST(LabelConflictTest, Cases) {
  KubernetesReportConfig cfg;
  cfg.Location = "dc-1";
  cfg.NodeGroup = "workers";
  cfg.NodeOrdinal = 0;
  cfg.NodeIdentifier = "id-1";
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    int64_t ordinal;
    bool conflict;
  };
  // Labels that are missing do not conflict: the second case sets two of the four and still
  // passes. In the negative case the configured ordinal becomes "", which differs from "3".
  std::vector<Case> cases = {
      {"no labels", {}, 0, false},
      {"same identity",
       {{"nuvra.example/location", "dc-1"}, {"nuvra.example/node-group", "workers"}},
       0,
       false},
      {"other group", {{"nuvra.example/node-group", "masters"}}, 0, true},
      {"empty location label", {{"nuvra.example/location", ""}}, 0, false},
      {"other identifier", {{"nuvra.example/node-identifier", "id-2"}}, 0, true},
      {"negative ordinal against a set label", {{"nuvra.example/node-ordinal", "3"}}, -1, true},
      {"foreign labels only", {{"kubernetes.io/hostname", "x"}}, -1, false},
  };
  for (const auto& c : cases) {
    kubernetes::Node node;
    node.Metadata.Labels = c.labels;
    // cfg is shared by the cases, so the ordinal is set anew for each of them.
    cfg.NodeOrdinal = c.ordinal;
    EXPECT_EQ(nodeLabelsConflict(node, cfg), c.conflict) << c.name;
  }
}

TEST_F(KubernetesReportTest, OneAgentCycleSendsExactlyThePatch) {
  server_->PutNode(NodeObject());
  PutCRD();
  Report();

  auto requests = server_->Requests();
  // After the patch the NuvraNode is looked up in case a record has to be cleared. None exists
  // here, so the cycle ends with that read.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET " + kNode, "PATCH " + kNode + "/status",
                                               "GET " + kCRD, "GET " + kObject}));
  // Stops the test here if there are too few requests, since requests[1] is used next.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].ContentType, "application/strategic-merge-patch+json");

  communication::NuvraNodeStatus without = Status();
  without.Conditions.clear();
  // Compared as a string inside the patch, so it has to match to the byte, key order included.
  std::string annotation = communication::ToJSON(without).value();
  json expected = {{"metadata",
                    {{"creationTimestamp", nullptr},
                     {"labels",
                      {{"nuvra.example/location", "dc-1"},
                       {"nuvra.example/node-group", "workers"},
                       {"nuvra.example/node-ordinal", "0"},
                       {"nuvra.example/node-identifier", "id-1"}}},
                     {"annotations",
                      {{"nuvra.example/location", "dc-1"},
                       {"nuvra.example/node-group", "workers"},
                       {"nuvra.example/node-ordinal", "0"},
                       {"nuvra.example/node-identifier", "id-1"},
                       {kAgentKey, annotation}}}}},
                   {"status",
                    {{"conditions",
                      {{{"type", "NuvraAgentKubeletReady"},
                        {"status", "True"},
                        {"lastHeartbeatTime", "2026-12-17T03:04:05Z"},
                        {"lastTransitionTime", "2026-12-17T02:04:05Z"},
                        {"reason", "KubeletIsRunning"},
                        {"message", "kubelet is running"}},
                       {{"$patch", "delete"}, {"type", "NuvraAgentKubernetesReady"}}}}}}};
  // Parsing first makes the order of object keys irrelevant. Array order still counts: the
  // reported condition comes before the delete directive.
  EXPECT_EQ(json::parse(requests[1].Body), expected) << requests[1].Body;
  // The annotation is the document without its conditions.
  json doc = json::parse(annotation);
  EXPECT_FALSE(doc.contains("conditions"));
  EXPECT_EQ(doc["version"]["platform "], "linux/amd64");

  // What the server made of it: the other writers' conditions are untouched.
  json node = server_->Node("node-1").value();
  std::map<std::string, std::string> conditions;
  for (const auto& c : node["status"]["conditions"]) conditions[c["type"]] = c["status"];
  // NuvraAgentKubeletReady went from "False" to "True", and NuvraAgentKubernetesReady is gone
  // through the delete directive.
  EXPECT_EQ(conditions, (std::map<std::string, std::string>{{"Ready", "True"},
                                                            {"NuvraAgentKubeletReady", "True"},
                                                            {"NuvraSeederAgentReady", "True"}}));
  EXPECT_EQ(node["metadata"]["labels"]["kubernetes.io/hostname"], "node-1");
  EXPECT_EQ(node["metadata"]["labels"]["nuvra.example/node-group"], "workers");
  // The Node took the report, so no NuvraNode may have been created.
  EXPECT_FALSE(server_->NuvraNode("id-1"));
}

// Calls nodeStatusPatch directly, on a Node without labels or conditions, so no request is
// involved.
TEST_F(KubernetesReportTest, IdentityValuesThatAreNoLabelValues) {
  kubernetes::Node node;
  node.Metadata.Name = "node-1";
  // Three ways to miss the label rule: one byte too long, a hyphen at the end, and a negative
  // ordinal.
  config_.Location = std::string(64, 'l');
  config_.NodeGroup = "group-";
  config_.NodeOrdinal = -1;
  auto body = nodeStatusPatch(node, config_, "NuvraAgent", kAgentKey, Status());
  ASSERT_TRUE(body);
  json j = json::parse(*body);
  EXPECT_EQ(j["metadata"]["labels"]["nuvra.example/location"], "");
  EXPECT_EQ(j["metadata"]["annotations"]["nuvra.example/location"], std::string(64, 'l'));
  EXPECT_EQ(j["metadata"]["labels"]["nuvra.example/node-group"], "");
  EXPECT_EQ(j["metadata"]["annotations"]["nuvra.example/node-group"], "group-");
  EXPECT_EQ(j["metadata"]["labels"]["nuvra.example/node-ordinal"], "");
  // Unlike the two values above, a negative ordinal has no text at all, so its annotation is empty
  // too.
  EXPECT_EQ(j["metadata"]["annotations"]["nuvra.example/node-ordinal"], "");

  // Nothing reported and nothing to remove: an empty list, never null,
  // which would drop every condition of the Node.
  auto empty = nodeStatusPatch(node, config_, "NuvraAgent", kAgentKey, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::parse(*empty)["status"], json::parse(R"({"conditions":[]})"));
}

TEST_F(KubernetesReportTest, AMissingNodeLeadsToTheDefinitionAndTheObject) {
  Report();
  // Neither the Node nor the definition is stored. The failed read of the Node leads on to the
  // NuvraNode step, which creates first the definition and then the object, as the object's path
  // depends on the definition.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET " + kNode, "GET " + kCRD, "POST " + kCRDs,
                                               "GET " + kObject, "POST " + kObjects}));
  json crd = server_->CRD("nuvranodes.core.nuvra.example").value();
  EXPECT_EQ(crd["spec"]["scope"], "Cluster");
  EXPECT_EQ(crd["spec"]["names"]["kind"], "NuvraNode");
  EXPECT_EQ(crd["spec"]["versions"][0]["served"], true);
  EXPECT_EQ(crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]
               ["x-kubernetes-preserve-unknown-fields"],
            true);
  EXPECT_EQ(crd["metadata"]["labels"]["addonmanager.kubernetes.io/mode"], "Reconcile");

  json object = server_->NuvraNode("id-1").value();
  EXPECT_EQ(object["apiVersion"], "core.nuvra.example/v1");
  EXPECT_EQ(object["kind"], "NuvraNode");
  EXPECT_EQ(object["metadata"]["labels"]["nuvra.example/node-name"], "node-1");
  EXPECT_EQ(object["metadata"]["annotations"]["nuvra.example/node-ordinal"], "0");
  ASSERT_EQ(object["components"].size(), 1u);
  const json& agent = object["components"]["agent"];
  EXPECT_EQ(agent["nodeIdentifier"], "");
  EXPECT_EQ(agent["masterNumber"], "0");
  EXPECT_EQ(agent["nodeName"], "node-1");
  EXPECT_EQ(agent["clusterName"], "c1");
  EXPECT_EQ(agent["lastHeartbeatTime"], "2026-12-17T03:04:05Z");
  EXPECT_EQ(agent["version"]["platform"], "linux/amd64");
  EXPECT_EQ(agent["conditions"][0]["type"], "NuvraAgentKubeletReady");

  // The next cycle patches the object and leaves the seeder's record alone.
  object["components"]["seeder"] = agent;
  object["components"]["seeder"]["nodeName"] = "seeder-view";
  server_->PutNuvraNode(object);
  // Drops the first cycle's requests, so the list below shows the second cycle alone.
  server_->ClearRequests();
  auto status = Status();
  status.Conditions[0].Status = "False";
  Report("node-1", status);
  // The definition and the object exist by now, so there is no POST and the object is patched.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET " + kNode, "GET " + kCRD, "GET " + kObject,
                                               "PATCH " + kObject}));
  // In a merge patch, members that are not named keep their values, which is how the seeder's
  // record survives.
  EXPECT_EQ(server_->Requests().back().ContentType, "application/merge-patch+json");
  json after = server_->NuvraNode("id-1").value();
  EXPECT_EQ(after["components"]["seeder"]["nodeName"], "seeder-view");
  EXPECT_EQ(after["components"]["agent"]["conditions"][0]["status"], "False");
}

TEST_F(KubernetesReportTest, ARestoredNodeClearsTheComponentByTheStaleRule) {
  struct Case {
    std::string name;
    std::optional<seconds> seeder_age;  // none: no seeder record
    bool object_kept;
  };
  // The limit is 120 s, and the two ages lie just either side of it. Without a seeder record
  // nothing is left to keep the object for.
  std::vector<Case> cases = {{"only this component", std::nullopt, false},
                             {"seeder 119 s ago", seconds(119), true},
                             {"seeder 121 s ago", seconds(121), false}};
  server_->PutNode(NodeObject());
  PutCRD();
  for (const auto& c : cases) {
    // The agent's own record is over four minutes old, which plays no part: it is the one being
    // cleared.
    json object = {{"apiVersion", "core.nuvra.example/v1"},
                   {"kind", "NuvraNode"},
                   {"metadata", {{"name", "id-1"}}},
                   {"components", {{"agent", {{"lastHeartbeatTime", "2026-12-17T03:00:00Z"}}}}}};
    if (c.seeder_age) {
      // T0 is cut to 03:04:05, so the seeder's times are 03:02:06 and 03:02:04. Against the clock
      // at 03:04:05.5 the ages are 119.5 s and 121.5 s, still on their own sides of the limit.
      object["components"]["seeder"]["lastHeartbeatTime"] =
          kubernetes::FormatTime(floor<seconds>(T0()) - *c.seeder_age);
    }
    server_->PutNuvraNode(object);
    server_->ClearRequests();
    Report();
    auto requests = server_->Requests();
    // Get and patch of the Node, get of the definition, get of the object, and then the patch or
    // deletion that the case is about. The test stops on another count because index 4 is read
    // next.
    ASSERT_EQ(requests.size(), 5u) << c.name;
    EXPECT_EQ(requests[4].Method, c.object_kept ? "PATCH" : "DELETE") << c.name;
    EXPECT_EQ(requests[4].Path, kObject) << c.name;
    auto left = server_->NuvraNode("id-1");
    EXPECT_EQ(left.has_value(), c.object_kept) << c.name;
    // After a deletion, left is empty and must not be dereferenced.
    if (c.object_kept) {
      // A null in a merge patch removes the member, so the agent's record goes and the seeder's
      // stays.
      EXPECT_EQ(json::parse(requests[4].Body), json::parse(R"({"components":{"agent":null}})"));
      EXPECT_EQ(requests[4].ContentType, "application/merge-patch+json");
      EXPECT_FALSE((*left)["components"].contains("agent")) << c.name;
      EXPECT_TRUE((*left)["components"].contains("seeder")) << c.name;
    }
  }
}

TEST_F(KubernetesReportTest, ALabelConflictSendsThePatchAndWritesTheResource) {
  // The Node claims the group "masters" while the configuration says "workers".
  server_->PutNode(NodeObject({{"nuvra.example/node-group", "masters"}}));
  PutCRD();
  Report();
  // The conflict does not hold back the patch, but the Node does not count as reported, so the
  // object is written as well.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET " + kNode, "PATCH " + kNode + "/status", "GET " + kCRD,
                                      "GET " + kObject, "POST " + kObjects}));
  // The patch replaced the label, so a second cycle against this Node would find no conflict.
  EXPECT_EQ(server_->Node("node-1").value()["metadata"]["labels"]["nuvra.example/node-group"],
            "workers");
  EXPECT_TRUE(server_->NuvraNode("id-1"));
}

TEST_F(KubernetesReportTest, ARejectedPatchWritesTheResource) {
  server_->PutNode(NodeObject());
  PutCRD();
  // A status annotation over the server's size limit for annotations.
  auto status = Status();
  // That is 307200 bytes, while Kubernetes allows 262144 for all annotations of an object
  // together.
  status.BinarySha256 = std::string(300 * 1024, 'f');
  Report("node-1", status);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET " + kNode, "PATCH " + kNode + "/status", "GET " + kCRD,
                                      "GET " + kObject, "POST " + kObjects}));
  // The condition still has its old status: the server refused the patch as a whole, not just the
  // annotation.
  EXPECT_EQ(server_->Node("node-1").value()["status"]["conditions"][1]["status"], "False");
  EXPECT_TRUE(server_->NuvraNode("id-1"));
}

TEST_F(KubernetesReportTest, AnUnreadableObjectCountsAsAbsent) {
  PutCRD();
  // The components are an array where a map is expected, which makes the object unreadable to the
  // reporting.
  server_->PutNuvraNode({{"apiVersion", "core.nuvra.example/v1"},
                         {"kind", "NuvraNode"},
                         {"metadata", {{"name", "id-1"}}},
                         {"components", json::array()}});
  // Not reported: the create is tried and fails (the object exists).
  Report("");
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET " + kCRD, "GET " + kObject, "POST " + kObjects}));
  // Reported: nothing is written or deleted.
  server_->PutNode(NodeObject());
  server_->ClearRequests();
  Report();
  // A readable object would have led to a fifth request here, a patch or a deletion, as in the
  // test of the stale rule.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET " + kNode, "PATCH " + kNode + "/status",
                                               "GET " + kCRD, "GET " + kObject}));
  EXPECT_TRUE(server_->NuvraNode("id-1"));
}

TEST_F(KubernetesReportTest, AnEmptyNodeNameSendsNoNodeRequest) {
  PutCRD();
  Report("");
  // Without a node name the cycle starts at the definition and still creates the object, which
  // takes its name from the identifier.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET " + kCRD, "GET " + kObject, "POST " + kObjects}));
  EXPECT_EQ(server_->NuvraNode("id-1").value()["components"]["agent"]["nodeName"], "");
}

TEST_F(KubernetesReportTest, AnEmptyNodeIdentifierSendsNoResourceRequest) {
  // The identifier names the NuvraNode. Without it there is no object to address, and the
  // definition is not asked for either.
  config_.NodeIdentifier = "";
  Report("");
  EXPECT_TRUE(Calls().empty());
  server_->PutNode(NodeObject());
  Report();
  // The Node is still patched; its labels name no other identity, so an empty identifier causes no
  // conflict.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET " + kNode, "PATCH " + kNode + "/status"}));
}

TEST_F(KubernetesReportTest, NoConfigurationOrKubeconfigMakesNoRequest) {
  server_->PutNode(NodeObject());
  // Called directly because Report passes the address of config_ and so cannot pass null.
  reportConditionsToKubernetesAPI(nullptr, "NuvraAgent", "agent", kAgentKey, "node-1", Status());
  // The server keeps running, so an empty list of calls means that nothing was sent, not that
  // nothing could be received.
  std::filesystem::remove(var_lib_ + "/kubelet/kubeconfig");
  Report();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(KubernetesReportTest, AStalledServerCostsTheCycleAtMostTheLimit) {
  server_->PutNode(NodeObject());
  PutCRD();
  // Real time, not the fake clock: the deadline is taken from the system's monotonic clock, so the
  // test waits about half a second.
  config_.Timeout = Duration{500 * Duration::kMillisecond};
  server_->SetStalled(true);
  Report();
  server_->SetStalled(false);
  // The first request used up the cycle's limit; nothing else was sent.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET " + kNode}));
}

TEST_F(KubernetesReportTest, KubectlReadsTheNodeAndTheResourceBack) {
  // "command -v" is built into the shell, so it has to be run through sh.
  auto which = fake_apiserver::RunProgram({"sh", "-c", "command -v kubectl"});
  if (!which || *which != 0) GTEST_SKIP() << "kubectl is not installed";
  server_->PutNode(NodeObject());
  PutCRD();
  Report();
  // The first report went to the Node and created no object. The second has no node name and
  // another identifier, so it creates the NuvraNode "id-2" for kubectl to read.
  config_.NodeIdentifier = "id-2";
  Report("");

  testutil::TempDir homeDir("kube-report-test");
  const std::string& home = homeDir.path();
  // Keeps kubectl off the user's own files: the home and the cache lie in a temporary directory,
  // KUBECONFIG is emptied, and the kubeconfig is the one the reporting used.
  auto kubectl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "env",         "HOME=" + home,  "KUBECONFIG=",
        "kubectl",     "--kubeconfig",  var_lib_ + "/kubelet/kubeconfig",
        "--cache-dir", home + "/cache", "--request-timeout",
        "20s"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    auto rc = fake_apiserver::RunProgram(argv, &out);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda has to
    // return one.
    EXPECT_TRUE(rc && *rc == 0) << out;
    // With exceptions turned off, output that is not JSON gives a discarded value, which callers
    // have to check before reading from it.
    return json::parse(out, nullptr, false);
  };
  json node = kubectl({"get", "node", "node-1", "-o", "json"});
  ASSERT_FALSE(node.is_discarded());
  EXPECT_EQ(node["metadata"]["annotations"].contains(kAgentKey), true);
  // Stays false when the condition is missing, so a missing condition fails the test just as a
  // "False" one does.
  bool kubelet_ready = false;
  for (const auto& c : node["status"]["conditions"]) {
    if (c["type"] == "NuvraAgentKubeletReady") kubelet_ready = c["status"] == "True";
  }
  EXPECT_TRUE(kubelet_ready);

  // kubectl finds this resource type through the definition stored on the server, so the
  // definition is tested along with the object.
  json object = kubectl({"get", "nuvranodes", "id-2", "-o", "json"});
  ASSERT_FALSE(object.is_discarded());
  EXPECT_EQ(object["kind"], "NuvraNode");
  // The value "cc" comes from Status(), so the record went from the report through the server and
  // back out through kubectl.
  EXPECT_EQ(object["components"]["agent"]["configSha256"], "cc");
}

}  // namespace
}  // namespace nuvra::cmd
