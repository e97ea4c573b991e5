#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cmd/cmd.h"
#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/dist/cloud-provider/cloud_provider.h"
#include "agent/pkg/dist/cri/cri.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/secrets/secrets.h"
#include "agent/pkg/dist/system/platform.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "common/pkg/communication/condition.h"
#include "platform/cli/command.h"
#include "platform/fs/fs.h"

namespace nuvra::config {
class Config;
}

// The agent: the root command's long-running role. After its start-up it
// keeps the kubelet and the container runtime running, refreshes registry
// credentials, applies changed secrets and reports the node's conditions,
// one cycle after another.
namespace nuvra::cmd {

inline constexpr std::string_view kAgentConditionPrefix = "NuvraAgent";
inline constexpr std::string_view kAgentComponent = "agent";
inline constexpr std::string_view kAgentAnnotationKey = "nuvra.example/agent-status";
// A kubelet that fails its liveness probe is restarted only after this long
// since it was last seen alive or last restarted.
inline constexpr Duration kKubeletLivenessGrace{120 * Duration::kSecond};
// The etcd storage's file system should be at least this large.
inline constexpr uint64_t kEtcdMinimumDiskMiB = 2048;

// The agent's neighbours, each behind a small interface: the real ones are
// wired in agent_wiring.cc, the tests give one fake for all.

// The host: its platform, kernel, mounts, tools and name.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  virtual system::Platform HostPlatform() = 0;
  virtual void AssertPlatformSupported(system::Platform& platform, config::Config& cfg) = 0;
  // The disk check of the etcd storage path (warns only).
  virtual void CheckDiskSpace(system::Platform& platform, const std::string& path) = 0;
  [[nodiscard]] virtual Status LoadKernelModules(config::Config& cfg) = 0;
  [[nodiscard]] virtual Status EnsureDirTmpfs(const std::string& dir) = 0;
  // What a crash of an earlier agent left half done among the node's files
  // (finishInterruptedWrites over nodeFileDirs); never fails the start-up.
  virtual void FinishInterruptedWrites(const config::Config& cfg) = 0;
  virtual bool CheckSocatInstalled() = 0;
  // Each optional package by name with whether it is installed, in the
  // order they are reported.
  virtual std::vector<std::pair<std::string, bool>> OptionalPackages() = 0;
  [[nodiscard]] virtual Status ValidateHostname() = 0;
  [[nodiscard]] virtual Status AuthenticateRegistries() = 0;
};

// The node's Kubernetes side: the kubelet and the cluster's system pods.
class AgentKubernetes {
 public:
  virtual ~AgentKubernetes() = default;
  // The node name the kubelet reports (an error or empty when none).
  virtual Result<std::string> KubeletNodeName(config::Config& cfg) = 0;
  [[nodiscard]] virtual Status IsKubeletAlive(config::Config& cfg) = 0;
  [[nodiscard]] virtual Status IsKubeSystemPodsAlive(config::Config& cfg) = 0;
  // A monitoring cycle begins: the probes above share one time budget per
  // cycle, which starts whole again here.
  virtual void StartProbeCycle() {}
};

// The controllers the agent drives, made when it needs them.
class AgentControllers {
 public:
  virtual ~AgentControllers() = default;
  // Makes the named runtime the process-wide one; false when unknown.
  virtual bool SelectContainerRuntime(const std::string& name) = 0;
  virtual std::unique_ptr<cri::Controller> NewContainerRuntimeController() = 0;
  virtual Result<std::unique_ptr<cloud_provider::NuvraCloudProvider>> GetCloudProvider(
      config::Config& cfg) = 0;
  virtual std::unique_ptr<secrets::Controller> NewSecretsController() = 0;
  virtual std::unique_ptr<kubelet::Controller> NewKubeletController() = 0;
};

// What the agent tells the world: its metrics endpoint and its status.
class AgentReporter {
 public:
  virtual ~AgentReporter() = default;
  // Starts the metrics endpoint in its own task and returns at once.
  virtual void StartMetricsServer(bool enabled, int64_t port) = 0;
  // Status reporting of the agent component.
  virtual void ReportConditions(config::Config& cfg, const std::string& nodeName,
                                const std::string& binarySha, communication::Time start) = 0;
};

// What the agent works with. Every pointer must be set and outlive the
// agent; the defaults are the process's own.
struct AgentDeps {
  // The file named by the first command-line argument, as given.
  std::string executable;
  ConfigSource* config = nullptr;
  AgentHost* host = nullptr;
  AgentKubernetes* kubernetes = nullptr;
  AgentControllers* controllers = nullptr;
  AgentReporter* reporter = nullptr;
  LoopPacer* pacer = nullptr;
  // The host's files the agent reads itself (hash and identifier files).
  fs::Fs* files = &fs::Os();
  // The wall clock (start time, kubelet success times) and the registry
  // the conditions go to.
  const Clock* clock = &SystemClock();
  conditions::ConditionRegistry* conditions = &conditions::conditionRegistry();
};

// The agent's state for its whole run. Everything runs on one thread.
class Agent {
 public:
  explicit Agent(AgentDeps deps);

  // The start-up sequence. Returns the exit status when a step must end the
  // process (always 1), nullopt when the loop may begin.
  std::optional<int> startup();
  // One monitoring cycle, everything but the sleep; returns the span to
  // sleep before the next one.
  Duration cycle();
  // Start-up, then cycles and sleeps for ever; a start-up failure ends the
  // process.
  [[noreturn]] void run();

  // The state, for the tests.
  const std::string& agentSha() const { return agentSha_; }
  const std::string& binarySha() const { return binarySha_; }
  const std::string& configSha() const { return configSha_; }
  const std::string& savedSha() const { return savedSha_; }
  const std::string& nodeName() const { return nodeName_; }
  communication::Time lastKubeletSuccess() const { return lastKubeletSuccess_; }
  communication::Time startTime() const { return startTime_; }

 private:
  communication::Time now() const;
  std::string kubernetesNodeName(config::Config& cfg);

  AgentDeps d_;
  communication::Time startTime_{};
  std::shared_ptr<config::Config> config_;
  std::string agentSha_;
  std::string binarySha_;
  std::string configSha_;
  std::string savedSha_;
  std::optional<Error> fileStatusErr_;
  std::optional<Error> hashFileErr_;
  std::string nodeName_;
  communication::Time lastKubeletSuccess_{};
  std::unique_ptr<cri::Controller> runtime_;
  std::unique_ptr<kubelet::Controller> kubelet_;
  std::unique_ptr<secrets::Controller> secrets_;
};

// The agent's status document as a master publishes it in the secret store
// (its YAML; "" when it cannot be encoded), over the process-wide
// condition registry.
std::string masterAgentStatus(config::Config& cfg, std::string_view nodeName,
                              std::string_view binarySha, communication::Time start);

// The node name: the kubelet's answer, else the content of
// <var_lib_dir>/nuvra/kubernetes-node-identifier (trimmed; a missing file is
// no error). Without a configuration: empty, no error.
struct AgentNodeName {
  std::string name;
  std::optional<Error> err;
};
AgentNodeName getKubernetesNodeName(
    config::Config* cfg, const std::function<Result<std::string>(config::Config&)>& kubelet,
    fs::Fs& files = fs::Os());

// Checks that both files exist (an empty configuration path is skipped);
// each missing one is a WARN line and part of the joined error.
std::optional<Error> checkProcessHash(const std::string& executable, const std::string& configPath);

struct AgentHash {
  std::string agent;   // over the two file digests
  std::string binary;  // the executable's digest
  std::string config;  // the configuration file's digest
};
// Unreadable or missing files (or an empty path) count as empty content.
AgentHash getAgentHash(const std::string& executable, const std::string& configPath);

// A directory the agent writes node files into, and whether the whole tree
// below it is the agent's own to sweep (not so for the kubelet's root).
struct NodeFileDir {
  std::string Path;
  bool Recursive = false;

  friend bool operator==(const NodeFileDir&, const NodeFileDir&) = default;
};
// The directories beside whose files a crash may leave a temporary file of
// an atomic write: the safe configuration directory (secrets, server pairs,
// instance files), the cluster configuration directory (manifests,
// add-ons, the kubelet's environment), <var_lib_dir>/nuvra (the API proxy's
// haproxy configuration), the kubeconfig and kubelet directories, and the
// configuration directories of containerd and Docker.
std::vector<NodeFileDir> nodeFileDirs(const config::Config& cfg);
// Finishes, or drops when it was cut short before its change, a replacement
// of <safe_config_dir>/current or <safe_config_dir>/instance that a crash
// interrupted, and removes the temporary files of interrupted atomic writes
// from dirs. Each removal is logged at INFO, each failure at ERROR.
void finishInterruptedWrites(const config::Config& cfg, fs::Fs& files,
                             const std::vector<NodeFileDir>& dirs);

// The agent component's status document to <var_lib_dir>/nuvra/status-agent.yaml
// and to the Kubernetes API through the kubelet's kubeconfig.
void reportAgentConditions(config::Config& cfg, const std::string& nodeName,
                           const std::string& binarySha, communication::Time start);

}  // namespace nuvra::cmd
