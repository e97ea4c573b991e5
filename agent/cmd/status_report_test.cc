/*
 * Checks the building and delivery of status documents, from the encoded text up to a report
 * against a fake API server. StatusReportTest gives each test a temporary directory, a new
 * configuration and its own condition registry; its helpers fill in an identity and run a report
 * with a fixed clock, fixed build information and a Kubernetes step that records its calls. The
 * builder tests compare whole documents. The reporting tests make the store, the Kubernetes step
 * or the file fail in turn and check that the other steps still ran. StatusReportKubernetesTest
 * puts the real Kubernetes step back and points it at a server on loopback.
 */
#include "agent/cmd/status_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/cmd/seeder_test_util.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/digest.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "platform/yaml/yaml.h"
#include "testing/fake-apiserver/fake_apiserver.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::cmd {
namespace {

using namespace std::chrono;
using communication::NuvraCondition;
using communication::Time;
using testing::permissions;
using testing::TempDir;
using testutil::ReadFile;
using testutil::WriteFile;

// Builds a time from Unix seconds plus nanoseconds. At(1798000000) is 2026-12-23T04:26:40Z, and
// At(1798000030, 250000000) is 04:27:10.25Z on the same day; the expected documents below spell
// out these two values.
Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(seconds(unix_seconds)) + nanoseconds(nanos);
}

const std::string kAgentSha = "1fee58c34859fe7d469035f2cf19d3041f28149a575a0045dc589a549f5a60c1";
const std::string kSeederSha = "98f09893590e7d9f8f9b1a0256f3fb6a8878d00cc76cbd68258def287d12af81";
const std::string kAgentConfigSha =
    "10a90bef86e8b857f1664749be649724d2c933a8264b8f02a2dc7387b676212d";
const std::string kExtSha = "a7e7e2f59b128bdb0aa60f56f5211efefdf83b92994b8f4a5d2e18126a0a14de";
// The digest of empty input, e3b0c442...b855 in the expected documents. generateStatus falls back
// to it when there is no configuration, and a configuration fresh from config::New() reports the
// same value.
const std::string kEmpty(utils::kEmptySha256);

// The fields are positional, in the order of version::Info. "217" and the build date are strings
// on purpose: the YAML has to quote them, or a reader would take them for a number and a
// timestamp.
version::Info Build() {
  return {"1.4.0",  "217", "2026-12-01T10:00:00Z", "9c1d2e3", "release-1.4", "clean",
          "12.2.0", "gcc", "linux/amd64"};
}

StatusSources FixedSources() {
  // Static because StatusSources keeps a bare pointer to the clock, which must outlive this call.
  // The quarter second shows that the heartbeat keeps its fraction: it is encoded as 04:27:10.25Z,
  // while whole seconds are written without one.
  static const testutil::FakeClock clock(At(1798000030, 250000000));
  return {&clock, Build};
}

using testutil::LogCapture;

// A store that refuses every write.
class FailingStore : public object_store::InMemStore {
 public:
  // Counts the attempt before refusing it, so a test can tell a refused write from one that was
  // never tried. Nothing reaches the underlying in-memory store.
  Status PutObject(const std::string& key, std::string, object_store::Time) override {
    ++puts;
    return std::unexpected(Errorf("Authorization error writing %s", key));
  }
  int puts = 0;
};

class StatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status file path is derived from this setting, and so is the kubelet's kubeconfig path
    // of the real Kubernetes step. Pointing it into the temporary directory keeps a test away from
    // the machine's own /var/lib.
    cfg = config::New();
    set("nuvra^fixed^var_lib_dir", root / "var/lib");
  }

  void set(const std::string& key, Value value) { cfg->SetMerge(key, value); }

  // A node that is no master. Its master number of 0 is left out of the encoded document, whereas
  // an ordinal of 0 would be written.
  void worker() {
    set("cluster^name", "prod");
    set("location", "eu-1");
    set("node_group", "workers");
    set("node_ordinal", 3);
    set("node_identifier", "node-3");
    set("master_number", 0);
    set("is_master", false);
  }

  // A node that passes the is_master condition for the secret store. The ordinal is the caller's
  // choice because it decides the rest: 0 or more gives an object key, a negative one gives none.
  void master(int64_t ordinal) {
    set("cluster^name", "prod");
    set("location", "eu-1");
    set("node_group", "masters");
    set("node_ordinal", ordinal);
    set("node_identifier", "master-a");
    set("master_number", 3);
    set("is_master", true);
  }

  // The surroundings of a report: fixed clock and build, and a Kubernetes
  // step that records its calls.
  StatusReportEnv env() {
    StatusReportEnv e;
    e.sources = FixedSources();
    // The callback holds this fixture by pointer, so the returned environment must not be used
    // after the test ends.
    e.kubernetes = [this](config::Config* c, const StatusComponent& component,
                          std::string_view node, const communication::NuvraNodeStatus& s) {
      // The component and node name arrive as views, so they are copied into strings that stay
      // valid after the report returns.
      kubeCalls.push_back({c, std::string(component.prefix), std::string(component.name),
                           std::string(component.annotationKey), std::string(node), s});
      // The call is recorded before the throw, so it is counted even when the step fails. The
      // exception derives from std::exception, which is the type reportConditionsWith catches.
      if (kubeThrows) throw std::runtime_error("API server gone");
    };
    // Differs from the configured directory, so the place where a file turns up tells which of the
    // two settings was used.
    e.defaultVarLibDir = root / "default/var/lib";
    return e;
  }

  // Reports as the seeder would. With a null configuration the node name and the agent's digests
  // are empty too, as they would not be known yet.
  void reportSeeder(config::Config* c, object_store::ObjectStore* store,
                    const DigestMap& agentExt = {}) {
    // StatusValues holds views, and the conditional digests are temporary strings. They live until
    // the end of this full expression, which covers the whole report; building the values in a
    // separate statement first would leave the views dangling.
    reportConditionsWith(env(), registry, c, store,
                         {"NuvraSeeder", "seeder", "nuvra.example/seeder-status"},
                         {c ? "m1.example" : "", kSeederSha, At(1798000000), c ? kAgentSha : "",
                          c ? kAgentConfigSha : "", agentExt});
  }

  // Reports as the agent would, from the fixture's configuration. The agent digests stay empty,
  // since the agent's own digest already goes in as the binary's.
  void reportAgent(object_store::ObjectStore* store = nullptr) {
    reportConditionsWith(env(), registry, cfg.get(), store,
                         {"NuvraAgent", "agent", "nuvra.example/agent-status"},
                         {"w3.example", kAgentSha, At(1798000000), "", "", {}});
  }

  // One call of the recording Kubernetes step. The configuration pointer is kept to compare
  // identity; the status is a full copy, so it can be encoded again after the report.
  struct KubeCall {
    config::Config* cfg;
    std::string prefix, component, annotationKey, nodeName;
    communication::NuvraNodeStatus status;
  };

  TempDir root;
  std::shared_ptr<config::Config> cfg;
  // Starts empty for each test and is separate from the process-wide registry, so conditions set
  // in one test do not show up in another's documents.
  conditions::ConditionRegistry registry;
  std::vector<KubeCall> kubeCalls;
  bool kubeThrows = false;
};

// A worker's agent: identity from the configuration, no master number, the
// conditions in byte order of their types; the JSON form for the Node
// annotation leaves them out and names the platform with its blank.
TEST_F(StatusReportTest, WorkerAgentDocument) {
  worker();
  // Set before the InstanceReady condition although it sorts after it ("I" comes before "K"), so
  // the expected order cannot come from the order of insertion. The line break in the message
  // forces the YAML block form "|-", whose dash says that the text has no final newline.
  registry.Set({"NuvraAgentKubeletReady", "False", At(1798000030), At(1798000010),
                "KubeletStartError", "restart failed:\nexit status 1"});
  registry.Set({"NuvraAgentInstanceReady", "True", At(1798000030), At(1798000000), "AgentRunning",
                "Agent is running"});

  StatusDocument doc = generateStatus(
      cfg.get(), {"w3.example", kAgentSha, At(1798000000), "", "", {}}, registry, FixedSources());
  ASSERT_FALSE(doc.Err.has_value());
  // Compared as a whole, so a change of field order, quoting or omission shows up. "True" and
  // "217" are quoted to stay strings, while the start and heartbeat times are real timestamps and
  // stand bare. The fields left empty, such as the agent digests, do not appear at all.
  EXPECT_EQ(doc.YAML,
            "clusterName: prod\n"
            "location: eu-1\n"
            "nodeGroup: workers\n"
            "nodeOrdinal: 3\n"
            "nodeIdentifier: node-3\n"
            "nodeName: w3.example\n"
            "binarySha256: 1fee58c34859fe7d469035f2cf19d3041f28149a575a0045dc589a549f5a60c1\n"
            "configSha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "version:\n"
            "  version: 1.4.0\n"
            "  buildNumber: \"217\"\n"
            "  buildDate: \"2026-12-01T10:00:00Z\"\n"
            "  gitCommit: 9c1d2e3\n"
            "  gitBranch: release-1.4\n"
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

  // Works on a copy, so that clearing the conditions leaves the document itself intact for the
  // checks at the end of the test.
  communication::NuvraNodeStatus annotation = doc.Status;
  annotation.Conditions.clear();
  auto json = communication::ToJSON(annotation);
  ASSERT_TRUE(json.has_value());
  // The platform key ends in a blank here but not in the YAML above. The two encodings therefore
  // differ in more than syntax, and neither can be derived from the other by a plain conversion.
  EXPECT_EQ(*json,
            "{\"clusterName\":\"prod\",\"location\":\"eu-1\",\"nodeGroup\":\"workers\","
            "\"nodeOrdinal\":3,\"nodeIdentifier\":\"node-3\",\"nodeName\":\"w3.example\","
            "\"binarySha256\":\"1fee58c34859fe7d469035f2cf19d3041f28149a575a0045dc589a549f5a60c1\","
            "\"configSha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
            "\"version\":{\"version\":\"1.4.0\",\"buildNumber\":\"217\","
            "\"buildDate\":\"2026-12-01T10:00:00Z\",\"gitCommit\":\"9c1d2e3\","
            "\"gitBranch\":\"release-1.4\",\"gitTreeState\":\"clean\",\"goVersion\":\"12.2.0\","
            "\"compiler\":\"gcc\",\"platform \":\"linux/amd64\"},"
            "\"startTime\":\"2026-12-23T04:26:40Z\","
            "\"lastHeartbeatTime\":\"2026-12-23T04:27:10.25Z\"}");

  // The record itself, field by field.
  const auto& s = doc.Status;
  // The encoders drop these values, so only the structure can show that they are zero or empty
  // rather than lost on the way.
  EXPECT_EQ(s.MasterNumber, 0);
  EXPECT_TRUE(s.ExtensionSha256.empty());
  EXPECT_TRUE(s.AgentBinarySha256.empty());
  EXPECT_TRUE(s.AgentExtensionSha256.empty());
  ASSERT_EQ(s.Conditions.size(), 2u);
  EXPECT_EQ(s.Conditions[0].Type, "NuvraAgentInstanceReady");
  EXPECT_EQ(s.Conditions[1].Type, "NuvraAgentKubeletReady");
}

// A master's seeder: a zero ordinal is still written, and so are the master
// number and the agent digests.
TEST_F(StatusReportTest, MasterSeederDocument) {
  master(0);
  registry.Set({"NuvraSeederSecretStoreReady", "True", At(1798000030), At(1798000000),
                "SecretStoreOk", "Secret store is running and accessible"});
  registry.Set({"NuvraSeederAgentReady", "Unknown", At(1798000030), At(1798000030),
                "NuvraAgentStarted", "Nuvra agent started successfuly"});

  // The node name is empty, so no nodeName line is expected. The extension digests are given with
  // "zz.tgz" first, but DigestMap is a sorted map and the document lists "aa.tar.gz" first.
  StatusDocument doc = generateStatus(cfg.get(),
                                      {"",
                                       kSeederSha,
                                       At(1798000000),
                                       kAgentSha,
                                       kAgentConfigSha,
                                       {{"zz.tgz", kExtSha}, {"aa.tar.gz", kEmpty}}},
                                      registry, FixedSources());
  ASSERT_FALSE(doc.Err.has_value());
  // The agent digests follow the conditions at the end of the document, and the master number sits
  // between the node identifier and the binary digest. Unknown is not a YAML boolean and stays
  // bare, while "True" needs its quotes.
  EXPECT_EQ(doc.YAML,
            "clusterName: prod\n"
            "location: eu-1\n"
            "nodeGroup: masters\n"
            "nodeOrdinal: 0\n"
            "nodeIdentifier: master-a\n"
            "masterNumber: 3\n"
            "binarySha256: 98f09893590e7d9f8f9b1a0256f3fb6a8878d00cc76cbd68258def287d12af81\n"
            "configSha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "version:\n"
            "  version: 1.4.0\n"
            "  buildNumber: \"217\"\n"
            "  buildDate: \"2026-12-01T10:00:00Z\"\n"
            "  gitCommit: 9c1d2e3\n"
            "  gitBranch: release-1.4\n"
            "  gitTreeState: clean\n"
            "  goVersion: 12.2.0\n"
            "  compiler: gcc\n"
            "  platform: linux/amd64\n"
            "startTime: 2026-12-23T04:26:40Z\n"
            "lastHeartbeatTime: 2026-12-23T04:27:10.25Z\n"
            "conditions:\n"
            "- type: NuvraSeederAgentReady\n"
            "  status: Unknown\n"
            "  lastHeartbeatTime: 2026-12-23T04:27:10Z\n"
            "  lastTransitionTime: 2026-12-23T04:27:10Z\n"
            "  reason: NuvraAgentStarted\n"
            "  message: Nuvra agent started successfuly\n"
            "- type: NuvraSeederSecretStoreReady\n"
            "  status: \"True\"\n"
            "  lastHeartbeatTime: 2026-12-23T04:27:10Z\n"
            "  lastTransitionTime: 2026-12-23T04:26:40Z\n"
            "  reason: SecretStoreOk\n"
            "  message: Secret store is running and accessible\n"
            "agentBinarySha256: 1fee58c34859fe7d469035f2cf19d3041f28149a575a0045dc589a549f5a60c1\n"
            "agentConfigSha256: 10a90bef86e8b857f1664749be649724d2c933a8264b8f02a2dc7387b676212d\n"
            "agentExtensionSha256:\n"
            "  aa.tar.gz: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "  zz.tgz: a7e7e2f59b128bdb0aa60f56f5211efefdf83b92994b8f4a5d2e18126a0a14de\n");

  communication::NuvraNodeStatus annotation = doc.Status;
  annotation.Conditions.clear();
  auto json = communication::ToJSON(annotation);
  ASSERT_TRUE(json.has_value());
  // With the conditions cleared, the agent digests come straight after the heartbeat. The ordinal
  // 0 is written in this form as well.
  EXPECT_EQ(
      *json,
      "{\"clusterName\":\"prod\",\"location\":\"eu-1\",\"nodeGroup\":\"masters\","
      "\"nodeOrdinal\":0,\"nodeIdentifier\":\"master-a\",\"masterNumber\":3,"
      "\"binarySha256\":\"98f09893590e7d9f8f9b1a0256f3fb6a8878d00cc76cbd68258def287d12af81\","
      "\"configSha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
      "\"version\":{\"version\":\"1.4.0\",\"buildNumber\":\"217\","
      "\"buildDate\":\"2026-12-01T10:00:00Z\",\"gitCommit\":\"9c1d2e3\","
      "\"gitBranch\":\"release-1.4\",\"gitTreeState\":\"clean\",\"goVersion\":\"12.2.0\","
      "\"compiler\":\"gcc\",\"platform \":\"linux/amd64\"},"
      "\"startTime\":\"2026-12-23T04:26:40Z\","
      "\"lastHeartbeatTime\":\"2026-12-23T04:27:10.25Z\","
      "\"agentBinarySha256\":\"1fee58c34859fe7d469035f2cf19d3041f28149a575a0045dc589a549f5a60c1\","
      "\"agentConfigSha256\":\"10a90bef86e8b857f1664749be649724d2c933a8264b8f02a2dc7387b676212d\","
      "\"agentExtensionSha256\":{\"aa.tar.gz\":"
      "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"zz.tgz\":"
      "\"a7e7e2f59b128bdb0aa60f56f5211efefdf83b92994b8f4a5d2e18126a0a14de\"}}");
}

TEST_F(StatusReportTest, ConditionsInByteOrderOrAbsent) {
  worker();
  StatusDocument empty = generateStatus(cfg.get(), {"", kAgentSha, At(1798000000), "", "", {}},
                                        registry, FixedSources());
  EXPECT_TRUE(empty.Status.Conditions.empty());
  // An empty registry leaves out the key altogether instead of writing an empty list, so a reader
  // has to accept its absence.
  EXPECT_EQ(empty.YAML.find("conditions"), std::string::npos);

  // Again set in reverse: the types agree up to "NuvraAgent", and then "I" sorts before "R". The
  // empty reason and message are accepted as they are.
  registry.Set({"NuvraAgentReady", "True", At(1798000030), At(1798000030), "AgentRunning", ""});
  registry.Set({"NuvraAgentInstanceReady", "True", At(1798000030), At(1798000030), "", ""});
  StatusDocument two = generateStatus(cfg.get(), {"", kAgentSha, At(1798000000), "", "", {}},
                                      registry, FixedSources());
  ASSERT_EQ(two.Status.Conditions.size(), 2u);
  EXPECT_EQ(two.Status.Conditions[0].Type, "NuvraAgentInstanceReady");
  EXPECT_EQ(two.Status.Conditions[1].Type, "NuvraAgentReady");
}

// Without a configuration: the digest of empty input, no identity except
// the ordinal 0.
TEST_F(StatusReportTest, DocumentWithoutConfiguration) {
  StatusDocument doc =
      generateStatus(nullptr, {"", kSeederSha, At(1798000000), "", "", {}}, registry, {});
  ASSERT_FALSE(doc.Err.has_value());
  // Parsed instead of compared as text, because this document carries the real time and build
  // information, which change from run to run.
  auto m = yaml::ReadMap(doc.YAML);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ((*m)["configSha256"].AsString(), kEmpty);
  EXPECT_EQ((*m)["nodeOrdinal"].AsInt(), 0);
  for (const char* key : {"clusterName", "location", "nodeGroup", "nodeIdentifier", "nodeName",
                          "masterNumber", "extensionSha256", "conditions"}) {
    EXPECT_FALSE(m->count(key)) << key;
  }
  // The real build information and the real clock.
  EXPECT_EQ(doc.Status.Version.Version, version::Get().Version);
  EXPECT_EQ(doc.Status.Version.Platform, version::Get().Platform);
  // The heartbeat was taken before this call to now(), so it cannot lie after it as long as the
  // system clock is not set back in between.
  EXPECT_LE(doc.Status.LastHeartbeatTime, system_clock::now());
  // A rough lower bound that catches a zero time: 365 days before At(1798000000), which is
  // 2025-12-23T04:26:40Z.
  EXPECT_GT(doc.Status.LastHeartbeatTime, At(1798000000) - hours(24 * 365));
}

// The exported builder reads the process-wide registry, and what it returns
// does not follow later updates.
TEST_F(StatusReportTest, GenerateStatusTakesCopiesOfTheProcessRegistry) {
  worker();
  // No error means ready, so this sets the condition to "True". It goes into the registry of the
  // whole process and stays there after the test; tests that read that registry must not expect it
  // to be empty.
  conditions::UpdateNuvraAgentKubernetesReady(std::nullopt);
  StatusDocument doc = GenerateStatus(cfg.get(), "w3", kAgentSha, At(1798000000), "", "", {});
  // Looked up by type, since other code in the process may have added conditions to the shared
  // registry and a fixed index would not hold.
  auto it =
      std::find_if(doc.Status.Conditions.begin(), doc.Status.Conditions.end(),
                   [](const NuvraCondition& c) { return c.Type == "NuvraAgentKubernetesReady"; });
  ASSERT_NE(it, doc.Status.Conditions.end());
  EXPECT_EQ(it->Status, "True");

  // The registry now says "False", while the document built before must still say "True". This
  // would break if the document pointed into the registry instead of holding a snapshot.
  conditions::UpdateNuvraAgentKubernetesReady(Error("pods not ready"));
  it = std::find_if(doc.Status.Conditions.begin(), doc.Status.Conditions.end(),
                    [](const NuvraCondition& c) { return c.Type == "NuvraAgentKubernetesReady"; });
  EXPECT_EQ(it->Status, "True");
  EXPECT_EQ(conditions::conditionRegistry().Get("NuvraAgentKubernetesReady")->Status, "False");
}

// The ordinal is written without padding, so 10 gives "-10.yaml". Zero is a valid ordinal; -1 is
// the first value for which there is no key.
TEST(MasterStatusKeyTest, Ordinals) {
  EXPECT_EQ(masterStatusKey("seeder", 2), "data/master/status-master-seeder-2.yaml");
  EXPECT_EQ(masterStatusKey("agent", 0), "data/master/status-master-agent-0.yaml");
  EXPECT_EQ(masterStatusKey("seeder", 10), "data/master/status-master-seeder-10.yaml");
  EXPECT_EQ(masterStatusKey("seeder", -1), std::nullopt);
}

TEST(StatusFilePathTest, Joined) {
  EXPECT_EQ(statusFilePath("/var/lib", "agent"), "/var/lib/nuvra/status-agent.yaml");
  // A trailing slash on the directory does not double in the result, as the parts are joined as a
  // path and not as plain text.
  EXPECT_EQ(statusFilePath("/data/lib/", "seeder"), "/data/lib/nuvra/status-seeder.yaml");
}

// A master's seeder writes the object, the Kubernetes step and the local
// file, all with the same document.
TEST_F(StatusReportTest, MasterSeederReportsEverywhere) {
  master(2);
  registry.Set({"NuvraSeederAgentReady", "True", At(1798000030), At(1798000000),
                "NuvraAgentRunning", "Nuvra agent is running"});
  object_store::InMemStore store;
  // The three steps run in the order store, Kubernetes, file, all from one document built at the
  // start, which is why the checks below can demand equal bytes.
  reportSeeder(cfg.get(), &store, {{"x.tgz", kExtSha}});

  const std::string path = root / "var/lib/nuvra/status-seeder.yaml";
  const std::string file = ReadFile(path);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(permissions(path), 0644u);
  EXPECT_EQ(permissions(root / "var/lib/nuvra"), 0755u);

  auto obj = store.GetObject("data/master/status-master-seeder-2.yaml");
  ASSERT_TRUE(obj.has_value()) << obj.error().text();
  EXPECT_EQ(obj->Content, file);
  // Listing with an empty prefix shows the whole store, so this also rules out a second object
  // under some other key.
  auto listed = store.ListObjects("");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);

  ASSERT_EQ(kubeCalls.size(), 1u);
  const KubeCall& call = kubeCalls[0];
  EXPECT_EQ(call.cfg, cfg.get());
  EXPECT_EQ(call.prefix, "NuvraSeeder");
  EXPECT_EQ(call.component, "seeder");
  EXPECT_EQ(call.annotationKey, "nuvra.example/seeder-status");
  EXPECT_EQ(call.nodeName, "m1.example");
  // Encoding the recorded status again gives exactly the file's text, conditions included. The
  // Kubernetes step therefore receives the full document, not the shortened form used for the
  // annotation.
  EXPECT_EQ(communication::ToYAML(call.status).value(), file);
  EXPECT_EQ(call.status.AgentExtensionSha256.at("x.tgz"), kExtSha);
}

TEST_F(StatusReportTest, MasterStatusObjectOnlyForMastersWithAnOrdinal) {
  struct TestCase {
    const char* name;
    bool isMaster;
    int64_t ordinal;
    bool withStore;
    size_t objects;
  };
  // Each of the last three rows breaks one of the conditions for the store write: an ordinal of 0
  // or more, is_master, and a store that is given. In the last row the local store is never passed
  // on, so the row mainly shows that a null store is tolerated.
  for (const TestCase& tc : std::vector<TestCase>{{"master ordinal 0", true, 0, true, 1},
                                                  {"master ordinal -1", true, -1, true, 0},
                                                  {"worker", false, 1, true, 0},
                                                  {"master without store", true, 1, false, 0}}) {
    SCOPED_TRACE(tc.name);
    // A new configuration and a directory named after the row keep the rows apart; otherwise a
    // file left by an earlier row could satisfy the file check of a later one.
    cfg = config::New();
    set("nuvra^fixed^var_lib_dir", root / tc.name);
    set("is_master", tc.isMaster);
    set("node_ordinal", tc.ordinal);
    object_store::InMemStore store;
    reportSeeder(cfg.get(), tc.withStore ? &store : nullptr);
    EXPECT_EQ(store.ListObjects("")->size(), tc.objects);
    EXPECT_FALSE(ReadFile(root / (std::string(tc.name) + "/nuvra/status-seeder.yaml")).empty());
  }
}

// The agent is given no store and never writes a master status object; its
// file is status-agent.yaml.
TEST_F(StatusReportTest, AgentWritesItsOwnFile) {
  // The configuration would allow a store write, being a master with a valid ordinal, so the null
  // store from reportAgent is all that prevents it.
  master(1);
  reportAgent();
  EXPECT_FALSE(ReadFile(root / "var/lib/nuvra/status-agent.yaml").empty());
  EXPECT_FALSE(std::filesystem::exists(root / "var/lib/nuvra/status-seeder.yaml"));
  ASSERT_EQ(kubeCalls.size(), 1u);
  EXPECT_EQ(kubeCalls[0].prefix, "NuvraAgent");
  EXPECT_EQ(kubeCalls[0].annotationKey, "nuvra.example/agent-status");
  EXPECT_EQ(kubeCalls[0].component, "agent");
}

// The seeder before its configuration loads: the default path, neither the
// store nor the Kubernetes API.
TEST_F(StatusReportTest, SeederWithoutConfiguration) {
  registry.Set({"NuvraSeederInstanceReady", "False", At(1798000030), At(1798000030),
                "SeederInstanceSetupError", "cannot load configuration"});
  object_store::InMemStore store;
  // A store is handed in although nothing may reach it: without a configuration there is neither a
  // master flag nor an ordinal to build a key from. The fixture's own configuration is left aside.
  reportSeeder(nullptr, &store);

  const std::string path = root / "default/var/lib/nuvra/status-seeder.yaml";
  auto m = yaml::ReadMap(ReadFile(path));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ((*m)["configSha256"].AsString(), kEmpty);
  EXPECT_EQ((*m)["nodeOrdinal"].AsInt(), 0);
  EXPECT_FALSE(m->count("nodeName"));
  // The reason of the failed setup reaches the file even now, so the local file can explain why
  // the seeder has no configuration.
  EXPECT_EQ((*m)["conditions"].AsList()[0]["reason"].AsString(), "SeederInstanceSetupError");
  EXPECT_EQ(permissions(path), 0644u);
  EXPECT_TRUE(kubeCalls.empty());
  EXPECT_TRUE(store.ListObjects("")->empty());
}

// A refusing store still leaves the Kubernetes step and an up-to-date file.
TEST_F(StatusReportTest, FailingStoreStillReportsTheRest) {
  master(2);
  // Something old is put in place first, so that finding a file is not enough: the fixed heartbeat
  // checked below proves that this report wrote it.
  WriteFile(root / "var/lib/nuvra/status-seeder.yaml", "old document\n");
  FailingStore store;
  // Captures from DEBUG up and has to exist before the report runs, since it is the report that
  // writes the lines checked here.
  LogCapture logs(log::kDebug);
  reportSeeder(cfg.get(), &store);

  // One attempt per report. A refused write is not repeated within the cycle.
  EXPECT_EQ(store.puts, 1);
  EXPECT_EQ(kubeCalls.size(), 1u);
  const std::string file = ReadFile(root / "var/lib/nuvra/status-seeder.yaml");
  EXPECT_NE(file.find("lastHeartbeatTime: 2026-12-23T04:27:10.25Z"), std::string::npos);
  EXPECT_NE(logs.Text().find("<cmd> ERROR: "), std::string::npos);
  EXPECT_NE(logs.Text().find("Error writing file data/master/status-master-seeder-2.yaml to the "
                             "secret store: Authorization error writing "
                             "data/master/status-master-seeder-2.yaml"),
            std::string::npos)
      << logs.Text();
}

// A status directory that cannot be made still lets the store and the
// Kubernetes step run, and the failure is an ERROR line.
TEST_F(StatusReportTest, UnwritableStatusDirectoryStillReportsTheRest) {
  master(2);
  // A plain file where the directory should be: no mkdir gets past it, not
  // even as root.
  WriteFile(root / "var/lib/nuvra", "in the way");
  object_store::InMemStore store;
  LogCapture logs(log::kDebug);
  reportSeeder(cfg.get(), &store);

  // The store and Kubernetes steps come before the file step, and neither depends on the status
  // directory.
  EXPECT_EQ(store.ListObjects("")->size(), 1u);
  EXPECT_EQ(kubeCalls.size(), 1u);
  const std::string path = root / "var/lib/nuvra/status-seeder.yaml";
  EXPECT_NE(logs.Text().find("<cmd> ERROR: "), std::string::npos);
  // The path is logged in quotes, followed by the error of the failed mkdir. writeStatusFile
  // returns at that point, before it tries to write any data.
  EXPECT_NE(logs.Text().find("Cannot write seeder status to \"" + path + "\": mkdir "),
            std::string::npos)
      << logs.Text();
}

// A Kubernetes step that blows up does not cost the store object or the
// file.
TEST_F(StatusReportTest, FailingKubernetesStepStillReportsTheRest) {
  master(2);
  kubeThrows = true;
  object_store::InMemStore store;
  LogCapture logs(log::kDebug);
  reportSeeder(cfg.get(), &store);

  EXPECT_EQ(store.ListObjects("")->size(), 1u);
  // The file is written after the Kubernetes step, so it is the part that would be lost if the
  // exception got out of reportConditionsWith.
  EXPECT_FALSE(ReadFile(root / "var/lib/nuvra/status-seeder.yaml").empty());
  EXPECT_NE(logs.Text().find("DEBUG: "), std::string::npos);
  EXPECT_NE(logs.Text().find("API server gone"), std::string::npos) << logs.Text();
  // The exception is logged at DEBUG. An ERROR line here would mean that the store or the file
  // step had failed as well.
  EXPECT_EQ(logs.Text().find("ERROR"), std::string::npos) << logs.Text();
}

// The real Kubernetes step on a node without the kubelet's kubeconfig: a
// DEBUG line, and the file is written.
TEST_F(StatusReportTest, RealKubernetesStepWithoutKubeconfig) {
  worker();
  LogCapture logs(log::kDebug);
  // Goes through the entry point without test surroundings, so it uses the system clock, the real
  // build information and the process-wide registry. Nothing below therefore depends on times or
  // conditions.
  reportConditions(cfg.get(), nullptr, {"NuvraAgent", "agent", "nuvra.example/agent-status"},
                   {"w3.example", kAgentSha, At(1798000000), "", "", {}});
  EXPECT_FALSE(ReadFile(root / "var/lib/nuvra/status-agent.yaml").empty());
  // This path follows var_lib_dir, so the missing file is the one in the temporary directory,
  // whatever the machine has installed.
  const std::string kubeconfig = root / "var/lib/kubelet/kubeconfig";
  EXPECT_NE(logs.Text().find("DEBUG: "), std::string::npos);
  EXPECT_NE(logs.Text().find("Cannot load kubernetes config from \"" + kubeconfig +
                             "\" for writing conditions"),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("ERROR"), std::string::npos) << logs.Text();
}

// The file is replaced in one step: mode 0644 whatever the umask and the
// old file's mode, no temporary file left, a symbolic link replaced rather
// than followed.
TEST_F(StatusReportTest, StatusFileReplacedAtomically) {
  const std::string dir = root / "lib/nuvra";
  const std::string path = dir + "/status-agent.yaml";
  WriteFile(path, "old");
  ::chmod(path.c_str(), 0600);
  // Under this umask a file created with 0644 ends up as 0600, the same as the old file's mode.
  // The 0644 expected below thus appears only if the mode is set explicitly. The umask belongs to
  // the whole process and is restored before the first assertion, because a failing ASSERT leaves
  // the test at once.
  const mode_t old_umask = ::umask(077);
  Status written = writeStatusFile(path, "nodeOrdinal: 0\n");
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(ReadFile(path), "nodeOrdinal: 0\n");
  EXPECT_EQ(permissions(path), 0644u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The temporary file is made in this same directory, under the target's name with a ".tmp"
  // number added, so a leftover would show up in this listing.
  EXPECT_EQ(names, std::vector<std::string>{"status-agent.yaml"});

  const std::string target = root / "elsewhere";
  WriteFile(target, "not ours");
  const std::string link = dir + "/status-seeder.yaml";
  // Writing through the link would change the file elsewhere. A rename replaces the link's own
  // directory entry, so afterwards the name holds a regular file and the old target keeps its
  // content.
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(writeStatusFile(link, "nodeOrdinal: 1\n").has_value());
  EXPECT_EQ(ReadFile(target), "not ours");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(link), "nodeOrdinal: 1\n");
}

TEST_F(StatusReportTest, StatusFileRefusesRelativePaths) {
  Status written = writeStatusFile("nuvra/status-agent.yaml", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text().find("not absolute"), std::string::npos);
  // The refusal comes before the directory is made, so nothing appears under the working directory
  // of the test process.
  EXPECT_FALSE(std::filesystem::exists("nuvra/status-agent.yaml"));
}

// Reporting with the real Kubernetes step against an API server on
// loopback: the Node gets the status, and when the server is gone the rest
// of the report still happens.
class StatusReportKubernetesTest : public StatusReportTest {
 protected:
  // Runs once for the suite, so the tests share one set of keys and certificates while each starts
  // its own server with them. The results are kept behind static pointers, as no fixture object
  // exists yet at this point.
  static void SetUpTestSuite() {
    pkiRoot_ = new TempDir();
    auto pki = fake_apiserver::MakePKI(pkiRoot_->path());
    ASSERT_TRUE(pki) << pki.error().text();
    pki_ = new fake_apiserver::PKI(*pki);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pkiRoot_;
  }

  void SetUp() override {
    // Must come first: it creates the configuration that worker() then fills in.
    StatusReportTest::SetUp();
    worker();
    server = std::make_unique<fake_apiserver::FakeAPIServer>(*pki_);
    ASSERT_TRUE(server->Running());
    // Written to the path at which the real step looks for its kubeconfig, below var_lib_dir. That
    // is how the report finds the fake server.
    WriteFile(root / "var/lib/kubelet/kubeconfig", server->Kubeconfig());
    // The Node has to exist under the name that report() passes. Its condition list starts empty,
    // so a condition found later was put there by the report.
    server->PutNode({{"metadata", {{"name", "w3.example"}}},
                     {"status", {{"conditions", nlohmann::json::array()}}}});
    registry.Set({"NuvraAgentKubeletReady", "True", At(1798000030), At(1798000000),
                  "KubeletRunning", "Kubelet is running"});
  }

  void report() {
    StatusReportEnv e = env();
    // An empty function makes reportConditionsWith call reportStatusToKubernetes. The clock and
    // build information stay fixed, so exact times can still be checked.
    e.kubernetes = nullptr;  // the real step
    reportConditionsWith(e, registry, cfg.get(), nullptr,
                         {"NuvraAgent", "agent", "nuvra.example/agent-status"},
                         {"w3.example", kAgentSha, At(1798000000), "", "", {}});
  }

  static TempDir* pkiRoot_;
  static fake_apiserver::PKI* pki_;
  std::unique_ptr<fake_apiserver::FakeAPIServer> server;
};
TempDir* StatusReportKubernetesTest::pkiRoot_ = nullptr;
fake_apiserver::PKI* StatusReportKubernetesTest::pki_ = nullptr;

TEST_F(StatusReportKubernetesTest, NodeTakesTheStatus) {
  report();
  auto node = server->Node("w3.example");
  ASSERT_TRUE(node.has_value());
  const auto& annotations = (*node)["metadata"]["annotations"];
  // Indexing a JSON object that is not const adds a null for a missing key, so a Node without
  // annotations fails here with a dump instead of crashing.
  ASSERT_TRUE(annotations.contains("nuvra.example/agent-status")) << node->dump();
  // The annotation's value is a string that itself contains JSON, hence the second parse.
  auto annotation =
      nlohmann::json::parse(annotations["nuvra.example/agent-status"].get<std::string>());
  EXPECT_EQ(annotation["nodeName"], "w3.example");
  EXPECT_EQ(annotation["lastHeartbeatTime"], "2026-12-23T04:27:10.25Z");
  EXPECT_EQ(annotation["version"]["platform "], "linux/amd64");
  // The conditions travel apart from the annotation, in the Node's status, where the checks below
  // find the one that was registered.
  EXPECT_FALSE(annotation.contains("conditions"));
  EXPECT_EQ((*node)["metadata"]["labels"]["nuvra.example/node-group"], "workers");
  const auto& conditions = (*node)["status"]["conditions"];
  ASSERT_EQ(conditions.size(), 1u) << node->dump();
  EXPECT_EQ(conditions[0]["type"], "NuvraAgentKubeletReady");
  // The condition keeps the time it was registered with, in whole seconds, while the annotation's
  // heartbeat above comes from the report's clock and has the fraction.
  EXPECT_EQ(conditions[0]["lastHeartbeatTime"], "2026-12-23T04:27:10Z");

  auto file = yaml::ReadMap(ReadFile(root / "var/lib/nuvra/status-agent.yaml"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["conditions"].AsList()[0]["type"].AsString(), "NuvraAgentKubeletReady");
}

TEST_F(StatusReportKubernetesTest, UnreachableServerStillLeavesTheFile) {
  // Stopped after SetUp wrote the kubeconfig, so the step loads a valid configuration and fails
  // when it talks to the server. The test without a kubeconfig covers the earlier failure.
  server.reset();
  LogCapture logs(log::kDebug);
  report();
  EXPECT_FALSE(ReadFile(root / "var/lib/nuvra/status-agent.yaml").empty());
  EXPECT_NE(logs.Text().find("Error trying to report conditions via Kubernetes API to a node "
                             "\"w3.example\""),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("ERROR"), std::string::npos) << logs.Text();
}

}  // namespace
}  // namespace nuvra::cmd
