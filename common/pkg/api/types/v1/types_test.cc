/*
 * Checks the JSON form of the node types, their round trip, deep copies and the scheme
 * registration. Most tests start from Sample(), which fills some fields and leaves others empty,
 * so that one object covers both the keys that must appear and those that must be left out.
 */
#include "common/pkg/api/types/v1/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/pkg/api/types/v1/register.h"

namespace nuvra::v1 {
namespace {

using namespace std::chrono;
using nlohmann::json;

// StartTime, the command's times and its status stay unset on purpose: the key test expects null
// for the times and no "status" key. Filling them in here breaks that test.
NuvraNode Sample() {
  NuvraNode n;
  n.APIVersion = "core.nuvra.example/v1";
  n.Kind = "NuvraNode";
  n.SetName("id-1");
  n.SetLabels({{"nuvra.example/node-name", "n1"}});
  NuvraComponent c;
  c.ClusterName = "c1";
  c.NodeOrdinal = "0";
  c.MasterNumber = "0";
  c.Version.Platform = "linux/amd64";
  // Midnight of 2 January 2026 plus three hours, which has to print as 2026-01-02T03:00:00Z.
  c.LastHeartbeatTime = Time(sys_days(year(2026) / 1 / 2) + hours(3));
  c.Conditions.push_back(
      {"NuvraAgentReady", "True", c.LastHeartbeatTime, c.LastHeartbeatTime, "", ""});
  c.Commands.push_back({"restart", "u-1", Time{}, Time{}, ""});
  n.Components["agent"] = c;
  return n;
}

TEST(NuvraNodeJSONTest, AlwaysWrittenAndOmittedKeys) {
  json j = json::parse(ToJSON(Sample()));
  EXPECT_EQ(j["apiVersion"], "core.nuvra.example/v1");
  EXPECT_EQ(j["kind"], "NuvraNode");
  EXPECT_EQ(j["metadata"]["name"], "id-1");
  EXPECT_TRUE(j["metadata"]["creationTimestamp"].is_null());
  const json& c = j["components"]["agent"];
  for (const char* key :
       {"clusterName", "location", "nodeGroup", "nodeOrdinal", "nodeName", "nodeIdentifier",
        "version", "startTime", "lastHeartbeatTime", "binarySha256", "configSha256", "masterNumber",
        "conditions", "commands"}) {
    EXPECT_TRUE(c.contains(key)) << key;
  }
  // These four are empty in Sample(), so their keys must be missing, not written as "" or {}.
  for (const char* key :
       {"extensionSha256", "agentBinarySha256", "agentConfigSha256", "agentExtensionSha256"}) {
    EXPECT_FALSE(c.contains(key)) << key;
  }
  EXPECT_TRUE(c["startTime"].is_null());
  EXPECT_EQ(c["lastHeartbeatTime"], "2026-01-02T03:00:00Z");
  // Sample() sets only Platform, yet all nine keys must be there.
  EXPECT_EQ(c["version"].size(), 9u);
  EXPECT_EQ(c["version"]["platform"], "linux/amd64");
  EXPECT_EQ(c["version"]["version"], "");
  // Both sides are parsed values, so key order plays no part in this comparison.
  EXPECT_EQ(c["commands"][0], json::parse(R"({"type":"restart","uuid":"u-1",)"
                                          R"("createTime":null,"lastTransitionTime":null})"));

  NuvraNode empty;
  // Compares the raw text, so a stray key or space would fail here.
  EXPECT_EQ(ToJSON(empty), R"({"components":{}})");
}

TEST(NuvraNodeJSONTest, RoundTrip) {
  NuvraNode n = Sample();
  auto back = NuvraNodeFromJSON(ToJSON(n));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, n);

  NuvraNodeList list;
  list.APIVersion = "core.nuvra.example/v1";
  list.Kind = "NuvraNodeList";
  list.ResourceVersion = "7";
  // The same node twice must come back as two items; nothing merges equal entries.
  list.Items = {n, n};
  auto list_back = NuvraNodeListFromJSON(ToJSON(list));
  ASSERT_TRUE(list_back) << list_back.error().text();
  EXPECT_EQ(*list_back, list);
  EXPECT_EQ(list_back->GetListMeta().ResourceVersion, "7");

  // An array in place of the components object and a number in place of a text must both fail the
  // whole decode.
  EXPECT_FALSE(NuvraNodeFromJSON(R"({"components":[]})"));
  EXPECT_FALSE(NuvraNodeFromJSON(R"({"components":{"agent":{"nodeName":5}}})"));
}

TEST(NuvraNodeTest, DeepCopySharesNothing) {
  NuvraNode n = Sample();
  auto copy = n.DeepCopyObject();
  // Changes a nested list item and a label in the copy; the original must still show "True" and
  // have no "x".
  copy->Components["agent"].Conditions[0].Status = "False";
  copy->Labels["x"] = "y";
  EXPECT_EQ(n.Components["agent"].Conditions[0].Status, "True");
  EXPECT_FALSE(n.Labels.contains("x"));
  EXPECT_EQ(n.GetGroupVersionKind(),
            (kubernetes::GroupVersionKind{"core.nuvra.example", "v1", "NuvraNode"}));
}

TEST(RegisterTest, AddToScheme) {
  kubernetes::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  EXPECT_TRUE(scheme.Recognizes({"core.nuvra.example", "v1", "NuvraNode"}));
  EXPECT_TRUE(scheme.Recognizes({"core.nuvra.example", "v1", "NuvraNodeList"}));
  // addKnownTypes lists only the two node kinds itself. DeleteOptions, and Status under the empty
  // group, are expected from its AddToGroupVersion call.
  EXPECT_TRUE(scheme.Recognizes({"core.nuvra.example", "v1", "DeleteOptions"}));
  EXPECT_TRUE(scheme.Recognizes({"", "v1", "Status"}));
  EXPECT_EQ(SchemeGroupVersion().String(), "core.nuvra.example/v1");
}

}  // namespace
}  // namespace nuvra::v1
