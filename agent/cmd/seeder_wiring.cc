// The seeder command with its real operations.

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/cmd/agent.h"
#include "agent/cmd/cmd.h"
#include "agent/cmd/seeder.h"
#include "agent/cmd/status_report.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/cloud_provider.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "common/pkg/object-store/fs_local_store.h"

namespace nuvra::cmd {
namespace {

const log::Logger& storeLogger() {
  static const log::Logger instance = log::New("object-store");
  return instance;
}

communication::Time wallClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The first command-line argument exactly as the process was started with
// it (not looked up on the search path).
std::string firstArgument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

}  // namespace

Result<std::unique_ptr<ObjectStore>> seederObjectStore(config::Config& cfg) {
  const std::string type = cfg.GetString("secret_provider^type");
  if (type == "dir") {
    storeLogger().Debugf("Found secret provider of type %s", type);
    const std::string path = cfg.GetString("secret_provider^dir^path");
    if (path.empty()) {
      return std::unexpected(
          Error("secret_provider.dir.path property is not defined in the configuration"));
    }
    return std::make_unique<object_store::FSLocalStore>(path);
  }
  if (type == "s3" || type == "sa" || type == "gcs" || type == "vsphere" || type == "nuvraagent") {
    storeLogger().Debugf("Found secret provider of type %s", type);
    return std::unexpected(
        Errorf("The secret provider of type '%s' is not available in this build yet", type));
  }
  return std::unexpected(
      storeLogger().Errorf("Unrecognized type '%s' is specified for secret_provider.type", type));
}

void reportSeederConditions(config::Config* cfg, ObjectStore* store, const std::string& nodeName,
                            const std::string& ownSha, communication::Time start,
                            const std::string& agentBinarySha, const std::string& agentConfigSha,
                            const std::optional<std::map<std::string, std::string>>& agentExtSha) {
  reportConditions(cfg, store, kSeederConditionPrefix, kSeederComponent, kSeederAnnotationKey,
                   nodeName, ownSha, start, agentBinarySha, agentConfigSha,
                   agentExtSha.value_or(DigestMap{}));
}

seederDeps newSeederDeps(cli::Command& cmd) {
  seederDeps d;
  cli::Command* command = &cmd;
  d.loadConfig = [command]() -> Status {
    return config::LoadConfigNoExtensions("seeder", true, command->AllFlags(),
                                          {cloud_provider::ConfigInitializer});
  };
  d.currentConfig = [] { return config::Current(); };
  d.getObjectStore = seederObjectStore;
  d.configurePersistence = [](config::Config& cfg) -> Status {
    auto provider = cloud_provider::GetNuvraCloudProvider(SharedContext(), cfg);
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->SeederInitPersistence();
  };
  d.configureInstance = [](config::Config& cfg) -> Status {
    auto provider = cloud_provider::GetNuvraCloudProvider(SharedContext(), cfg);
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->SeederInitInstance();
  };
  d.getKubernetesNodeName = [](config::Config& cfg) {
    agentNodeName found = getKubernetesNodeName(
        &cfg, [](config::Config& c) { return kubelet::GetKubeletNodeName(c); });
    return nodeNameResult{found.name, found.err};
  };
  d.enforceLocalNodeIdentifier = [](config::Config& cfg) {
    return cfg.EnforceLocalNodeIdentifier();
  };
  d.createNewAgentStoreServer = [](bool,
                                   config::Config&) -> Result<std::unique_ptr<agentStoreServer>> {
    return std::unexpected(
        Error("the nuvraagent secret store server is not available in this build yet"));
  };
  d.reportConditions = reportSeederConditions;
  d.sleep = [](Duration span) { std::this_thread::sleep_for(std::chrono::nanoseconds(span.ns)); };
  d.now = wallClock;
  d.ownExecutable = firstArgument();
  d.runner = SharedContext();
  return d;
}

void seederCmdFunc(cli::Command& cmd, const Args&) {
  seeder s(newSeederDeps(cmd));
  s.run();
}

}  // namespace nuvra::cmd
