/*
 * Runs UpdateAndRestartAllOnChange against a temporary safe directory and checks the files,
 * checksums, restarts, logs and metrics that follow. TestController returns a pass chosen by the
 * test, and its fake runtime and kubelet append to one Calls list, so a test sets c_.pass, calls
 * run() and compares the order of what take() gives back. The fixture installs its own
 * configuration as the process's current one and puts the previous one back, so these tests cannot
 * share a process with others running at the same time. One test uses the real master pass
 * instead, and another kills the save at each change in turn.
 */
#include "agent/pkg/dist/secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/cri.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/files.h"
#include "platform/digest/digest.h"
#include "platform/yaml/yaml.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/killing_fs.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::secrets {
namespace {

namespace stdfs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The mask drops the file type bits, so a directory whose st_mode is 040700 gives 0700. A path
// that cannot be read gives 0, which matches none of the modes expected here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What the controller asked of the node's components, in order.
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;  // guarded by mu
  void add(std::string call) {
    std::lock_guard lock(mu);
    list.push_back(std::move(call));
  }
  // Empties the list as it returns it, so the next comparison sees only the calls made since this
  // one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
};

// Records Stop and Restart before returning the error given for them, so a failed step still shows
// in the list. RestartGuarded and HealthCheck record nothing.
class FakeRuntime : public cri::Controller {
 public:
  FakeRuntime(Calls& calls, std::optional<Error> stopErr, std::optional<Error> restartErr)
      : calls_(calls), stopErr_(std::move(stopErr)), restartErr_(std::move(restartErr)) {}
  cri::RestartResult RestartGuarded() override { return {}; }
  Status HealthCheck() override { return {}; }
  Status Stop() override {
    calls_.add("runtime stop");
    if (stopErr_) return std::unexpected(*stopErr_);
    return {};
  }
  cri::RestartResult Restart() override {
    calls_.add("runtime restart");
    // Restarted is true even when the restart fails; the failure reaches the controller through
    // Err alone.
    return {.Restarted = true, .Err = restartErr_};
  }

 private:
  Calls& calls_;
  std::optional<Error> stopErr_;
  std::optional<Error> restartErr_;
};

// Replaces the restart itself but not the stop: stopping still runs the base class's code, which
// ends in the service manager below and shows up as "service stop kubelet".
class FakeKubelet : public kubelet::Controller {
 public:
  FakeKubelet(Calls& calls, std::optional<Error> err)
      : kubelet::Controller(exe::Context()), calls_(calls), err_(std::move(err)) {}
  Status RestartKubelet() const override {
    calls_.add("kubelet restart");
    if (err_) return std::unexpected(*err_);
    return {};
  }

 protected:
  // The service manager: records what it is asked.
  system::Controller serviceController() const override {
    // The lambda takes a pointer to the list instead of this, so the returned controller may
    // outlive the fake. The Calls object must outlive both.
    Calls* c = &calls_;
    return system::Controller(exe::Context().WithRunFunc([c](exe::Process& p) -> Status {
      // The last argument is taken as the script and searched as plain text, so there must be at
      // least one argument. A script with "stop" anywhere in it counts as a stop, and one that
      // does not name the kubelet's service is recorded with "?".
      const std::string& script = p.Args.back();
      const bool stop = script.find("stop") != std::string::npos;
      const bool kubelet = script.find(kubelet::kKubeletService) != std::string::npos;
      c->add(std::string(stop ? "service stop " : "service other ") + (kubelet ? "kubelet" : "?"));
      return {};
    }));
  }

 private:
  Calls& calls_;
  std::optional<Error> err_;
};

// The controller with the node's components replaced, and the pass's
// outcome given by the test.
class TestController : public Controller {
 public:
  // files: what current/ is saved through (null: the operating system).
  explicit TestController(fs::Fs* files = nullptr)
      : Controller(
            exe::Context(),
            Components{
                .Runtime =
                    [this] {
                      // The errors are read when the controller asks for a runtime, not when it is
                      // built, so a test can set them between two calls. The lambdas hold this and
                      // the fakes refer to calls, so a TestController must stay where it was
                      // constructed.
                      return std::make_unique<FakeRuntime>(calls, runtimeStopErr,
                                                           runtimeRestartErr);
                    },
                .Kubelet = [this] { return std::make_unique<FakeKubelet>(calls, kubeletErr); },
            },
            {}, files) {}

  Calls calls;
  // What the faked pass returns: a result to apply, or an Error to make the pass fail. It stays as
  // set until the test changes it, so a second run() sees the same secrets as the first.
  Result<SecretsResult> pass = SecretsResult{};
  std::optional<Error> runtimeStopErr;
  std::optional<Error> runtimeRestartErr;
  std::optional<Error> kubeletErr;

 protected:
  Result<SecretsResult> calculateSecrets(config::Config&, object_store::ObjectStore&,
                                         const std::string&, const std::string&,
                                         Time) const override {
    return pass;
  }
};

// A snapshot of the step's metrics. They belong to the process and keep growing from test to test,
// so tests compare the difference of two snapshots and not the values themselves.
struct Counts {
  double calls = 0;
  double errors = 0;
  uint64_t observed = 0;
};
Counts counts() {
  return {
      metrics::RuntimeOperations().WithLabelValues({kCheckSecretsOperation}).Value(),
      metrics::RuntimeOperationsErrors().WithLabelValues({kCheckSecretsOperation}).Value(),
      metrics::RuntimeOperationsLatencyMicroseconds()
          .WithLabelValues({kCheckSecretsOperation})
          .Read()
          .count,
  };
}

const std::vector<std::string> kWorkerRestart = {"service stop kubelet", "kubelet restart"};
// The kubelet is down for the whole time the runtime is stopped and started, and comes back last.
const std::vector<std::string> kMasterRestart = {"service stop kubelet", "runtime stop",
                                                 "runtime restart", "kubelet restart"};

// Builds the runtime configuration in the shape of the worker pass: the same list under both keys,
// in the dynamic discovery group. The keys are read back as a path, such as
// "master_addresses^nuvra_dynamic_master_discovery".
Value::Map masterAddresses(const std::vector<std::string>& addresses) {
  Value::List list(addresses.begin(), addresses.end());
  return {{"master_addresses", Value(Value::Map{{"nuvra_dynamic_master_discovery", list}})},
          {"etcd_addresses", Value(Value::Map{{"nuvra_dynamic_master_discovery", list}})}};
}

class SecretsControllerTest : public ::testing::Test {
 public:
  // Sets up a worker node with two secret files and two masters; tests of a master set is_master
  // themselves.
  void SetUp() override {
    previous_ = config::Current();
    cfg_ = config::New();
    cfg_->SetMerge(config::kSafeConfigDirKey, Value(safe()));
    cfg_->SetMerge("is_master", Value(false));
    cfg_->SetMerge(config::kSecretProviderTypeKey, Value("dir"));
    // Each call opens the store before the pass, even though the faked pass never reads it, so the
    // provider has to be one that can be opened.
    cfg_->SetMerge("secret_provider^dir^path", Value(dir_.path() + "/store"));
    config::SetCurrent(cfg_);
    c_.pass = SecretsResult{.Files = {{"ca.crt", "CA"}, {"kubelet.key", "KEY"}},
                            .Runtime = masterAddresses({"10.0.0.1", "10.0.0.2"})};
  }
  void TearDown() override { config::SetCurrent(previous_); }

  std::string safe() const { return dir_.path() + "/safe"; }
  std::string current() const { return safe() + "/current"; }
  std::string checksum() const { return ReadFile(safe() + "/current-checksum"); }
  std::string mastersChecksum() const { return ReadFile(safe() + "/current-masters-checksum"); }

  Status run() { return c_.UpdateAndRestartAllOnChange("node-1", "binsha", "cfgsha", Time{}); }

  // One applied call, so that the test starts from a node in step.
  void applied() {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. The restart calls of this run are dropped.
    ASSERT_TRUE(run());
    c_.calls.take();
  }

  TempDir dir_;
  std::shared_ptr<config::Config> previous_;
  std::shared_ptr<config::Config> cfg_;
  TestController c_;
};

TEST_F(SecretsControllerTest, FirstCallSavesRestartsAndRecordsAndAnUnchangedOneOnlyRecords) {
  const Counts before = counts();
  ASSERT_TRUE(run());
  EXPECT_EQ(c_.calls.take(), kWorkerRestart);
  EXPECT_EQ(modeOf(current()), 0700u);
  EXPECT_EQ(ReadFile(current() + "/ca.crt"), "CA");
  EXPECT_EQ(modeOf(current() + "/kubelet.key"), 0600u);
  EXPECT_EQ(checksum(), digest::DoubleSha256SumMapStr(c_.pass->Files));
  // The runtime checksum is taken over the YAML text of the pass's map, not over the merged
  // configuration. That is why overwriting a merged address below causes no restart.
  EXPECT_EQ(mastersChecksum(), digest::Sha256Hex(yaml::Write(Value(c_.pass->Runtime))));
  EXPECT_EQ(modeOf(safe() + "/current-checksum"), 0600u);
  EXPECT_EQ(modeOf(safe() + "/current-masters-checksum"), 0600u);
  EXPECT_EQ(cfg_->GetStringSlice("master_addresses^nuvra_dynamic_master_discovery"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // Nothing changed: no save, no restart, the addresses merged again
  // (here after something else overwrote them) and both checksums kept.
  cfg_->SetMerge("master_addresses^nuvra_dynamic_master_discovery", Value(Value::List{"x"}));
  const std::string sum = checksum();
  testutil::LogCapture log(log::kDebug);
  ASSERT_TRUE(run());
  EXPECT_TRUE(c_.calls.take().empty());
  EXPECT_EQ(log.Text().find("Saving the cluster secrets"), std::string::npos);
  EXPECT_NE(log.Text().find("Merging runtime config: "), std::string::npos);
  EXPECT_EQ(cfg_->GetStringSlice("master_addresses^nuvra_dynamic_master_discovery"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(checksum(), sum);

  const Counts after = counts();
  // Both calls count and both are timed, although the second one had nothing to do.
  EXPECT_EQ(after.calls - before.calls, 2);
  EXPECT_EQ(after.errors - before.errors, 0);
  EXPECT_EQ(after.observed - before.observed, 2u);
}

TEST_F(SecretsControllerTest, WhatTheNodeHoldsDecidesSaveAndRestart) {
  struct Case {
    std::string name;
    std::function<void(SecretsControllerTest&)> disturb;
    // Whether the file set has to be written again. The restart is expected in every case; the
    // cases with false disturb only the runtime configuration's side.
    bool saved;
  };
  const std::vector<Case> cases = {
      {"file edited by hand",
       [](SecretsControllerTest& t) { WriteFile(t.current() + "/ca.crt", "EDITED"); }, true},
      {"stray file in current",
       [](SecretsControllerTest& t) { WriteFile(t.current() + "/stray", "x"); }, true},
      {"files checksum deleted",
       [](SecretsControllerTest& t) { stdfs::remove(t.safe() + "/current-checksum"); }, true},
      {"new files in the store",
       [](SecretsControllerTest& t) { t.c_.pass->Files["ca.crt"] = "NEW CA"; }, true},
      {"masters checksum deleted",
       [](SecretsControllerTest& t) { stdfs::remove(t.safe() + "/current-masters-checksum"); },
       false},
      {"a master address discovered",
       [](SecretsControllerTest& t) {
         t.c_.pass->Runtime = masterAddresses({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Brings the node in step before the case disturbs it. Changes to the pass carry over: the
    // "NEW CA" of the fourth case is still the wanted set in the fifth and sixth.
    ASSERT_NO_FATAL_FAILURE(applied());
    tc.disturb(*this);
    testutil::LogCapture log(log::kInfo);
    ASSERT_TRUE(run());
    EXPECT_EQ(c_.calls.take(), kWorkerRestart);
    EXPECT_EQ(log.Text().find("Saving the cluster secrets") != std::string::npos, tc.saved);
    // Compares the whole directory, so the stray file must be gone and the edited one restored. A
    // check of ca.crt alone would miss the stray.
    EXPECT_EQ(utils::ReadDirToMap(current()).value(), c_.pass->Files);
    EXPECT_EQ(checksum(), digest::DoubleSha256SumMapStr(c_.pass->Files));
    EXPECT_EQ(mastersChecksum(), digest::Sha256Hex(yaml::Write(Value(c_.pass->Runtime))));
    // In step again.
    ASSERT_TRUE(run());
    EXPECT_TRUE(c_.calls.take().empty());
  }
}

TEST_F(SecretsControllerTest, AFailedRestartLeavesTheChecksumsForTheNextCall) {
  c_.kubeletErr = Error("kubelet would not start");
  const Counts before = counts();
  testutil::LogCapture log(log::kInfo);
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Error while restarting docker and kubelet after secrets update: kubelet would not "
            "start");
  EXPECT_NE(log.Text().find("ERROR: Error restating docker and/or kubelet: "), std::string::npos);
  EXPECT_EQ(ReadFile(current() + "/ca.crt"), "CA");
  // The checksums are written only after the restarts succeed, while the files are saved before
  // them. Their absence is what tells the next call that a restart is still owed.
  EXPECT_FALSE(stdfs::exists(safe() + "/current-checksum"));
  EXPECT_FALSE(stdfs::exists(safe() + "/current-masters-checksum"));
  EXPECT_EQ(counts().errors - before.errors, 1);

  // The next call restarts again although current/ is in step.
  c_.calls.take();
  c_.kubeletErr.reset();
  ASSERT_TRUE(run());
  EXPECT_EQ(c_.calls.take(), kWorkerRestart);
  EXPECT_EQ(checksum(), digest::DoubleSha256SumMapStr(c_.pass->Files));
}

TEST_F(SecretsControllerTest, MastersAlsoRestartTheRuntime) {
  cfg_->SetMerge("is_master", Value(true));
  ASSERT_TRUE(run());
  EXPECT_EQ(c_.calls.take(), kMasterRestart);

  // A runtime that does not stop is only logged; one that does not start
  // again fails the call, together with the kubelet.
  c_.pass->Files["ca.crt"] = "NEW CA";
  // Stays set for the rest of the test. The same list of calls is expected as without it, so a
  // failed stop must not keep the runtime from being started again.
  c_.runtimeStopErr = Error("stop failed");
  ASSERT_TRUE(run());
  EXPECT_EQ(c_.calls.take(), kMasterRestart);

  // The call before succeeded and recorded its checksums, so the set has to change again or there
  // would be no restart to fail.
  c_.pass->Files["ca.crt"] = "NEWER CA";
  c_.runtimeRestartErr = Error("runtime failed");
  c_.kubeletErr = Error("kubelet failed");
  auto s = run();
  ASSERT_FALSE(s);
  // Two failures are joined as a bracketed list of quoted texts, where a single one is appended
  // bare, as in the failed kubelet restart above.
  EXPECT_EQ(s.error().text(),
            "Error while restarting docker and kubelet after secrets update: "
            "[\"runtime failed\",\"kubelet failed\"]");
  // The kubelet is restarted even though the runtime's restart failed just before it.
  EXPECT_EQ(c_.calls.take(), kMasterRestart);
}

TEST_F(SecretsControllerTest, FailuresBeforeAnyChange) {
  // A store that cannot be opened: nothing counted.
  cfg_->SetMerge(config::kSecretProviderTypeKey, Value("carrier-pigeon"));
  Counts before = counts();
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Error initializing ObjectStore when checking secrets: Unrecognized type "
            "'carrier-pigeon' is specified for secret_provider.type");
  // Counting and timing begin only once the store is open, so this failure leaves both metrics as
  // they were.
  EXPECT_EQ(counts().calls, before.calls);
  EXPECT_EQ(counts().observed, before.observed);
  cfg_->SetMerge(config::kSecretProviderTypeKey, Value("dir"));

  // A failed pass: counted as an error, nothing written.
  c_.pass = std::unexpected(Error("store unreachable"));
  testutil::LogCapture log(log::kInfo);
  before = counts();
  s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "store unreachable");
  EXPECT_NE(log.Text().find("ERROR: Error calculating secrets: store unreachable"),
            std::string::npos);
  EXPECT_EQ(counts().calls - before.calls, 1);
  EXPECT_EQ(counts().errors - before.errors, 1);
  EXPECT_FALSE(stdfs::exists(current()));
  EXPECT_TRUE(c_.calls.take().empty());

  // current/ cannot be made: the safe directory is a regular file.
  c_.pass = SecretsResult{.Files = {{"ca.crt", "CA"}}, .Runtime = {}};
  // This needs the path to be free: the two failed calls above must not have created the safe
  // directory.
  WriteFile(safe(), "not a directory");
  s = run();
  ASSERT_FALSE(s);
  EXPECT_NE(log.Text().find("ERROR: Error creating directory " + current()), std::string::npos);
  EXPECT_TRUE(c_.calls.take().empty());
}

TEST_F(SecretsControllerTest, AnEmptySetNeverEmptiesCurrent) {
  ASSERT_NO_FATAL_FAILURE(applied());
  const FileSet kept = c_.pass->Files;
  // The outcome of the call is left open; the test only holds that the files in current/ survive.
  c_.pass->Files.clear();
  (void)run();
  EXPECT_EQ(utils::ReadDirToMap(current()).value(), kept);
}

TEST_F(SecretsControllerTest, ASetWithANameOutsideCurrentLeavesItAsItWas) {
  ASSERT_NO_FATAL_FAILURE(applied());
  const FileSet kept = c_.pass->Files;
  // The names would land beside current/, in a subdirectory of it, and on its parent directory.
  for (const char* name : {"../escaped", "sub/file", ".."}) {
    SCOPED_TRACE(name);
    // A valid change goes along with the bad name, so the test shows that the whole set is refused
    // and not just the one entry.
    c_.pass->Files = {{"ca.crt", "NEW CA"}, {name, "x"}};
    auto s = run();
    ASSERT_FALSE(s);
    EXPECT_EQ(utils::ReadDirToMap(current()).value(), kept);
    EXPECT_FALSE(stdfs::exists(safe() + "/escaped"));
    EXPECT_TRUE(c_.calls.take().empty());
  }
}

// A master whose store shows nothing (here its directory is gone) while
// current/ holds the cluster's secrets keeps its CA: the call fails and
// says why, current/ stays, and the package it publishes carries the CA
// it holds, which the next call takes up.
TEST_F(SecretsControllerTest, AMasterWhoseStoreLooksEmptyKeepsTheCAItHolds) {
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge(config::kClusterNameKey, Value("test-cluster"));
  cfg_->SetMerge("master_number", Value(int64_t{1}));
  cfg_->SetMerge(config::kNodeOrdinalKey, Value(int64_t{0}));
  // A real generated package, because the master pass checks that the CA held in current/ is valid
  // before it keeps it.
  auto package = gencert::GetMasterSecretsTgzArchive(prepareMasterSecretParams(*cfg_));
  ASSERT_TRUE(package) << package.error().text();
  const FileSet held = extractTgz(*package).value();
  for (const auto& [name, content] : held) WriteFile(current() + "/" + name, content);

  conditions::ConditionRegistry registry;
  Calls calls;
  MasterEnv env;
  // The waits of the master pass return at once, so the test does not sit through them.
  env.timing.Sleep = [](Duration) {};
  // A registry of the test's own, so the condition can be read back without touching the
  // process-wide one.
  env.registry = &registry;
  // The plain Controller, so the real calculateSecrets runs. The registry and the calls are used
  // by reference and are declared before it, so they outlive it.
  Controller master(
      exe::Context(),
      Components{
          .Runtime =
              [&] { return std::make_unique<FakeRuntime>(calls, std::nullopt, std::nullopt); },
          .Kubelet = [&] { return std::make_unique<FakeKubelet>(calls, std::nullopt); }},
      env);
  testutil::LogCapture log(log::kInfo);
  auto s = master.UpdateAndRestartAllOnChange("node-1", "binsha", "cfgsha", Time{});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("The secret store holds no master package"), std::string::npos);
  EXPECT_NE(log.Text().find("ERROR: The secret store holds no master package, although this node "
                            "holds the cluster's secrets with a valid CA"),
            std::string::npos);
  // Generating a new package here would give the cluster a second CA beside the one its nodes
  // already use.
  EXPECT_EQ(log.Text().find("Generating a new master package candidate"), std::string::npos);
  EXPECT_EQ(registry.Get("NuvraAgentReady")->Status, "False");
  EXPECT_EQ(utils::ReadDirToMap(current()).value(), held);
  EXPECT_TRUE(calls.take().empty());

  // The store now has the package the failed call published, so this call succeeds with the same
  // CA and tokens.
  ASSERT_TRUE(master.UpdateAndRestartAllOnChange("node-1", "binsha", "cfgsha", Time{}));
  EXPECT_EQ(ReadFile(current() + "/ca.crt"), held.at("ca.crt"));
  EXPECT_EQ(ReadFile(current() + "/known_tokens.csv"), held.at("known_tokens.csv"));
  EXPECT_EQ(registry.Get("NuvraAgentReady")->Status, "True");
}

// Tells a replaced file from a kept one: a new file renamed over the path brings another inode,
// while a file left alone, or written in place, keeps its own.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// What the safe directory holds besides current/ and the checksum files:
// nothing of a save may stay there.
std::vector<std::string> leftovers(const std::string& safe) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(safe)) {
    const std::string name = e.path().filename().string();
    if (name != "current" && name != "current-checksum" && name != "current-masters-checksum") {
      out.push_back(name);
    }
  }
  return out;
}

TEST_F(SecretsControllerTest, ChecksumFilesAreReplacedOnlyWhenTheyChange) {
  ASSERT_NO_FATAL_FAILURE(applied());
  const ino_t files = inodeOf(safe() + "/current-checksum");
  const ino_t masters = inodeOf(safe() + "/current-masters-checksum");
  ASSERT_TRUE(run());
  EXPECT_EQ(inodeOf(safe() + "/current-checksum"), files);
  EXPECT_EQ(inodeOf(safe() + "/current-masters-checksum"), masters);

  // A new master address: only the masters checksum is replaced (a new
  // file renamed over the old one).
  c_.pass->Runtime = masterAddresses({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  ASSERT_TRUE(run());
  EXPECT_EQ(inodeOf(safe() + "/current-checksum"), files);
  EXPECT_NE(inodeOf(safe() + "/current-masters-checksum"), masters);
  EXPECT_EQ(mastersChecksum(), digest::Sha256Hex(yaml::Write(Value(c_.pass->Runtime))));
  EXPECT_EQ(modeOf(safe() + "/current-masters-checksum"), 0600u);
  EXPECT_TRUE(leftovers(safe()).empty());
}

// The agent killed at each change of a save in turn, then started again
// with the store out of reach: current/ holds the old set or the new one,
// whole, in the very directory the pods mount, and nothing else is left.
TEST_F(SecretsControllerTest, AKillAtAnyChangeOfTheSaveLeavesTheOldOrTheNewSetWhole) {
  // The two sets differ in each way a save can change a directory: two files with new content, one
  // removed and one added. A partly applied save therefore equals neither set.
  const FileSet old = {{"ca.crt", "OLD CA"}, {"kubelet.key", "OLD KEY"}, {"gone.crt", "x"}};
  const FileSet next = {{"ca.crt", "NEW CA"}, {"kubelet.key", "NEW KEY"}, {"kube-proxy.crt", "P"}};
  const Value::Map runtime = c_.pass->Runtime;
  bool sawOld = false, sawNew = false;
  int n = 1;
  // n is the change at which the agent is killed. The loop ends with the first n the save finishes
  // without reaching, so every earlier change has been tried.
  for (;; ++n) {
    c_.pass->Files = old;
    // Puts the old set back after the round before, which ended with the new one.
    ASSERT_NO_FATAL_FAILURE(applied());
    const ino_t inode = inodeOf(current());
    const testutil::CrashOutcome outcome = testutil::RunKilledAt(n, [&](fs::Fs& files) {
      // Only this controller saves through the killing file system; the ones before and after it
      // use the operating system's.
      TestController agent(&files);
      agent.pass = SecretsResult{.Files = next, .Runtime = runtime};
      return agent.UpdateAndRestartAllOnChange("node-1", "binsha", "cfgsha", Time{}).has_value();
    });
    ASSERT_NE(outcome, testutil::CrashOutcome::kFailed) << "change " << n;
    if (outcome == testutil::CrashOutcome::kFinished) break;

    TestController restarted;
    // With the pass failing, nothing can write the new set afresh. If current/ is whole after this
    // call, it is because the call finished the interrupted save before running the pass.
    restarted.pass = std::unexpected(Error("store unreachable"));
    EXPECT_FALSE(restarted.UpdateAndRestartAllOnChange("node-1", "binsha", "cfgsha", Time{}));
    const FileSet held = utils::ReadDirToMap(current()).value();
    EXPECT_TRUE(held == old || held == next) << "a mix after change " << n;
    // Early kills should leave the old set and late ones the new. Seeing both shows that the kills
    // fell on either side of the point where the save takes effect.
    sawOld = sawOld || held == old;
    sawNew = sawNew || held == next;
    EXPECT_EQ(inodeOf(current()), inode) << "current/ was replaced";
    EXPECT_EQ(modeOf(current() + "/ca.crt"), 0600u);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(leftovers(safe()).empty()) << leftovers(safe()).front();
    // The next cycle with the store back brings the node in step.
    c_.pass->Files = next;
    ASSERT_TRUE(run());
    EXPECT_EQ(utils::ReadDirToMap(current()).value(), next);
    EXPECT_EQ(checksum(), digest::DoubleSha256SumMapStr(next));
  }
  // Without a lower bound the test would pass for a save that never went through the killing file
  // system, since n would stop at 1.
  EXPECT_GT(n, 10);
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}

}  // namespace
}  // namespace nuvra::secrets
