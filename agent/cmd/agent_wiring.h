/*
 * Binds the agent's loop to the real configuration, host, Kubernetes, controller and reporting
 * code through one class that implements the five interfaces the agent calls. Its methods mostly
 * forward to library functions, adding the shared command runner where one is needed. The object
 * keeps two things between calls: the command, whose flags are read when the configuration is
 * loaded, and the time budget of the kubelet probes. StartProbeCycle has to come before the probes
 * of a cycle, because they all draw on that one budget.
 */
#pragma once

#include "agent/cmd/agent.h"
#include "agent/cmd/cmd.h"
#include "agent/cmd/status_report.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/repository/repository.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/host_tools.h"
#include "agent/pkg/dist/system/node_address.h"
#include "agent/pkg/metrics/http_server.h"
#include "agent/pkg/validation/hostname.h"

namespace nuvra::cmd {

// The agent's real neighbours; the command's flags must outlive them. Test
// programs run the agent with some of them replaced.
class SystemAgentNeighbours : public ConfigSource,
                              public AgentHost,
                              public AgentKubernetes,
                              public AgentControllers,
                              public AgentReporter {
 public:
  explicit SystemAgentNeighbours(cli::Command& cmd) : command_(cmd) {}

  // The flag view is taken from the command at each call, not at construction. The two functions
  // passed along are the cloud provider's and the node address's part in loading.
  Status Load() override {
    return config::LoadConfigFull(
        "daemon", true, command_.AllFlags(),
        {cloud_provider::ConfigInitializer, system::DiscoverNodeAddressIP});
  }
  // The shared pointer keeps a configuration alive for its holder even after a later Load has made
  // another one current.
  std::shared_ptr<config::Config> Current() override { return config::Current(); }

  system::Platform HostPlatform() override { return system::GetHostPlatform(SharedContext()); }
  void AssertPlatformSupported(system::Platform& platform, config::Config& cfg) override {
    platform.AssertPlatformSupported(cfg, true);
  }
  // The result is dropped on purpose: the interface returns nothing, so the caller cannot branch
  // on the outcome of the check.
  void CheckDiskSpace(system::Platform& platform, const std::string& path) override {
    (void)system::CheckDiskSpaceAndAddMetric(platform, path, kEtcdMinimumDiskMiB, true);
  }
  Status LoadKernelModules(config::Config& cfg) override {
    return system::LoadKernelModules(SharedContext(), cfg);
  }
  Status EnsureDirTmpfs(const std::string& dir) override {
    return system::EnsureDirTmpfs(SharedContext(), dir);
  }
  void FinishInterruptedWrites(const config::Config& cfg) override {
    finishInterruptedWrites(cfg, fs::Os(), nodeFileDirs(cfg));
  }
  bool CheckSocatInstalled() override { return system::CheckSocatInstalled(); }
  // The checks run again at each call, in the order written, and each name is paired with whether
  // its package was found.
  std::vector<std::pair<std::string, bool>> OptionalPackages() override {
    return {{"gluster", system::CheckGlusterInstalled()},
            {"nfs", system::CheckNFSInstalled()},
            {"iscsi", system::CheckISCSIInstalled()},
            {"ceph", system::CheckCephInstalled()},
            {"git", system::CheckGitInstalled()}};
  }
  Status ValidateHostname() override { return validation::ValidateHostname(); }
  Status AuthenticateRegistries() override {
    return repository::Controller().AuthenticateRegistries();
  }

  Result<std::string> KubeletNodeName(config::Config& cfg) override {
    return kubelet::GetKubeletNodeName(cfg, probeEndpoints());
  }
  Status IsKubeletAlive(config::Config& cfg) override {
    return kubelet::IsKubeletAlive(cfg, probeEndpoints());
  }
  Status IsKubeSystemPodsAlive(config::Config& cfg) override {
    return kubelet::IsKubeSystemPodsAlive(cfg, probeEndpoints());
  }
  // Without this reset the probes of a new cycle would go on with whatever time the previous cycle
  // had left.
  void StartProbeCycle() override { probeBudget_.Reset(); }

  // Reduces the returned pointer to a yes or no: null means that the name selected no runtime.
  bool SelectContainerRuntime(const std::string& name) override {
    return system::SetContainerRuntime(name) != nullptr;
  }
  std::unique_ptr<cri::Controller> NewContainerRuntimeController() override {
    return cri::NewContainerRuntimeController(SharedContext());
  }
  Result<std::unique_ptr<cloud_provider::NuvraCloudProvider>> GetCloudProvider(
      config::Config& cfg) override {
    return cloud_provider::GetNuvraCloudProvider(SharedContext(), cfg);
  }
  // A change of the secrets restarts the runtime and the kubelet through
  // the controllers the agent itself uses.
  std::unique_ptr<secrets::Controller> NewSecretsController() override {
    return secrets::NewSecretsController(
        SharedContext(),
        {.Runtime = [this] { return NewContainerRuntimeController(); },
         .Kubelet = [this] { return NewKubeletController(); }},
        {.status = masterAgentStatus});
  }
  std::unique_ptr<kubelet::Controller> NewKubeletController() override {
    return std::make_unique<kubelet::Controller>(kubelet::NewKubeletController(SharedContext()));
  }

  void StartMetricsServer(bool enabled, int64_t port) override {
    metrics::InitServerWithConfig(enabled, port);
  }
  void ReportConditions(config::Config& cfg, const std::string& nodeName,
                        const std::string& binarySha, communication::Time start) override {
    reportAgentConditions(cfg, nodeName, binarySha, start);
  }

 private:
  // Each probe gets a fresh Endpoints with default values, but the budget pointer always leads to
  // the same member. Time spent by one probe is therefore missing for the next, and the result
  // must not outlive this object.
  kubelet::Endpoints probeEndpoints() {
    kubelet::Endpoints endpoints;
    endpoints.Budget = &probeBudget_;
    return endpoints;
  }

  cli::Command& command_;
  // The kubelet probes' time for the current monitoring cycle (the agent's
  // one thread).
  kubelet::ProbeBudget probeBudget_;
};

}  // namespace nuvra::cmd
