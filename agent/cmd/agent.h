#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/dist/cloud-provider/cloud_provider.h"
#include "agent/pkg/dist/cri/cri.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/secrets/secrets.h"
#include "agent/pkg/dist/system/platform.h"
#include "base/error.h"
#include "base/format.h"
#include "common/pkg/communication/condition.h"
#include "platform/cli/command.h"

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

// Everything the agent does outside its own state. rootCmdFunc fills it with
// the real operations; tests give their own and drive cycles one by one.
struct agentDeps {
  // Loads the agent's configuration ("daemon", runtime validation, the
  // cloud initializer and the node address discovery) and makes it current.
  std::function<Status()> loadConfig;
  std::function<std::shared_ptr<config::Config>()> currentConfig;
  // The node name the kubelet reports (an error or empty when none).
  std::function<Result<std::string>(config::Config&)> kubeletNodeName;
  // Starts the metrics endpoint in its own task and returns at once.
  std::function<void(bool enabled, int64_t port)> startMetricsServer;
  // The file named by the first command-line argument, as given.
  std::string executable;
  std::function<system::Platform()> hostPlatform;
  std::function<void(system::Platform&, config::Config&)> assertPlatformSupported;
  // The disk check of the etcd storage path (warns only).
  std::function<void(system::Platform&, const std::string& path)> checkDiskSpace;
  // Makes the named runtime the process-wide one; false when unknown.
  std::function<bool(const std::string& name)> selectContainerRuntime;
  std::function<Status(config::Config&)> loadKernelModules;
  std::function<std::unique_ptr<cri::Controller>()> newContainerRuntimeController;
  std::function<Status(const std::string& dir)> ensureDirTmpfs;
  std::function<Result<std::unique_ptr<cloud_provider::NuvraCloudProvider>>(config::Config&)>
      getCloudProvider;
  std::function<bool()> checkSocatInstalled;
  // Package name and its check, walked in this order.
  std::vector<std::pair<std::string, std::function<bool()>>> optionalPackages;
  std::function<std::unique_ptr<secrets::Controller>()> newSecretsController;
  std::function<Status()> authenticateRegistries;
  std::function<Status()> validateHostname;
  std::function<std::unique_ptr<kubelet::Controller>()> newKubeletController;
  std::function<Status(config::Config&)> isKubeletAlive;
  std::function<Status(config::Config&)> isKubeSystemPodsAlive;
  // Status reporting of the agent component: configuration, node name, own
  // executable digest, start time.
  std::function<void(config::Config&, const std::string& nodeName, const std::string& binarySha,
                     communication::Time start)>
      reportConditions;
  // The wall clock (start time, kubelet success times).
  std::function<communication::Time()> now;
  std::function<void(Duration)> sleep;
  // A whole number of milliseconds from 0 to 999.
  std::function<int64_t()> jitterMillis;
};

// The agent's state for its whole run. Everything runs on one thread.
class agent {
 public:
  explicit agent(agentDeps deps);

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
  agentDeps d_;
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

// The node name: the kubelet's answer, else the content of
// <var_lib_dir>/nuvra/kubernetes-node-identifier (trimmed; a missing file is
// no error). Without a configuration: empty, no error.
struct agentNodeName {
  std::string name;
  std::optional<Error> err;
};
agentNodeName getKubernetesNodeName(
    config::Config* cfg, const std::function<Result<std::string>(config::Config&)>& kubelet);

// Checks that both files exist (an empty configuration path is skipped);
// each missing one is a WARN line and part of the joined error.
std::optional<Error> checkProcessHash(const std::string& executable, const std::string& configPath);

struct agentHash {
  std::string agent;   // over the two file digests
  std::string binary;  // the executable's digest
  std::string config;  // the configuration file's digest
};
// Unreadable or missing files (or an empty path) count as empty content.
agentHash getAgentHash(const std::string& executable, const std::string& configPath);

// The agent component's status document to <var_lib_dir>/nuvra/status-agent.yaml
// and to the Kubernetes API through the kubelet's kubeconfig.
void reportAgentConditions(config::Config& cfg, const std::string& nodeName,
                           const std::string& binarySha, communication::Time start);

// The real operations of the root command; the command's flags must outlive
// the agent.
agentDeps newAgentDeps(cli::Command& cmd);

}  // namespace nuvra::cmd
