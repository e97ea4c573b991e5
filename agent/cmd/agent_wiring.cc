// The agent command with its real operations.

#include <chrono>
#include <thread>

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
#include "base/random.h"

namespace nuvra::cmd {
namespace {

communication::Time wallClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

void reportAgentConditions(config::Config& cfg, const std::string& nodeName,
                           const std::string& binarySha, communication::Time start) {
  reportConditions(&cfg, nullptr, kAgentConditionPrefix, kAgentComponent, kAgentAnnotationKey,
                   nodeName, binarySha, start, "", "", DigestMap{});
}

agentDeps newAgentDeps(cli::Command& cmd) {
  agentDeps d;
  cli::Command* command = &cmd;
  d.loadConfig = [command]() -> Status {
    return config::LoadConfigFull(
        "daemon", true, command->AllFlags(),
        {cloud_provider::ConfigInitializer, system::DiscoverNodeAddressIP});
  };
  d.currentConfig = [] { return config::Current(); };
  d.kubeletNodeName = [](config::Config& cfg) { return kubelet::GetKubeletNodeName(cfg); };
  d.startMetricsServer = [](bool enabled, int64_t port) {
    metrics::InitServerWithConfig(enabled, port);
  };
  d.executable = processFirstArgument();
  d.hostPlatform = [] { return system::GetHostPlatform(SharedContext()); };
  d.assertPlatformSupported = [](system::Platform& p, config::Config& cfg) {
    p.AssertPlatformSupported(cfg, true);
  };
  d.checkDiskSpace = [](system::Platform& p, const std::string& path) {
    (void)system::CheckDiskSpaceAndAddMetric(p, path, kEtcdMinimumDiskMiB, true);
  };
  d.selectContainerRuntime = [](const std::string& name) {
    return system::SetContainerRuntime(name) != nullptr;
  };
  d.loadKernelModules = [](config::Config& cfg) {
    return system::LoadKernelModules(SharedContext(), cfg);
  };
  d.newContainerRuntimeController = [] { return cri::NewContainerRuntimeController(); };
  d.ensureDirTmpfs = [](const std::string& dir) {
    return system::EnsureDirTmpfs(SharedContext(), dir);
  };
  d.getCloudProvider = [](config::Config& cfg) {
    return cloud_provider::GetNuvraCloudProvider(SharedContext(), cfg);
  };
  d.checkSocatInstalled = [] { return system::CheckSocatInstalled(); };
  d.optionalPackages = {
      {"gluster", [] { return system::CheckGlusterInstalled(); }},
      {"nfs", [] { return system::CheckNFSInstalled(); }},
      {"iscsi", [] { return system::CheckISCSIInstalled(); }},
      {"ceph", [] { return system::CheckCephInstalled(); }},
      {"git", [] { return system::CheckGitInstalled(); }},
  };
  d.newSecretsController = [] { return secrets::NewSecretsController(SharedContext()); };
  d.authenticateRegistries = [] { return repository::Controller().AuthenticateRegistries(); };
  d.validateHostname = [] { return validation::ValidateHostname(); };
  d.newKubeletController = [] {
    return std::make_unique<kubelet::Controller>(kubelet::NewKubeletController(SharedContext()));
  };
  d.isKubeletAlive = [](config::Config& cfg) { return kubelet::IsKubeletAlive(cfg); };
  d.isKubeSystemPodsAlive = [](config::Config& cfg) { return kubelet::IsKubeSystemPodsAlive(cfg); };
  d.reportConditions = reportAgentConditions;
  d.now = wallClock;
  d.sleep = [](Duration span) { std::this_thread::sleep_for(std::chrono::nanoseconds(span.ns)); };
  d.jitterMillis = [] { return rnd::Intn(1000); };
  return d;
}

void rootCmdFunc(cli::Command& cmd, const Args&) {
  agent a(newAgentDeps(cmd));
  a.run();
}

}  // namespace nuvra::cmd
