// The seeder command with its real operations.

#include "agent/cmd/agent.h"
#include "agent/cmd/agent_store_server.h"
#include "agent/cmd/cmd.h"
#include "agent/cmd/seeder.h"
#include "agent/cmd/status_report.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/cloud_provider.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/secret-provider/object_store_factory.h"

namespace nuvra::cmd {
namespace {

// The seeder's real neighbours; the command's flags must outlive them.
class SystemSeederNeighbours final : public ConfigSource,
                                     public SeederNode,
                                     public SeederStore,
                                     public SeederReporter {
 public:
  // Only a reference is kept, so each Load asks the command for its flags again instead of using a
  // copy taken here.
  explicit SystemSeederNeighbours(cli::Command& cmd) : command_(cmd) {}

  Status Load() override {
    return config::LoadConfigNoExtensions("seeder", true, command_.AllFlags(),
                                          {cloud_provider::ConfigInitializer});
  }
  std::shared_ptr<config::Config> Current() override { return config::Current(); }

  Status ConfigurePersistence(config::Config& cfg) override {
    // The provider is looked up again on each call from the configuration passed in, and this
    // object keeps nothing between calls. If the lookup fails, its error is returned and the
    // persistence step is not attempted.
    auto provider = cloud_provider::GetNuvraCloudProvider(SharedContext(), cfg);
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->SeederInitPersistence();
  }
  Status ConfigureInstance(config::Config& cfg) override {
    auto provider = cloud_provider::GetNuvraCloudProvider(SharedContext(), cfg);
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->SeederInitInstance();
  }
  NodeNameResult KubernetesNodeName(config::Config& cfg) override {
    // The kubelet lookup is handed over as a callback for getKubernetesNodeName to use. Name and
    // error are both passed on, so neither is dropped when the other is set.
    AgentNodeName found = getKubernetesNodeName(
        &cfg, [](config::Config& c) { return kubelet::GetKubeletNodeName(c); });
    return NodeNameResult{found.name, found.err};
  }
  Status EnforceLocalNodeIdentifier(config::Config& cfg) override {
    return cfg.EnforceLocalNodeIdentifier();
  }

  Result<std::unique_ptr<ObjectStore>> GetObjectStore(config::Config& cfg) override {
    return secret_provider::GetObjectStore(SharedContext(), cfg);
  }
  Result<std::unique_ptr<AgentStoreServer>> CreateNewAgentStoreServer(
      bool emergency, config::Config& cfg) override {
    auto made = createNewAgentStoreServer(emergency, cfg);
    if (!made) return std::unexpected(made.error());
    // The pointer is moved out of the result and rewrapped as one to the AgentStoreServer
    // interface, and ownership goes to the caller.
    return std::unique_ptr<AgentStoreServer>(std::move(*made));
  }

  void ReportConditions(const SeederReport& report) override { reportSeederConditions(report); }

 private:
  cli::Command& command_;
};

}  // namespace

void reportSeederConditions(const SeederReport& report) {
  // The fields are passed by position, so their order must match the aggregates that
  // reportConditions takes. An absent extension digest map is sent as an empty one, and the two
  // cases look the same in the report.
  reportConditions(report.cfg, report.store,
                   {kSeederConditionPrefix, kSeederComponent, kSeederAnnotationKey},
                   {report.nodeName, report.ownSha, report.start, report.agentBinarySha,
                    report.agentConfigSha, report.agentExtSha.value_or(DigestMap{})});
}

void seederCmdFunc(cli::Command& cmd, const Args&) {
  // The loop never returns, so the neighbours live as long as the seeder.
  SystemSeederNeighbours neighbours(cmd);
  SeederDeps deps;
  // One object fills four roles. The dependencies hold plain addresses and own nothing, so
  // neighbours has to be declared ahead of the Seeder and outlast its run.
  deps.config = &neighbours;
  deps.node = &neighbours;
  deps.store = &neighbours;
  deps.reporter = &neighbours;
  deps.pacer = &SystemPacer();
  deps.ownExecutable = processFirstArgument();
  deps.runner = SharedContext();
  Seeder(std::move(deps)).run();
}

}  // namespace nuvra::cmd
