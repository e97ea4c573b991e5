/*
 * Runs a Seeder through initialisation and cycles on real files below a temporary root, then
 * checks what it left on disk, in the recorded service calls and in the condition registry. The
 * fixture itself implements the interfaces a SeederDeps points at, so a test scripts failures and
 * time by setting fixture members between two calls of cycle. Manifests reach the seeder through a
 * store directory that both sides open, and reports go on to the real reporting unless a hook
 * takes them. The condition registry is the process-wide one, so a condition tells about the
 * latest cycle that set it. The last test runs the built executable in a child process instead.
 */
#include "agent/cmd/seeder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "agent/cmd/agent_store_server.h"
#include "agent/cmd/seeder_test_util.h"
#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/secret-provider/object_store_factory.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/digest.h"
#include "common/pkg/object-store/agent-store/test_server.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::cmd {
namespace {

using namespace nuvra::cmd::testing;
using namespace std::chrono_literals;

// Gives the digest in the form the manifests carry and the seeder reports, so expectations can
// compare the strings directly.
std::string sha(std::string_view s) { return utils::Sha256Sum(s); }

// A type that was never set yields a default condition, so a comparison of its status fails with a
// readable message instead of an access to an empty optional. The fixture does not clear the
// registry, so read a condition after the cycle that should have set it.
communication::NuvraCondition condition(std::string_view type) {
  return conditions::conditionRegistry().Get(type).value_or(communication::NuvraCondition{});
}

// A masters' store server that only records what the loop does with it.
struct FakeServerLog {
  // Counts servers of both modes: one emergency server followed by a regular one gives made 2 and
  // emergencyMade 1.
  int made = 0;
  int emergencyMade = 0;
  int stopped = 0;
  // Read through the log by every fake server, the replacement included, so a test that sets it
  // has to clear it before the next cycle.
  bool completed = false;
  // Left empty, it stands for a server without replication.
  std::optional<AgentStoreServer::ReplicationStatus> replication;
};

// The seeder owns its servers and destroys them when it replaces them, so what they saw is kept in
// a log of the fixture. The log must outlive them.
class FakeServer : public AgentStoreServer {
 public:
  FakeServer(bool emergency, FakeServerLog* log) : emergency_(emergency), log_(log) {}
  bool emergency() const override { return emergency_; }
  Status Start() override { return {}; }
  Status Stop() override {
    ++log_->stopped;
    return {};
  }
  bool HasCompleted() const override { return log_->completed; }
  // The error is there whether or not the server has completed. The tests expect its text in the
  // condition after they set completed.
  std::optional<Error> Result() const override { return Error("listener closed"); }
  std::optional<ReplicationStatus> ProcessStatus() const override { return log_->replication; }
  // Null, so this server offers no store of its own to read the manifest from in emergency mode.
  std::shared_ptr<ObjectStore> OwnStore() const override { return nullptr; }

 private:
  bool emergency_;
  FakeServerLog* log_;
};

// The seeder's neighbours: real files and the real store below a temporary
// root, everything else scripted.
class SeederTest : public ::testing::Test,
                   public ConfigSource,
                   public SeederNode,
                   public SeederStore,
                   public SeederReporter,
                   public LoopPacer,
                   public Clock {
 protected:
  // The proxy variables go first, because an HTTP client that honours them would send the
  // downloads from the local test servers to a proxy. The settings describe a plain node with a
  // directory store; tests of a master override is_master and the store's type.
  void SetUp() override {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    cfg = config::New();
    set("nuvra^fixed^nuvra_dir", root / "opt/nuvra");
    set("nuvra^fixed^nuvra_config_dir", root / "etc/nuvra");
    set("nuvra^fixed^var_lib_dir", root / "var/lib");
    set("node_group", "default");
    set("node_ordinal", 0);
    set("node_identifier", "node-1");
    set("is_master", false);
    set("master_number", 1);
    set("secret_provider^type", "dir");
    set("secret_provider^dir^path", root / "store");
    set("node_monitor_period", "30s");
    // The seeder's own digest is taken from this file, so its content is what the expectations on
    // ownSha and the status file are computed from.
    WriteFile(root / "seeder", "seeder executable");
    stdfs::create_directories(root / "store");
    // The arguments are the staged executable, the installed path and a log. Each run appends one
    // line, so a log of exactly "ran\n" proves a single run.
    WriteFile(root / "setup.sh",
              "#!/bin/sh\n"
              "# Installs the staged agent the way the agent's own setup does.\n"
              "mkdir -p \"$(dirname \"$2\")\" && cp \"$1\" \"$2\" && echo ran >> \"$3\"\n");
    // The setup command runs the file by its path, which needs the execute permission.
    stdfs::permissions(root / "setup.sh", stdfs::perms::owner_all);
    // A running agent is the starting point; a test of a stopped one switches it off itself.
    services.setRunning("nuvra", true);
  }

  // The caret separates the levels of a key: "secret_provider^type" is what the messages call
  // secret_provider.type.
  void set(const std::string& key, Value value) { cfg->SetMerge(key, value); }

  // Must return void, since a fatal assertion is used here. A failure marks the test but leaves
  // this helper only, and the caller goes on.
  void put(const std::string& key, std::string content) {
    ASSERT_TRUE(store().PutObject(key, std::move(content), std::chrono::system_clock::now()));
  }

  // Opened at the first use. The seeder opens a store object of its own on the same directory, so
  // what a test puts or deletes here is seen through the files.
  object_store::FSLocalStore& store() {
    if (!store_) store_ = std::make_unique<object_store::FSLocalStore>(root / "store");
    return *store_;
  }

  Status Load() override {
    if (loadErr) return std::unexpected(*loadErr);
    return {};
  }
  // Hands out the configuration even while Load fails, so the seeder has to go by Load's result.
  // MissingConfigurationIsRetried checks this by asking for a null cfg in the report.
  std::shared_ptr<config::Config> Current() override { return cfg; }

  Status ConfigurePersistence(config::Config&) override {
    // Counted before the scripted failure, so failed attempts are part of the number.
    ++persistenceCalls;
    if (persistenceErr) return std::unexpected(*persistenceErr);
    return {};
  }
  Status ConfigureInstance(config::Config&) override {
    ++instanceCalls;
    return {};
  }
  // The same name as node_identifier in SetUp, so the node's two names agree.
  NodeNameResult KubernetesNodeName(config::Config&) override { return {"node-1", {}}; }
  Status EnforceLocalNodeIdentifier(config::Config&) override { return {}; }

  // The hook wins over localStore, which wins over the real factory. With localStore a test can
  // name the type nuvraagent, for the master's logic, and still find the objects below root/store.
  Result<std::unique_ptr<ObjectStore>> GetObjectStore(config::Config& c) override {
    if (storeHook) return storeHook(c);
    if (localStore) return std::make_unique<object_store::FSLocalStore>(root / "store");
    return secret_provider::GetObjectStore(exe::Context(), c);
  }
  Result<std::unique_ptr<AgentStoreServer>> CreateNewAgentStoreServer(bool emergency,
                                                                      config::Config& c) override {
    // A hook also bypasses the counting, so servers.made stays 0 in a test that sets one.
    if (serverHook) return serverHook(emergency, c);
    ++servers.made;
    if (emergency) ++servers.emergencyMade;
    return std::make_unique<FakeServer>(emergency, &servers);
  }

  void ReportConditions(const SeederReport& report) override {
    if (onReport) {
      onReport(report);
    } else {
      // The real reporting writes the status file and the status object that several tests read
      // back.
      reportSeederConditions(report);
    }
  }

  // Returns at once, so retries and cycles cost no real time. The seeder's clock moves when a test
  // adds to it, not by sleeping.
  void Sleep(Duration span) override { sleeps.push_back(span); }
  int64_t JitterMillis() override { return 0; }

  WallTime Now() const override { return clock; }
  // Derived from the same variable as the wall time, so one step of clock ages everything the
  // seeder measures by either of them.
  MonotonicTime MonotonicNow() const override { return MonotonicTime(clock.time_since_epoch()); }

  // The seeder keeps these raw pointers to the fixture, so it must be gone before the fixture is.
  // The conditions member keeps its default, which is the registry that condition() reads.
  SeederDeps deps() {
    SeederDeps d;
    d.config = this;
    d.node = this;
    d.store = this;
    d.reporter = this;
    d.pacer = this;
    d.clock = this;
    d.ownExecutable = root / "seeder";
    d.serviceRunFunc = services.runFunc();
    // One second instead of the default sixty, since StalledServerCostsOneStallGuard waits for
    // this guard to end a download.
    d.downloadStallTimeout = Duration{1 * Duration::kSecond};
    return d;
  }

  // A seeder past its initialisation.
  std::unique_ptr<Seeder> started() {
    auto s = std::make_unique<Seeder>(deps());
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value.
    EXPECT_FALSE(s->initializeOnce().has_value());
    return s;
  }

  // The arguments go into the text as they are, so each must be a YAML flow value on one line. A
  // newline in an inline value is written "\\n" in C++: YAML then sees \n inside double quotes and
  // turns it into the line break.
  std::string manifest(const std::string& binary, const std::string& config,
                       const std::string& setup = "") {
    std::string text = "files:\n- agent:\n    binary: " + binary + "\n    config: " + config + "\n";
    if (!setup.empty()) text += "    setup: " + setup + "\n";
    return text;
  }

  // Names the arguments in the order setup.sh reads them. The first is the path where the seeder
  // stages the new executable; with any other path the script's copy would fail.
  std::string setupCommand() const {
    return "{agentSetupCommand: [\"" + (root / "setup.sh") + "\", \"" +
           (root / "opt/nuvra/updated-agent/nuvra") + "\", \"" + (root / "opt/nuvra/bin/nuvra") +
           "\", \"" + (root / "setup-runs") + "\"]}";
  }

  std::string statusFile() const { return root / "var/lib/nuvra/status-seeder.yaml"; }

  // Declared first among the members and so destroyed last, after the store and the configuration
  // that refer to paths in it.
  TempDir root;
  std::unique_ptr<object_store::FSLocalStore> store_;
  std::shared_ptr<config::Config> cfg;
  FakeServices services;
  FakeServerLog servers;
  std::optional<Error> loadErr;
  std::optional<Error> persistenceErr;
  int persistenceCalls = 0;
  int instanceCalls = 0;
  std::vector<Duration> sleeps;
  // Fixed, so the ages a test builds up are exact: adding 30 s twice gives 60 s and not a little
  // more.
  communication::Time clock{std::chrono::seconds(1'700'000'000)};
  // A store in the temporary root whatever the configuration names.
  bool localStore = false;
  // Replaces the real status reporting when set.
  std::function<void(const SeederReport&)> onReport;
  // Replace the recording store and server when set.
  std::function<Result<std::unique_ptr<ObjectStore>>(config::Config&)> storeHook;
  std::function<Result<std::unique_ptr<AgentStoreServer>>(bool, config::Config&)> serverHook;
};

// The executable comes by URL with a digest and the configuration inline without one, which covers
// both kinds of source in one update. The second cycle then has to recognise the result as up to
// date.
TEST_F(SeederTest, InstallsNewExecutableAndInlineConfigurationOnce) {
  FileServer server;
  const std::string agent = "#!/bin/sh\necho new agent\n";
  const std::string config = "log:\n  verbose: true\n";
  server.put("/nuvra", agent);
  put("data/node/manifest.yaml",
      manifest("{source: {url: \"" + server.url("/nuvra") + "\"}, sha256: " + sha(agent) + "}",
               "{source: {value: \"log:\\n  verbose: true\\n\"}}", setupCommand()));
  WriteFile(root / "opt/nuvra/bin/nuvra", "old agent");
  WriteFile(root / "etc/nuvra/daemon.yaml", "old: config\n");

  auto s = started();
  // Drops the calls made so far, so the list below is that of the cycle alone.
  services.clearCalls();
  (void)s->cycle();

  EXPECT_EQ(ReadFile(root / "opt/nuvra/bin/nuvra"), agent);
  EXPECT_EQ(ReadFile(root / "etc/nuvra/daemon.yaml"), config);
  EXPECT_EQ(permissions(root / "etc/nuvra/daemon.yaml"), 0600u);
  EXPECT_EQ(ReadFile(root / "setup-runs"), "ran\n");
  // The script copies and does not move, so it is the seeder that removes the staged files.
  EXPECT_FALSE(stdfs::exists(root / "opt/nuvra/updated-agent/nuvra"));
  EXPECT_FALSE(stdfs::exists(root / "opt/nuvra/updated-agent/daemon.yaml"));
  // The order matters: the agent stops before the kubelet and docker, so that it cannot bring them
  // back while they are being stopped. The disable call is absent when setup fails or is skipped,
  // and the status check comes before the start.
  EXPECT_EQ(services.calls(),
            (std::vector<std::string>{"stop nuvra", "stop nuvra-kubelet", "stop docker",
                                      "disable nuvra", "status nuvra", "start nuvra"}));
  EXPECT_EQ(condition("NuvraSeederAgentReady").Reason, "NuvraAgentStarted");
  EXPECT_EQ(condition("NuvraSeederSecretStoreReady").Status, "True");
  EXPECT_EQ(server.requests(), 1);

  // The next cycle finds the installed agent at the manifest's digests.
  services.clearCalls();
  // Within the 60 s for which digests are kept. The digests of the new agent expected below thus
  // cannot come from renewal by age; the update itself must have led to fresh ones.
  clock += 31s;
  (void)s->cycle();
  EXPECT_EQ(server.requests(), 1) << "nothing downloaded again";
  EXPECT_EQ(ReadFile(root / "setup-runs"), "ran\n");
  EXPECT_EQ(services.calls(), (std::vector<std::string>{"status nuvra"}));
  EXPECT_EQ(s->agentBinarySha(), sha(agent));
  EXPECT_EQ(s->agentConfigSha(), sha(config));
  EXPECT_EQ(condition("NuvraSeederAgentReady").Status, "True");

  const std::string status = ReadFile(statusFile());
  EXPECT_NE(status.find("agentBinarySha256: " + sha(agent)), std::string::npos) << status;
  // This is the seeder's own digest. The agent's key has a capital B in agentBinarySha256, so the
  // search cannot hit that line by mistake.
  EXPECT_NE(status.find("binarySha256: " + sha("seeder executable")), std::string::npos);
  // Readable by other users, unlike the installed configuration with its 0600.
  EXPECT_EQ(permissions(statusFile()), 0644u);
}

// Digesting the agent reads the whole executable, so it happens once a
// minute, unless a new manifest asks for fresh digests.
TEST_F(SeederTest, AgentDigestsRecomputedAfterSixtySecondsOrANewManifest) {
  const std::string config = "old: config\n";
  WriteFile(root / "opt/nuvra/bin/nuvra", "v1");
  WriteFile(root / "etc/nuvra/daemon.yaml", config);
  auto s = started();
  (void)s->cycle();
  EXPECT_EQ(s->agentBinarySha(), sha("v1"));
  EXPECT_EQ(s->agentConfigSha(), sha(config));

  WriteFile(root / "opt/nuvra/bin/nuvra", "v2");
  // The digests were taken at 0 s and are asked for at 30 s and 60 s. An age of exactly 60 s still
  // counts as fresh.
  for (const auto step : {30s, 30s}) {
    clock += step;
    (void)s->cycle();
    EXPECT_EQ(s->agentBinarySha(), sha("v1")) << "60 s old at most: kept";
  }
  // Now 61 s after the first digest, the first age checked here that is over the limit.
  clock += 1s;
  (void)s->cycle();
  EXPECT_EQ(s->agentBinarySha(), sha("v2")) << "older than 60 s: taken anew";

  // A manifest that matches what is installed changes nothing but is new.
  WriteFile(root / "opt/nuvra/bin/nuvra", "v3");
  // The digest is that of the installed v3, so the URL must not be fetched; nothing in this test
  // listens there. The digests are 1 s old at the next cycle, so only the new manifest can be the
  // reason to renew them.
  put("data/node/manifest.yaml",
      manifest("{source: {url: \"http://127.0.0.1:9/nuvra\"}, sha256: " + sha("v3") + "}",
               "{source: {value: \"old: config\\n\"}}"));
  clock += 1s;
  (void)s->cycle();
  EXPECT_EQ(s->agentBinarySha(), sha("v3")) << "a new manifest: taken anew";
  EXPECT_EQ(s->agentConfigSha(), sha(config));
  EXPECT_TRUE(s->manifest().has_value());
  EXPECT_EQ(condition("NuvraSeederAgentReady").Status, "True");
}

// The server's content does not match the digest in the manifest. The configuration in the same
// manifest is fine and new, yet it must stay out as well: an update is installed as a whole or not
// at all.
TEST_F(SeederTest, WrongDigestLeavesTheInstallationAlone) {
  FileServer server;
  server.put("/nuvra", "tampered");
  put("data/node/manifest.yaml",
      manifest("{source: {url: \"" + server.url("/nuvra") + "\"}, sha256: " + sha("genuine") + "}",
               "{source: {value: \"new: config\\n\"}}", setupCommand()));
  WriteFile(root / "opt/nuvra/bin/nuvra", "old agent");
  WriteFile(root / "etc/nuvra/daemon.yaml", "old: config\n");

  auto s = started();
  services.clearCalls();
  (void)s->cycle();
  EXPECT_EQ(ReadFile(root / "opt/nuvra/bin/nuvra"), "old agent");
  EXPECT_EQ(ReadFile(root / "etc/nuvra/daemon.yaml"), "old: config\n");
  EXPECT_FALSE(stdfs::exists(root / "setup-runs"));
  // No stop among the calls: the files are checked before any service is touched, so a bad
  // download costs no downtime.
  EXPECT_EQ(services.calls(), (std::vector<std::string>{"status nuvra"}));
  auto c = condition("NuvraSeederAgentReady");
  EXPECT_EQ(c.Status, "False");
  // The agent still runs, so its status check adds no error and the failed update gives the
  // reason. Compare FailedSetupCleansUpAndLeavesTheAgentStopped, where the check's error comes
  // first.
  EXPECT_EQ(c.Reason, "NuvraAgentSetupError");
  // Only the beginning is compared, because the rest of the message goes on to name the downloaded
  // file and its details.
  EXPECT_TRUE(
      c.Message.starts_with("Error downloading new binary, or sha256 hash is invalid: "
                            "Downloaded file "))
      << c.Message;
  EXPECT_NE(ReadFile(statusFile()).find("NuvraAgentSetupError"), std::string::npos);
}

TEST_F(SeederTest, FailedSetupCleansUpAndLeavesTheAgentStopped) {
  WriteFile(root / "opt/nuvra/bin/nuvra", "old agent");
  WriteFile(root / "etc/nuvra/daemon.yaml", "old: config\n");
  // Both the exit status and the text on standard error are looked for in the condition's message
  // below.
  WriteFile(root / "fail.sh", "#!/bin/sh\necho broken >&2\nexit 4\n");
  stdfs::permissions(root / "fail.sh", stdfs::perms::owner_all);
  put("data/node/manifest.yaml",
      manifest("{source: {value: new agent}}", "{source: {value: \"new: config\\n\"}}",
               "{agentSetupCommand: [\"" + (root / "fail.sh") + "\"]}"));
  auto s = started();
  services.clearCalls();
  (void)s->cycle();
  EXPECT_FALSE(stdfs::exists(root / "opt/nuvra/updated-agent/nuvra"));
  EXPECT_FALSE(stdfs::exists(root / "opt/nuvra/updated-agent/daemon.yaml"));
  EXPECT_FALSE(services.running("nuvra")) << "not started after a failed setup";
  // Setup comes after the three stops and fails, so neither disable nor start follows. Only the
  // status check still runs.
  EXPECT_EQ(services.calls(), (std::vector<std::string>{"stop nuvra", "stop nuvra-kubelet",
                                                        "stop docker", "status nuvra"}));
  auto c = condition("NuvraSeederAgentReady");
  // The stopped agent's status failure comes first among the errors.
  EXPECT_EQ(c.Reason, "NuvraAgentCheckError");
  EXPECT_NE(c.Message.find("exit status 4"), std::string::npos) << c.Message;
  EXPECT_NE(c.Message.find("broken"), std::string::npos) << c.Message;
  EXPECT_EQ(s->agentBinarySha(), "") << "digests are taken anew next cycle";
}

TEST_F(SeederTest, ConfigurationOnlyUpdateWithoutSetup) {
  // The same content as in the manifest, so the configuration is the part that differs.
  WriteFile(root / "opt/nuvra/bin/nuvra", "agent");
  WriteFile(root / "etc/nuvra/daemon.yaml", "old: config\n");
  WriteFile(root / "etc/nuvra/extensions/gone.tgz", "old");
  put("data/node/manifest.yaml",
      "files:\n- agent:\n    binary: {source: {value: agent}}\n"
      "    config: {source: {value: \"new: config\\n\"}}\n"
      "    setup: {skipAgentSetup: true, skipContainerEngineRestart: true}\n");
  auto s = started();
  services.clearCalls();
  (void)s->cycle();
  EXPECT_EQ(ReadFile(root / "etc/nuvra/daemon.yaml"), "new: config\n");
  EXPECT_FALSE(stdfs::exists(root / "etc/nuvra/extensions/gone.tgz"))
      << "a manifest without extensions empties the installed set";
  // Docker is left out because of skipContainerEngineRestart, and without a setup run there is no
  // disable. The agent still has to stop and start to read its new configuration.
  EXPECT_EQ(services.calls(), (std::vector<std::string>{"stop nuvra", "stop nuvra-kubelet",
                                                        "status nuvra", "start nuvra"}));
  EXPECT_TRUE(services.running("nuvra"));
}

TEST_F(SeederTest, StoreObjectsUpToTheLimit) {
  // One byte over the limit of 65576, and the next string is exactly at it, so the pair pins the
  // comparison to "greater than".
  const std::string above(65577, 'x');
  const std::string at(65576, 'y');
  put("data/node/daemon.yaml", above);
  WriteFile(root / "opt/nuvra/bin/nuvra", "agent");
  // The digest always matches the content passed in, so a refusal can come from the size alone.
  auto text = [&](const std::string& content) {
    return manifest(
        "{source: {value: agent}}",
        "{source: {secretStorePath: data/node/daemon.yaml}, sha256: " + sha(content) + "}",
        "{skipAgentSetup: true}");
  };
  put("data/node/manifest.yaml", text(above));
  auto s = started();
  (void)s->cycle();
  auto c = condition("NuvraSeederAgentReady");
  EXPECT_EQ(c.Reason, "NuvraAgentSetupError");
  EXPECT_NE(c.Message.find("The file \"data/node/daemon.yaml\" is too large to be loaded from the "
                           "secret store (65577 > 65576)"),
            std::string::npos)
      << c.Message;
  EXPECT_FALSE(stdfs::exists(root / "etc/nuvra/daemon.yaml"));

  put("data/node/daemon.yaml", at);
  // The object keeps its key, but its digest in the manifest changes. That makes the manifest a
  // new one and lets the next cycle try again without any step of the clock.
  put("data/node/manifest.yaml", text(at));
  (void)s->cycle();
  EXPECT_EQ(ReadFile(root / "etc/nuvra/daemon.yaml"), at);
}

TEST_F(SeederTest, TarArchiveWithDirectoryFirst) {
  FileServer server;
  const std::string agent = "#!/bin/sh\necho packed agent\n";
  stdfs::create_directories(root / "pack/bin");
  WriteFile(root / "pack/bin/nuvra", agent);
  // The directory entry precedes the file, so the unpacking has to get past an entry that is no
  // regular file. The digest in the manifest is that of the executable inside, not of the archive.
  server.put("/nuvra.tar.gz", makeTarGz(root / "pack", {"bin", "bin/nuvra"}));
  put("data/node/manifest.yaml", manifest("{source: {url: \"" + server.url("/nuvra.tar.gz") +
                                              "\"}, sha256: " + sha(agent) + "}",
                                          "{source: {value: \"a: 1\\n\"}}", setupCommand()));
  auto s = started();
  (void)s->cycle();
  EXPECT_EQ(ReadFile(root / "opt/nuvra/bin/nuvra"), agent)
      << condition("NuvraSeederAgentReady").Message;
  EXPECT_EQ(ReadFile(root / "setup-runs"), "ran\n");
}

TEST_F(SeederTest, StalledServerCostsOneStallGuard) {
  SilentServer silent;
  put("data/node/manifest.yaml",
      manifest("{source: {url: \"" + silent.url("/nuvra") + "\"}, sha256: " + sha("x") + "}",
               "{source: {value: \"a: 1\\n\"}}"));
  // Equal to the inline configuration, which leaves the executable as the part to be fetched.
  WriteFile(root / "etc/nuvra/daemon.yaml", "a: 1\n");
  auto s = started();
  (void)s->cycle();
  auto c = condition("NuvraSeederAgentReady");
  EXPECT_EQ(c.Reason, "NuvraAgentSetupError");
  // The cycle must come back with the failed request in the condition instead of waiting on the
  // server.
  EXPECT_NE(c.Message.find("Cannot get object from URL " + silent.url("/nuvra")), std::string::npos)
      << c.Message;
}

// Follows the agent's condition over a chain of cycles, each relying on the state left by the one
// before, so the steps cannot be reordered. A start after a cycle that ended with True gives
// Unknown, and a start after any other status counts as repeated and gives False.
TEST_F(SeederTest, AgentStartedOnlyWithAManifest) {
  services.setRunning("nuvra", false);
  auto s = started();
  (void)s->cycle();
  auto c = condition("NuvraSeederAgentReady");
  EXPECT_EQ(c.Status, "False");
  EXPECT_EQ(c.Reason, "NuvraAgentCheckError");
  EXPECT_EQ(c.Message, "Error checking service \"nuvra\" status: exit status 3");
  EXPECT_FALSE(services.running("nuvra"));

  // With a manifest whose agent is installed, a stopped agent is started.
  WriteFile(root / "opt/nuvra/bin/nuvra", "agent");
  // Both files match the coming manifest, so the cycle has nothing to install and only starts the
  // agent.
  WriteFile(root / "etc/nuvra/daemon.yaml", "a: 1\n");
  put("data/node/manifest.yaml",
      manifest("{source: {value: agent}}", "{source: {value: \"a: 1\\n\"}}"));
  (void)s->cycle();
  EXPECT_TRUE(services.running("nuvra"));
  c = condition("NuvraSeederAgentReady");
  EXPECT_EQ(c.Status, "False") << "a start right after a failed cycle counts as repeated";

  (void)s->cycle();
  EXPECT_EQ(condition("NuvraSeederAgentReady").Status, "True");
  services.setRunning("nuvra", false);
  (void)s->cycle();
  c = condition("NuvraSeederAgentReady");
  EXPECT_EQ(c.Status, "Unknown");
  EXPECT_EQ(c.Message, "Nuvra agent started successfuly");
  // The previous cycle had to start the agent and left Unknown, not True, so this second stop in a
  // row makes the next start a repeated one.
  services.setRunning("nuvra", false);
  (void)s->cycle();
  c = condition("NuvraSeederAgentReady");
  EXPECT_EQ(c.Status, "False");
  EXPECT_EQ(c.Message, "Nuvra agent repeated restart");

  // A manifest that disappears stays in use.
  ASSERT_TRUE(store().DeleteObject("data/node/manifest.yaml"));
  // The manifest is gone from the store by now, so a start in the next cycle proves that the
  // seeder works with the copy it holds.
  services.setRunning("nuvra", false);
  (void)s->cycle();
  EXPECT_TRUE(s->manifest().has_value());
  EXPECT_TRUE(services.running("nuvra"));
}

TEST_F(SeederTest, PreparationsUntilEachSucceededOnce) {
  persistenceErr = Error("disk not ready");
  auto s = started();
  (void)s->cycle();
  auto c = condition("NuvraSeederInstanceReady");
  EXPECT_EQ(c.Status, "False");
  EXPECT_EQ(c.Reason, "SeederInstanceSetupError");
  EXPECT_EQ(condition("NuvraSeederSecretStoreReady").Status, "True")
      << "only masters of the nuvraagent store count persistence for the store";
  persistenceErr.reset();
  (void)s->cycle();
  (void)s->cycle();
  // Over three cycles persistence fails, succeeds and is then left alone, which makes two calls.
  // The instance step succeeds at its first call and is not repeated.
  EXPECT_EQ(persistenceCalls, 2);
  EXPECT_EQ(instanceCalls, 1);
  EXPECT_EQ(condition("NuvraSeederInstanceReady").Status, "True");
}

TEST_F(SeederTest, MastersStoreServerFollowsPersistence) {
  set("is_master", true);
  set("secret_provider^type", "nuvraagent");
  persistenceErr = Error("disk not ready");
  // The objects go to root/store although the type is nuvraagent, so the master's status object
  // can be checked there as a file.
  localStore = true;
  Seeder s(deps());
  ASSERT_FALSE(s.initializeOnce());
  (void)s.cycle();
  EXPECT_EQ(servers.emergencyMade, 1);
  auto c = condition("NuvraSeederSecretStoreReady");
  EXPECT_EQ(c.Status, "False");
  EXPECT_EQ(c.Reason, "SecretStoreServerError");
  // The 0 at the end of the name is the node_ordinal from SetUp.
  EXPECT_TRUE(stdfs::exists(root / "store/data/master/status-master-seeder-0.yaml"));

  persistenceErr.reset();
  (void)s.cycle();
  EXPECT_EQ(servers.made, 2);
  EXPECT_EQ(servers.stopped, 1) << "the emergency server gives way to a regular one";
  EXPECT_EQ(condition("NuvraSeederSecretStoreReady").Status, "True");

  servers.completed = true;
  (void)s.cycle();
  // Cleared because the replacement made in this cycle reads the same flag and would be replaced
  // in turn.
  servers.completed = false;
  EXPECT_EQ(servers.made, 3) << "a server that stopped serving is replaced";
  c = condition("NuvraSeederSecretStoreReady");
  // The new server is already in place, but this cycle still reports why the old one ended.
  EXPECT_EQ(c.Message, "listener closed");
}

// A full replication pass that failed stays in the report, the log and the
// counters after partial passes that succeed.
TEST_F(SeederTest, AFailedFullReplicationPassStaysInView) {
  set("is_master", true);
  set("secret_provider^type", "nuvraagent");
  // Keeps the store itself working, so the replication status alone can make the condition False.
  localStore = true;
  AgentStoreServer::ReplicationStatus status;
  status.Started = true;
  // One entry for each of two peers, with an empty one for success. The last pass was partial and
  // fine, while the last full pass failed for one peer.
  status.Last.PeerSyncErrors = {std::nullopt, std::nullopt};
  status.LastFull.PeerSyncErrors = {std::nullopt, Error("master 1: connection refused")};
  status.LastWasFull = false;
  // A fresh seeder has counted none of these passes, so its first look adds 3 to the passes and 1
  // to the failures.
  status.FullResyncCounter = 3;
  status.FailedFullResyncCounter = 1;
  servers.replication = status;
  auto& passes = metrics::RuntimeOperations().WithLabelValues({"secret_store_full_resync"});
  auto& failures = metrics::RuntimeOperationsErrors().WithLabelValues({"secret_store_full_resync"});
  // The counters belong to the process and may already hold counts from other tests, so the test
  // compares differences.
  const double passesBefore = passes.Value();
  const double failuresBefore = failures.Value();
  Seeder s(deps());
  ASSERT_FALSE(s.initializeOnce());
  std::string logged;
  {
    testutil::LogCapture logs;
    (void)s.cycle();
    logged = logs.Text();
  }
  EXPECT_NE(logged.find("Nuvra secret store resynchronization errors encountered: "
                        "master 1: connection refused"),
            std::string::npos)
      << logged;
  auto c = condition("NuvraSeederSecretStoreReady");
  EXPECT_EQ(c.Status, "False");
  EXPECT_NE(c.Message.find("master 1: connection refused"), std::string::npos) << c.Message;
  EXPECT_EQ(passes.Value() - passesBefore, 3);
  EXPECT_EQ(failures.Value() - failuresBefore, 1);

  // A later full pass that succeeds clears the report; counts go on.
  servers.replication->LastFull = servers.replication->Last;
  servers.replication->LastWasFull = true;
  // Totals and not increments: going from 3 to 4 adds one pass, and the unchanged failure total of
  // 1 adds nothing.
  servers.replication->FullResyncCounter = 4;
  (void)s.cycle();
  EXPECT_EQ(condition("NuvraSeederSecretStoreReady").Status, "True");
  EXPECT_EQ(passes.Value() - passesBefore, 4);
  EXPECT_EQ(failures.Value() - failuresBefore, 1);
}

// The real server: in emergency mode while the persistent storage is not
// ready, on the directory afterwards; agents read through the protocol.
TEST_F(SeederTest, MasterServesItsStoreInEmergencyThenRegularMode) {
  namespace store = agent_store::testing;
  set("is_master", true);
  set("secret_provider^type", "nuvraagent");
  const std::string base = "secret_provider^nuvraagent^";
  set(base + "tls_certs", store::ServerCertPEM());
  set(base + "tls_key", store::ServerKeyPEM());
  set(base + "bind_address", "127.0.0.1");
  set(base + "port", -1);
  set(base + "local_storage_path", root / "secret-store");
  // One key per role: the master's is used for the seeder and the agent, the node's to check what
  // a plain node may read.
  for (const auto& k : {store::kMasterKey, store::kNodeKey}) {
    set(base + "access_keys^" + k.Role + "^access_key_id", k.AccessKeyID);
    set(base + "access_keys^" + k.Role + "^secret_access_key", k.SecretAccessKey);
    set(base + "access_keys^" + k.Role + "^role", k.Role);
  }
  persistenceErr = Error("disk not ready");

  int port = 0;
  // Takes port by reference, so a client made after a change of server goes to the new one, while
  // an existing client keeps its old address.
  auto clientFor = [&](const agent_store::AccessKey& key) {
    return std::make_unique<agent_store::RemoteStoreClient>(
        "https://127.0.0.1:" + std::to_string(port) + "/secret-store", key,
        store::TrustingClient());
  };
  // Makes the real server and notes its port, which the listener has before Start is called.
  serverHook = [&](bool emergency, config::Config& c) -> Result<std::unique_ptr<AgentStoreServer>> {
    auto made = createNewAgentStoreServer(emergency, c);
    if (!made) return std::unexpected(made.error());
    port = (*made)->httpsServer->GetListener()->port;
    return std::unique_ptr<AgentStoreServer>(std::move(*made));
  };
  // Makes a client at every request, which is how the seeder's own store follows the server from
  // the emergency port to the regular one.
  storeHook = [&](config::Config&) -> Result<std::unique_ptr<ObjectStore>> {
    return clientFor(store::kMasterKey);
  };
  const std::string statusKey = "data/master/status-master-seeder-0.yaml";
  {
    // The inner block ends the seeder before the last check, which needs its server to be stopped.
    Seeder s(deps());
    // No server is up yet and port is still 0, so initialisation has to succeed on such a master
    // without reaching the store.
    ASSERT_FALSE(s.initializeOnce());
    std::string logged;
    {
      testutil::LogCapture logs(log::kDebug);
      (void)s.cycle();
      logged = logs.Text();
    }
    // The seeder reads its own store past the gate: no manifest there yet.
    EXPECT_NE(logged.find("Manifest is not available in the secret store"), std::string::npos)
        << logged;
    // Through the client the gate would answer with an error, as the node's probe below shows. The
    // absence of this line proves that the manifest was looked up in the server's own store.
    EXPECT_EQ(logged.find("Checking/loading manifest in the secret store error"), std::string::npos)
        << logged;
    const int emergencyPort = port;
    ASSERT_GT(emergencyPort, 0);
    // The seeder's status went into the emergency store; anything else is
    // not answered for yet.
    auto status = clientFor(store::kMasterKey)->GetObject(statusKey);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_NE(status->Content.find("NuvraSeederSecretStoreReady"), std::string::npos);
    // The node must be told 503 and not "does not exist": the emergency store is empty because the
    // real one is not ready, and a node could otherwise act on objects that only seem to be
    // missing.
    auto probe = clientFor(store::kNodeKey)->GetObjectInfo("data/node/check");
    ASSERT_FALSE(probe);
    EXPECT_NE(probe.error().text().find("503"), std::string::npos) << probe.error().text();
    EXPECT_EQ(condition("NuvraSeederSecretStoreReady").Status, "False");
    // In emergency mode the status is served but does not reach the directory of the persistent
    // storage.
    EXPECT_FALSE(stdfs::exists(root / ("secret-store/" + statusKey)));

    persistenceErr.reset();
    (void)s.cycle();
    // A changed port shows that a second listener was made and that the first was not simply kept.
    EXPECT_NE(port, emergencyPort) << "a new server in regular mode";
    EXPECT_TRUE(stdfs::exists(root / ("secret-store/" + statusKey)));
    EXPECT_EQ(condition("NuvraSeederSecretStoreReady").Status, "True");

    // This master's agent reads the seeder's status; a node's key reads its
    // own space and nothing of the masters'.
    auto agent = clientFor(store::kMasterKey);
    status = agent->GetObject(statusKey);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->Content, ReadFile(root / ("secret-store/" + statusKey)));
    auto node = clientFor(store::kNodeKey);
    // The same key that gave 503 in emergency mode now gives a definite "does not exist", since
    // the regular server answers for its directory.
    EXPECT_TRUE(object_store::IsNotExist(node->GetObjectInfo("data/node/check").error()));
    auto refused = node->GetObject(statusKey);
    ASSERT_FALSE(refused);
    // The object is there, so the error has to be about permission and not about existence.
    EXPECT_TRUE(object_store::IsPermission(refused.error()));
  }
  // The seeder's end stopped its server.
  EXPECT_FALSE(clientFor(store::kMasterKey)->GetObjectInfo(statusKey));
}

TEST_F(SeederTest, MissingConfigurationIsRetried) {
  loadErr = Error("open /etc/nuvra/missing.yaml: no such file or directory");
  std::vector<std::string> reports;
  onReport = [&](const SeederReport& report) {
    EXPECT_EQ(report.cfg, nullptr);
    EXPECT_EQ(report.store, nullptr);
    EXPECT_FALSE(report.agentExtSha.has_value());
    reports.push_back(report.ownSha);
  };
  Seeder s(deps());
  auto err = s.initializeOnce();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "open /etc/nuvra/missing.yaml: no such file or directory");
  // One attempt makes one report, and the seeder's own digest is in it although the configuration
  // could not be loaded.
  EXPECT_EQ(reports, (std::vector<std::string>{sha("seeder executable")}));
  // The hook has replaced the reporting here, so the condition must have been set by the seeder
  // itself.
  auto c = condition("NuvraSeederInstanceReady");
  EXPECT_EQ(c.Status, "False");
  EXPECT_EQ(c.Reason, "SeederInstanceSetupError");

  // The store probe's failure is remembered while the configuration fails.
  loadErr.reset();
  set("secret_provider^type", "nosuch");
  EXPECT_TRUE(s.initializeOnce());
  loadErr = Error("broken");
  // This attempt fails at loading, before a new probe is possible. The text about 'nosuch' must
  // therefore be the one kept from the attempt before, joined to the new failure.
  err = s.initializeOnce();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("Unrecognized type 'nosuch' is specified for secret_provider.type"),
            std::string::npos)
      << err->text();
}

TEST_F(SeederTest, SleepsThePeriodPlusJitter) {
  auto s = started();
  for (int i = 0; i < 20; ++i) {
    Duration span = s->cycle();
    // The period is the 30s of node_monitor_period, and up to 1999 ms of jitter may come on top,
    // so the span lies between 30.000 s and 31.999 s.
    EXPECT_GE(span.ns, 30 * Duration::kSecond);
    EXPECT_LE(span.ns, 30 * Duration::kSecond + 1999 * Duration::kMillisecond);
  }
}

// The built executable without its configuration: it keeps retrying, writes
// its status file, and ends with 0 at SIGTERM. /var/lib is replaced by a
// directory of the test in a mount namespace of the child's own.
TEST(SeederBinary, MissingConfigurationRetriesUntilTerminated) {
  const char* binDir = std::getenv("NUVRA_BINARY_DIR");
  ASSERT_NE(binDir, nullptr);
  const std::string binary = std::string(binDir) + "/nuvra";
  TempDir root;
  stdfs::create_directories(root / "varlib");
  // The strings are built before the fork, so the child has only system calls left to make with
  // them.
  const std::string varLib = root / "varlib";
  const std::string missing = root / "missing.yaml";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order counts: first a mount namespace of its own, then private propagation, then the
    // bind mount. Without the private step the mount over /var/lib could spread to the namespace
    // of the test process. Exit status 77 tells the parent that the environment does not allow
    // this.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(varLib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    // A signal mask survives exec. Emptying it ensures that the SIGTERM sent below is not held
    // back by a mask inherited from the test process.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(binary.c_str(), binary.c_str(), "seeder", "--config", missing.c_str(), nullptr);
    ::_exit(127);
  }
  // The child writes to /var/lib, which is this directory in its namespace, so the parent finds
  // the file here.
  const std::string status = varLib + "/nuvra/status-seeder.yaml";
  std::string content;
  // Up to 600 rounds with 100 ms of sleep each, so the seeder gets about a minute to report its
  // failure.
  for (int i = 0; i < 600 && content.find("SeederInstanceSetupError") == std::string::npos; ++i) {
    int st = 0;
    // With WNOHANG the call returns 0 while the child runs, so the pid means that it has ended.
    // Apart from 77 any end is a failure, including 127 for an executable that could not be
    // started.
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no mount namespace here";
      FAIL() << "the seeder ended on its own";
    }
    std::this_thread::sleep_for(100ms);
    content = ReadFile(status);
  }
  EXPECT_NE(content.find("type: NuvraSeederInstanceReady"), std::string::npos) << content;
  EXPECT_NE(content.find("status: \"False\""), std::string::npos) << content;
  EXPECT_NE(content.find(missing), std::string::npos) << content;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int st = 0;
  // Waits without a limit and reaps the child. A seeder that ignored the signal would keep the
  // test here.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // True for a normal exit and false for death by a signal, so it shows that SIGTERM was handled.
  // The exit status has a meaning only in that case.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace nuvra::cmd
