/*
 * Tests the agent's start-up and its monitoring cycle against a scripted world. World implements
 * the interfaces the agent depends on, passes itself in through deps(), and writes the name of
 * each recorded call to one list, so a test can compare the exact order of steps across all
 * neighbours. Tests set an error or a flag, run startup() and then cycle(), and look at the steps,
 * the conditions in the registry and the returned sleep. Time moves only when a test changes the
 * clock, which makes grace periods exact. The crash test and the helper tests work on real
 * temporary files.
 */
#include "agent/cmd/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/utils/digest.h"
#include "platform/fs/replace_files.h"
#include "testing/testutil/killing_fs.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cmd {
namespace {

using namespace std::chrono_literals;
using communication::Time;

// The neighbours of one agent, scripted and recording every call in order;
// its clock stands still until a test moves it.
struct World : ConfigSource,
               AgentHost,
               AgentKubernetes,
               AgentControllers,
               AgentReporter,
               LoopPacer,
               Clock {
  testutil::TempDir root;
  std::shared_ptr<config::Config> cfg = config::New();
  // Shared by the fakes below, which append to it through their World pointer. Tests clear it
  // after the start-up when they want the steps of a cycle alone.
  std::vector<std::string> steps;
  Time clock = Time(std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(2026), std::chrono::month(1), std::chrono::day(1))));
  std::vector<Duration> slept;

  // Failures to script; empty means success.
  std::optional<std::string> loadErr, kernelErr, tmpfsErr, providerErr, initInstanceErr, runtimeErr,
      secretsErr, authErr, hostErr, kubeletRestartErr, livenessErr, podsErr;
  bool runtimeKnown = true, socat = true, kubeletRunning = true, runtimeRestarted = false;
  // A map keeps the names sorted, which fixes the order in which OptionalPackages hands them out.
  std::map<std::string, bool> packages{
      {"gluster", true}, {"nfs", true}, {"iscsi", true}, {"ceph", true}, {"git", true}};
  std::string executable;
  // Conditions carry the registry's clock: the world's, so records compare.
  conditions::ConditionRegistry registry{*this};

  World() {
    cfg->Set("nuvra^fixed^var_lib_dir", Value(root.path() + "/var/lib"));
    cfg->Set("nuvra^fixed^safe_config_dir", Value(root.path() + "/safe"));
    cfg->Set("http_server^enable", Value(true));
    cfg->Set("http_server^read_only_port", Value(int64_t{0}));
    // The blanks around the names are deliberate: the agent must trim them, since the expected
    // step is "runtime containerd" with a single space.
    cfg->Set("nuvra^setup^runtime_fallback_order", Value(" containerd , docker"));
    // The normal sleep between cycles is 30 seconds; the minimum of 5 is used after failures that
    // should be retried soon.
    cfg->Set("node_monitor_period", Value("30s"));
    cfg->Set("node_monitor_min_period", Value("5s"));
    cfg->Set("etcd_storage^path", Value(""));
    executable = root.path() + "/nuvra";
    // The agent hashes its own executable, so a real file with content has to exist at that path.
    std::ofstream(executable) << "binary";
    // Created up front because tests write the saved setup hash into this directory.
    std::filesystem::create_directories(root.path() + "/var/lib/nuvra");
  }

  // Turns a scripted failure into a Status: an unset optional is success, and a set one becomes an
  // error with that text.
  static Status result(const std::optional<std::string>& err) {
    if (err) return std::unexpected(Error(*err));
    return {};
  }

  class FakeRuntime : public cri::Controller {
   public:
    explicit FakeRuntime(World* w) : w_(w) {}
    cri::RestartResult RestartGuarded() override {
      w_->steps.push_back("restartGuarded");
      // The flag and the error are separate parts of the result, so a failed guarded restart can
      // be scripted whether or not a restart took place.
      cri::RestartResult r{w_->runtimeRestarted, std::nullopt};
      if (w_->runtimeErr) r.Err = Error(*w_->runtimeErr);
      return r;
    }
    // The agent itself only runs guarded restarts.
    Status HealthCheck() override { return std::unexpected(Error("not used by the agent")); }
    Status Stop() override { return std::unexpected(Error("not used by the agent")); }
    cri::RestartResult Restart() override { return {false, Error("not used by the agent")}; }

   private:
    World* w_;
  };

  class FakeKubelet : public kubelet::Controller {
   public:
    explicit FakeKubelet(World* w) : kubelet::Controller(exe::NewContext()), w_(w) {}
    bool IsKubeletRunning() const override {
      // The method is const, but the call can still be recorded because the list belongs to the
      // World behind the pointer.
      w_->steps.push_back("isKubeletRunning");
      return w_->kubeletRunning;
    }
    Status RestartKubelet() const override {
      w_->steps.push_back("restartKubelet");
      return result(w_->kubeletRestartErr);
    }

   private:
    World* w_;
  };

  class FakeSecrets : public secrets::Controller {
   public:
    explicit FakeSecrets(World* w) : w_(w) {}
    Status UpdateAndRestartAllOnChange(const std::string&, const std::string&, const std::string&,
                                       secrets::Time) override {
      w_->steps.push_back("updateSecrets");
      return result(w_->secretsErr);
    }

   private:
    World* w_;
  };

  class FakeProvider : public cloud_provider::NuvraCloudProvider {
   public:
    explicit FakeProvider(World* w) : w_(w) {}
    Status InitConfig(config::Config&) override { return {}; }
    Status InitInstance() override {
      w_->steps.push_back("initInstance");
      return result(w_->initInstanceErr);
    }
    Status SeederInitInstance() override { return {}; }
    Status SeederInitPersistence() override { return {}; }

   private:
    World* w_;
  };

  Status Load() override {
    steps.push_back("loadConfig");
    return result(loadErr);
  }
  std::shared_ptr<config::Config> Current() override { return cfg; }

  system::Platform HostPlatform() override {
    steps.push_back("platform");
    return system::Platform{};
  }
  void AssertPlatformSupported(system::Platform&, config::Config&) override {
    steps.push_back("assertPlatform");
  }
  void CheckDiskSpace(system::Platform&, const std::string& path) override {
    // The path is part of the step, so the order test also checks which directory is measured.
    steps.push_back("disk " + path);
  }
  Status LoadKernelModules(config::Config&) override {
    steps.push_back("kernelModules");
    return result(kernelErr);
  }
  Status EnsureDirTmpfs(const std::string&) override {
    steps.push_back("tmpfs");
    return result(tmpfsErr);
  }
  void FinishInterruptedWrites(const config::Config& c) override {
    steps.push_back("finishWrites");
    // Not a fake: it repairs the files on disk for real, and the test of the interrupted save
    // depends on that. Only the safe configuration directory is passed.
    finishInterruptedWrites(c, fs::Os(), {{c.SafeConfigDir(), true}});
  }
  bool CheckSocatInstalled() override {
    steps.push_back("socat");
    return socat;
  }
  std::vector<std::pair<std::string, bool>> OptionalPackages() override {
    return {packages.begin(), packages.end()};
  }
  Status ValidateHostname() override {
    steps.push_back("hostname");
    return result(hostErr);
  }
  Status AuthenticateRegistries() override {
    steps.push_back("authenticate");
    return result(authErr);
  }

  Result<std::string> KubeletNodeName(config::Config&) override {
    steps.push_back("nodeName");
    // The kubelet never knows the name in this world, so each start-up and cycle also covers the
    // failing lookup, which must not stop the agent.
    return std::unexpected(Error("no kubelet"));
  }
  Status IsKubeletAlive(config::Config&) override {
    steps.push_back("isKubeletAlive");
    return result(livenessErr);
  }
  Status IsKubeSystemPodsAlive(config::Config&) override {
    steps.push_back("pods");
    return result(podsErr);
  }

  bool SelectContainerRuntime(const std::string& name) override {
    steps.push_back("runtime " + name);
    return runtimeKnown;
  }
  std::unique_ptr<cri::Controller> NewContainerRuntimeController() override {
    // Controllers are created anew on request and keep no state of their own; what they answer
    // comes from the World, so a script changed between cycles takes effect at once.
    return std::make_unique<FakeRuntime>(this);
  }
  Result<std::unique_ptr<cloud_provider::NuvraCloudProvider>> GetCloudProvider(
      config::Config&) override {
    steps.push_back("provider");
    if (providerErr) return std::unexpected(Error(*providerErr));
    return std::make_unique<FakeProvider>(this);
  }
  std::unique_ptr<secrets::Controller> NewSecretsController() override {
    return std::make_unique<FakeSecrets>(this);
  }
  std::unique_ptr<kubelet::Controller> NewKubeletController() override {
    return std::make_unique<FakeKubelet>(this);
  }

  void StartMetricsServer(bool, int64_t) override { steps.push_back("metrics"); }
  void ReportConditions(config::Config&, const std::string&, const std::string&, Time) override {
    steps.push_back("report");
  }

  // Recorded without waiting and without moving the clock.
  void Sleep(Duration d) override { slept.push_back(d); }
  // A fixed jitter makes the sleep exact: 30 s becomes 30.25 s and 5 s becomes 5.25 s.
  int64_t JitterMillis() override { return 250; }

  WallTime Now() const override { return clock; }
  // Both clocks come from the same value, so moving it shifts wall time and monotonic time
  // together.
  MonotonicTime MonotonicNow() const override { return MonotonicTime(clock.time_since_epoch()); }

  // The agent receives plain pointers into this World, so the World must be declared before the
  // agent and outlive it.
  AgentDeps deps() {
    AgentDeps d;
    d.executable = executable;
    d.config = this;
    d.host = this;
    d.kubernetes = this;
    d.controllers = this;
    d.reporter = this;
    d.pacer = this;
    d.clock = this;
    d.conditions = &registry;
    return d;
  }

  std::optional<communication::NuvraCondition> condition(std::string_view type) const {
    return registry.Get(type);
  }
};

class AgentTest : public ::testing::Test {
 protected:
  World w_;
};

TEST_F(AgentTest, StartupRunsEveryStepInOrder) {
  Agent a(w_.deps());
  // An empty result means that the agent may go on to its cycles; a number is the exit status to
  // end with.
  ASSERT_EQ(a.startup(), std::nullopt);
  // Two orders matter here: finishWrites comes before provider and updateSecrets, which depend on
  // the files it repairs, and the guarded runtime restart runs once early and once more at the
  // end.
  const std::vector<std::string> want = {
      "loadConfig",         "nodeName",      "metrics",        "platform", "assertPlatform",
      "runtime containerd", "kernelModules", "restartGuarded", "tmpfs",    "finishWrites",
      "nodeName",           "provider",      "initInstance",   "socat",    "disk /mnt/master-pd",
      "updateSecrets",      "authenticate",  "restartGuarded"};
  EXPECT_EQ(w_.steps, want);
  // No setup hash was saved: the installation is not recognised.
  auto ready = w_.condition("NuvraAgentInstanceReady");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, "False");
  EXPECT_EQ(ready->Reason, "AgentHashError");
  EXPECT_EQ(a.savedSha(), "");
  // The start-up counts as a successful probe, so the grace period for the kubelet begins now and
  // not at zero.
  EXPECT_EQ(a.lastKubeletSuccess(), w_.clock);
}

TEST_F(AgentTest, SavedHashMatchesTheInstallation) {
  {
    // A first agent is needed just to compute the digest of this installation, which is then saved
    // as the setup would leave it.
    Agent probe(w_.deps());
    ASSERT_EQ(probe.startup(), std::nullopt);
    // The blanks and the newline around the digest check that it is trimmed when read; otherwise
    // the comparison would fail.
    std::ofstream(w_.root.path() + "/var/lib/nuvra/stage-hash-setup")
        << "  " << probe.agentSha() << "\n";
  }
  Agent a(w_.deps());
  ASSERT_EQ(a.startup(), std::nullopt);
  EXPECT_EQ(a.savedSha(), a.agentSha());
  (void)a.cycle();
  EXPECT_EQ(w_.condition("NuvraAgentInstanceReady")->Status, "True");
  // A different saved digest is only a condition, never the end.
  std::ofstream(w_.root.path() + "/var/lib/nuvra/stage-hash-setup") << "other";
  // The saved digest is read during the start-up, so a new agent is needed to notice the changed
  // file.
  Agent b(w_.deps());
  ASSERT_EQ(b.startup(), std::nullopt);
  (void)b.cycle();
  EXPECT_EQ(w_.condition("NuvraAgentInstanceReady")->Reason, "AgentHashError");
}

TEST_F(AgentTest, StartupFailuresEndWithStatusOne) {
  struct FailureCase {
    std::string name;
    std::function<void(World&)> arrange;
    // The last step the agent may take. Comparing it with the end of the list proves that nothing
    // runs after the failure.
    std::string lastStep;
  };
  const std::vector<FailureCase> cases = {
      {"configuration", [](World& w) { w.loadErr = "bad yaml"; }, "loadConfig"},
      {"runtime", [](World& w) { w.runtimeKnown = false; }, "runtime containerd"},
      {"tmpfs", [](World& w) { w.tmpfsErr = "mount failed"; }, "tmpfs"},
      {"provider", [](World& w) { w.providerErr = "unknown"; }, "provider"},
      {"instance", [](World& w) { w.initInstanceErr = "no volume"; }, "initInstance"},
      {"socat", [](World& w) { w.socat = false; }, "socat"},
  };
  for (const auto& c : cases) {
    // A world of its own for each case, so neither a scripted failure nor files on disk carry over
    // to the next.
    World w;
    c.arrange(w);
    Agent a(w.deps());
    EXPECT_EQ(a.startup(), 1) << c.name;
    ASSERT_FALSE(w.steps.empty());
    EXPECT_EQ(w.steps.back(), c.lastStep) << c.name;
  }
}

TEST_F(AgentTest, StartupGoesOnPastLoggedFailures) {
  // These errors are logged or turned into conditions; the start-up must still return an empty
  // result.
  w_.kernelErr = "modprobe";
  w_.runtimeErr = "no runtime";
  w_.secretsErr = "no store";
  w_.authErr = "no registry";
  w_.packages["nfs"] = false;
  w_.packages["git"] = false;
  // A configured instance and applied secrets skip their one-time steps.
  std::filesystem::create_directories(w_.root.path() + "/safe/current");
  // The file is empty: that it exists is enough to mark the instance as configured.
  std::ofstream(w_.root.path() + "/safe/box.properties") << "";
  std::ofstream(w_.root.path() + "/safe/current/ca.crt") << "x";
  Agent a(w_.deps());
  ASSERT_EQ(a.startup(), std::nullopt);
  for (const char* skipped : {"provider", "initInstance", "updateSecrets"}) {
    EXPECT_EQ(std::count(w_.steps.begin(), w_.steps.end(), skipped), 0) << skipped;
  }
  auto packages = w_.condition("NuvraAgentOptionalPackagesInstalled");
  ASSERT_TRUE(packages);
  EXPECT_EQ(packages->Status, "False");
  // The missing packages are joined with a semicolon into the reason, and those that are installed
  // do not appear.
  EXPECT_EQ(packages->Reason, "git;nfs");
  EXPECT_EQ(w_.condition("NuvraAgentContainerEngineReady")->Status, "False");
}

// The agent was killed while it replaced current/: the start-up finishes
// the save before it looks whether the node holds secrets, so a node whose
// store is out of reach starts with the new set whole.
TEST_F(AgentTest, ASaveCutShortIsFinishedBeforeTheSecretsAreLookedAt) {
  const std::string current = w_.root.path() + "/safe/current";
  std::filesystem::create_directories(current);
  std::ofstream(current + "/ca.crt") << "old";
  std::ofstream(w_.root.path() + "/safe/box.properties") << "";
  const fs::ReplaceOptions whole{.RemoveOthers = true};
  // Killed before each change of the save in turn.
  int changes = 0;
  {
    testutil::TempDir scratch;
    // With 0 the save is not interrupted, so this run can count its changes.
    testutil::KillingFs counting(fs::Os(), 0);
    ASSERT_TRUE(fs::ReplaceFiles(counting, scratch / "current", {{"ca.crt", {"x", 0600}}}, whole));
    changes = counting.changes();
  }
  bool sawOld = false, sawNew = false;
  for (int n = 1; n <= changes; ++n) {
    // Each round starts from the same old set; otherwise a save finished in the previous round
    // would hide what this one does.
    std::filesystem::remove_all(current);
    std::filesystem::create_directories(current);
    std::ofstream(current + "/ca.crt") << "old";
    // The outcome must be "killed": a save that ran to its end would make the round prove nothing.
    ASSERT_EQ(testutil::RunKilledAt(n,
                                    [&](fs::Fs& files) {
                                      return fs::ReplaceFiles(files, current,
                                                              {{"ca.crt", {"new", 0600}},
                                                               {"kubelet.key", {"key", 0600}}},
                                                              whole)
                                          .has_value();
                                    }),
              testutil::CrashOutcome::kKilled);
    World w;
    // The new world has its own root, so it is pointed at the directory that the killed save left
    // behind.
    w.cfg->Set("nuvra^fixed^safe_config_dir", Value(w_.root.path() + "/safe"));
    Agent a(w.deps());
    ASSERT_EQ(a.startup(), std::nullopt);
    const std::string ca = testutil::ReadFile(current + "/ca.crt");
    const bool key = std::filesystem::exists(current + "/kubelet.key");
    // Either the old set alone or the new set with both files. A new certificate without the key,
    // or the old one beside it, would be a mixture.
    EXPECT_TRUE((ca == "old" && !key) || (ca == "new" && key)) << "change " << n;
    sawOld = sawOld || ca == "old";
    sawNew = sawNew || ca == "new";
  }
  // Both outcomes must occur, which shows that the kills fell on both sides of the point where the
  // save starts to count.
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}

TEST_F(AgentTest, CycleRunsEveryStepInOrderAndSleepsThePeriodWithJitter) {
  Agent a(w_.deps());
  ASSERT_EQ(a.startup(), std::nullopt);
  // Drops the steps of the start-up, so the list below is what one cycle does.
  w_.steps.clear();
  Duration sleep = a.cycle();
  const std::vector<std::string> want = {"hostname",         "authenticate",   "nodeName",
                                         "isKubeletRunning", "isKubeletAlive", "pods",
                                         "restartGuarded",   "updateSecrets",  "report"};
  EXPECT_EQ(w_.steps, want);
  // The sleep is returned to the caller and not taken inside the cycle: 30 s plus the jitter of
  // 250 ms.
  EXPECT_EQ(sleep.ns, 30 * Duration::kSecond + 250 * Duration::kMillisecond);
  EXPECT_EQ(w_.condition("NuvraAgentKubeletReady")->Status, "True");
  EXPECT_EQ(w_.condition("NuvraAgentKubernetesReady")->Status, "True");
}

TEST_F(AgentTest, OnlyRestartAndSecretsFailuresShortenTheSleep) {
  struct SleepCase {
    std::string name;
    std::function<void(World&)> arrange;
    int64_t seconds;
  };
  // The number is the sleep in seconds before jitter. Failures that only become conditions or log
  // lines keep the 30 s, and a stopped kubelet that restarts well does not count as a failure.
  const std::vector<SleepCase> cases = {
      {"nothing failed", [](World&) {}, 30},
      {"registry authentication", [](World& w) { w.authErr = "denied"; }, 30},
      {"host name", [](World& w) { w.hostErr = "has _"; }, 30},
      {"liveness within grace", [](World& w) { w.livenessErr = "refused"; }, 30},
      {"kube-system pods", [](World& w) { w.podsErr = "pod x is not ready"; }, 30},
      {"kubelet restart",
       [](World& w) {
         w.kubeletRunning = false;
         w.kubeletRestartErr = "cannot start";
       },
       5},
      {"kubelet restarted fine", [](World& w) { w.kubeletRunning = false; }, 30},
      {"runtime guarded restart", [](World& w) { w.runtimeErr = "unhealthy"; }, 5},
      {"secrets", [](World& w) { w.secretsErr = "store down"; }, 5},
  };
  for (const auto& c : cases) {
    World w;
    Agent a(w.deps());
    ASSERT_EQ(a.startup(), std::nullopt) << c.name;
    // Arranged after the start-up, so the failure is met by the cycle alone.
    c.arrange(w);
    EXPECT_EQ(a.cycle().ns, c.seconds * Duration::kSecond + 250 * Duration::kMillisecond) << c.name;
  }
}

TEST_F(AgentTest, StoppedKubeletIsRestartedEveryCycle) {
  Agent a(w_.deps());
  ASSERT_EQ(a.startup(), std::nullopt);
  w_.kubeletRunning = false;
  w_.kubeletRestartErr = "cannot start";
  // The clock does not move between the rounds: a stopped kubelet is restarted at once each time,
  // without the grace period that a failing liveness probe gets.
  for (int i = 0; i < 3; ++i) {
    w_.steps.clear();
    (void)a.cycle();
    EXPECT_EQ(std::count(w_.steps.begin(), w_.steps.end(), "restartKubelet"), 1) << i;
  }
  EXPECT_EQ(w_.condition("NuvraAgentKubeletReady")->Status, "False");
}

TEST_F(AgentTest, FailingLivenessRestartsOnlyAfterTheGracePeriod) {
  Agent a(w_.deps());
  ASSERT_EQ(a.startup(), std::nullopt);
  const Time start = w_.clock;
  w_.livenessErr = "connection refused";
  // (seconds since the start-up, restart expected)
  const std::vector<std::pair<int, bool>> cycles = {
      {0, false}, {30, false}, {120, false}, {121, true}, {200, false}, {241, false}, {242, true}};
  // The grace is 120 seconds and must be exceeded: 120 is not enough, 121 restarts. The restart
  // begins a new period, so 241 (120 after it) waits and 242 (121 after it) restarts again.
  for (const auto& [seconds, restart] : cycles) {
    // Set from the start and not added up, so the numbers in the table are absolute.
    w_.clock = start + std::chrono::seconds(seconds);
    w_.steps.clear();
    (void)a.cycle();
    EXPECT_EQ(std::count(w_.steps.begin(), w_.steps.end(), "restartKubelet"), restart ? 1 : 0)
        << seconds;
    // Pods are checked only after a successful liveness probe.
    EXPECT_EQ(std::count(w_.steps.begin(), w_.steps.end(), "pods"), 0) << seconds;
  }
  // A liveness restart is not the service restart the condition follows.
  EXPECT_EQ(w_.condition("NuvraAgentKubeletReady")->Status, "True");
  // A successful probe resets the count.
  w_.livenessErr.reset();
  w_.clock = start + 300s;
  (void)a.cycle();
  EXPECT_EQ(a.lastKubeletSuccess(), w_.clock);
  w_.livenessErr = "refused";
  // This is 120 seconds after the success at 300, which is still within the grace. Counted from
  // the restart at 242 it would be 178 and would bring another restart.
  w_.clock = start + 420s;
  w_.steps.clear();
  (void)a.cycle();
  EXPECT_EQ(std::count(w_.steps.begin(), w_.steps.end(), "restartKubelet"), 0);
}

TEST(AgentHelpers, ProcessHashAndNodeName) {
  testutil::TempDir tmp;
  const std::string exe = tmp.path() + "/nuvra-bin";
  std::ofstream(exe) << "x";
  EXPECT_FALSE(checkProcessHash(exe, ""));
  auto err = checkProcessHash("nuvra", tmp.path() + "/missing.yaml");
  ASSERT_TRUE(err);
  // The failures are gathered into one list error instead of stopping at the first.
  EXPECT_TRUE(err->IsList());

  // A relative name that is not a file hashes as empty content.
  AgentHash relative = getAgentHash("no-such-nuvra", "");
  AgentHash empty = getAgentHash("", "");
  EXPECT_EQ(relative.agent, empty.agent);
  EXPECT_EQ(relative.binary, utils::kEmptySha256);
  // A file that exists does change the digest, so the equal digests above come from the missing
  // file and not from a constant result.
  EXPECT_NE(getAgentHash(exe, "").agent, empty.agent);

  auto cfg = config::New();
  cfg->Set("nuvra^fixed^var_lib_dir", Value(tmp.path()));
  // A kubelet lookup that succeeds with an empty name, as opposed to one that fails.
  auto none = [](config::Config&) -> Result<std::string> { return std::string(); };
  EXPECT_EQ(getKubernetesNodeName(nullptr, none).name, "");
  EXPECT_EQ(getKubernetesNodeName(cfg.get(), none).name, "");
  // Having no name from either source is not an error; the caller just gets an empty string.
  EXPECT_FALSE(getKubernetesNodeName(cfg.get(), none).err);
  std::filesystem::create_directories(tmp.path() + "/nuvra");
  std::ofstream(tmp.path() + "/nuvra/kubernetes-node-identifier") << " node-1\n";
  // With nothing from the kubelet the name comes from the file, without the blank and the newline
  // around it.
  EXPECT_EQ(getKubernetesNodeName(cfg.get(), none).name, "node-1");
  auto kubelet = [](config::Config&) -> Result<std::string> { return std::string("kubelet-1"); };
  // The file is still there, so this shows that a name from the kubelet takes precedence over it.
  EXPECT_EQ(getKubernetesNodeName(cfg.get(), kubelet).name, "kubelet-1");
}

}  // namespace
}  // namespace nuvra::cmd
