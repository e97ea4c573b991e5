/*
 * Pins the exact text that ToYAML and ToJSON give for a node status, so that a change of key name,
 * key order, quoting or left-out field shows up as a failed string comparison. Each test fills a
 * NuvraNodeStatus by hand, converts it and compares the whole output, with At and Build supplying
 * fixed times and a fixed version. The worker test also reads its YAML back, to show that quoted
 * values return as text.
 */
#include "common/pkg/communication/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/yaml/yaml.h"

namespace nuvra::communication {
namespace {

using namespace std::chrono;

// The tests count from 1798000000, which prints as 2026-12-23T04:26:40Z; adding 30 gives 04:27:10.
// The nanoseconds are added on top and show up as a fraction of the second.
Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(seconds(unix_seconds)) + nanoseconds(nanos);
}

// Filled by position, so the values must stay in the field order of NuvraVersion.
NuvraVersion Build() {
  return {"1.2.3",  "42",  "2026-01-02T03:04:05Z", "abc123", "main", "clean",
          "12.2.0", "gcc", "linux/amd64"};
}

// A worker's agent document: no master number, two conditions in byte
// order of their types, one message over two lines.
TEST(StatusYAMLTest, Worker) {
  NuvraNodeStatus s;
  s.ClusterName = "prod";
  s.Location = "eu-1";
  s.NodeGroup = "workers";
  s.NodeOrdinal = 3;
  s.NodeIdentifier = "node-3";
  s.NodeName = "w3.example";
  s.BinarySha256 = "aa";
  s.ConfigSha256 = "bb";
  // Given in reverse on purpose: the map sorts its keys, so "a.tar.gz" is printed first. The
  // digests "01" and "02" read as numbers and must therefore come out quoted.
  s.ExtensionSha256 = {{"z.tgz", "01"}, {"a.tar.gz", "02"}};
  s.Version = Build();
  s.StartTime = At(1798000000);
  // 250000000 nanoseconds print as ".25", without trailing zeros.
  s.LastHeartbeatTime = At(1798000030, 250000000);
  // The conditions are a list and not a map, so they are printed in the order given here.
  s.Conditions = {
      {"NuvraAgentInstanceReady", "True", At(1798000030), At(1798000000), "AgentRunning",
       "Agent is running"},
      {"NuvraAgentKubeletReady", "False", At(1798000030), At(1798000010), "KubeletStartError",
       "restart failed:\nexit status 1"},
  };
  auto y = ToYAML(s);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y,
            "clusterName: prod\n"
            "location: eu-1\n"
            "nodeGroup: workers\n"
            "nodeOrdinal: 3\n"
            "nodeIdentifier: node-3\n"
            "nodeName: w3.example\n"
            "binarySha256: aa\n"
            "configSha256: bb\n"
            "extensionSha256:\n"
            "  a.tar.gz: \"02\"\n"
            "  z.tgz: \"01\"\n"
            "version:\n"
            "  version: 1.2.3\n"
            "  buildNumber: \"42\"\n"
            "  buildDate: \"2026-01-02T03:04:05Z\"\n"
            "  gitCommit: abc123\n"
            "  gitBranch: main\n"
            "  gitTreeState: clean\n"
            "  goVersion: 12.2.0\n"
            "  compiler: gcc\n"
            "  platform: linux/amd64\n"
            "startTime: 2026-12-23T04:26:40Z\n"
            "lastHeartbeatTime: 2026-12-23T04:27:10.25Z\n"
            "conditions:\n"
            "- type: NuvraAgentInstanceReady\n"
            "  status: \"True\"\n"
            "  lastHeartbeatTime: 2026-12-23T04:27:10Z\n"
            "  lastTransitionTime: 2026-12-23T04:26:40Z\n"
            "  reason: AgentRunning\n"
            "  message: Agent is running\n"
            "- type: NuvraAgentKubeletReady\n"
            "  status: \"False\"\n"
            "  lastHeartbeatTime: 2026-12-23T04:27:10Z\n"
            "  lastTransitionTime: 2026-12-23T04:26:50Z\n"
            "  reason: KubeletStartError\n"
            "  message: |-\n"
            "    restart failed:\n"
            "    exit status 1\n");

  // Our reader takes it back field for field.
  auto m = yaml::ReadMap(*y);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ((*m)["nodeOrdinal"].AsInt(), 3);
  // Without the quotes around 42 in the YAML this value would come back as a number.
  EXPECT_EQ((*m)["version"]["buildNumber"].AsString(), "42");
  // The block form "|-" keeps the inner line break and adds none at the end.
  EXPECT_EQ((*m)["conditions"].AsList()[1]["message"].AsString(), "restart failed:\nexit status 1");
  EXPECT_EQ((*m)["conditions"].AsList()[0]["status"].AsString(), "True");
}

// A master seeder's document: master number and agent digests set; a
// zero ordinal is still written.
TEST(StatusYAMLTest, MasterSeeder) {
  NuvraNodeStatus s;
  s.ClusterName = "prod";
  s.NodeOrdinal = 0;
  s.MasterNumber = 3;
  s.ConfigSha256 = "e3b0";
  s.Version = Build();
  // An empty field inside the nested version is left out as well, so no "gitCommit" line is
  // expected below.
  s.Version.GitCommit.clear();
  // StartTime stays unset, and the YAML then has no "startTime" line at all.
  s.LastHeartbeatTime = At(1798000000);
  s.AgentBinarySha256 = "cc";
  s.AgentConfigSha256 = "dd";
  s.AgentExtensionSha256 = {{"x.tgz", "ee"}};
  auto y = ToYAML(s);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y,
            "clusterName: prod\n"
            "nodeOrdinal: 0\n"
            "masterNumber: 3\n"
            "configSha256: e3b0\n"
            "version:\n"
            "  version: 1.2.3\n"
            "  buildNumber: \"42\"\n"
            "  buildDate: \"2026-01-02T03:04:05Z\"\n"
            "  gitBranch: main\n"
            "  gitTreeState: clean\n"
            "  goVersion: 12.2.0\n"
            "  compiler: gcc\n"
            "  platform: linux/amd64\n"
            "lastHeartbeatTime: 2026-12-23T04:26:40Z\n"
            "agentBinarySha256: cc\n"
            "agentConfigSha256: dd\n"
            "agentExtensionSha256:\n"
            "  x.tgz: ee\n");
}

// Even the nested version disappears when all its fields are empty, so no bare "version:" line
// remains.
TEST(StatusYAMLTest, EmptyDocumentKeepsOnlyTheOrdinal) {
  auto y = ToYAML(NuvraNodeStatus{});
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, "nodeOrdinal: 0\n");
}

TEST(StatusJSONTest, KeysAndEscapes) {
  NuvraNodeStatus s;
  s.NodeName = "n<1>&";
  s.Version = Build();
  // Ten nanoseconds are .000000010 of a second, printed as ".00000001" once the last zero is
  // dropped.
  s.LastHeartbeatTime = At(1798000000, 10);
  // The empty reason is left out of the JSON. The byte 0xff is not valid UTF-8 and is replaced by
  // U+FFFD, the bytes ef bf bd in the expected text.
  s.Conditions = {{"T", "True", At(1798000000), At(1798000000), "", "bad \xff byte"}};
  auto j = ToJSON(s);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j,
            "{\"nodeOrdinal\":0,\"nodeName\":\"n\\u003c1\\u003e\\u0026\","
            "\"version\":{\"version\":\"1.2.3\",\"buildNumber\":\"42\","
            "\"buildDate\":\"2026-01-02T03:04:05Z\",\"gitCommit\":\"abc123\","
            "\"gitBranch\":\"main\",\"gitTreeState\":\"clean\",\"goVersion\":\"12.2.0\","
            "\"compiler\":\"gcc\",\"platform \":\"linux/amd64\"},"
            "\"startTime\":\"0001-01-01T00:00:00Z\","
            "\"lastHeartbeatTime\":\"2026-12-23T04:26:40.00000001Z\","
            "\"conditions\":[{\"type\":\"T\",\"status\":\"True\","
            "\"lastHeartbeatTime\":\"2026-12-23T04:26:40Z\","
            "\"lastTransitionTime\":\"2026-12-23T04:26:40Z\","
            "\"message\":\"bad \xef\xbf\xbd byte\"}]}");
}

}  // namespace
}  // namespace nuvra::communication
