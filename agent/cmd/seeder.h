#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cmd/self_update.h"
#include "agent/pkg/exe/context.h"
#include "base/error.h"
#include "base/format.h"
#include "common/pkg/communication/condition.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/cli/command.h"

namespace nuvra::config {
class Config;
}

// The seeder: the second long-running role of the executable. It keeps the
// agent at what the cluster's manifest asks for and starts it when it does
// not run.
namespace nuvra::cmd {

// The component constants of the seeder's status reporting.
inline constexpr std::string_view kSeederConditionPrefix = "NuvraSeeder";
inline constexpr std::string_view kSeederComponent = "seeder";
inline constexpr std::string_view kSeederAnnotationKey = "nuvra.example/seeder-status";
// The key every seeder reads to prove the store reachable; it need not exist.
inline constexpr std::string_view kStoreCheckKey = "data/node/check";

// The masters' secret-store server as the loop drives it: made in emergency
// or regular mode, started once, watched, and stopped once.
class agentStoreServer {
 public:
  virtual ~agentStoreServer() = default;
  virtual bool emergency() const = 0;
  [[nodiscard]] virtual Status Start() = 0;
  [[nodiscard]] virtual Status Stop() = 0;
  // Whether its HTTPS server has stopped serving, and why.
  virtual bool HasCompleted() const = 0;
  virtual std::optional<Error> Result() const = 0;
  // The last replication pass's failures; nullopt without replication.
  struct replicationStatus {
    std::optional<nuvra::Error> Error;
    std::vector<std::optional<nuvra::Error>> PeerSyncErrors;
    std::optional<nuvra::Error> DiscoveryStoreErrors;
  };
  virtual std::optional<replicationStatus> ProcessStatus() const = 0;
};

// A name with the failure met while finding it; the name may be empty.
struct nodeNameResult {
  std::string name;
  std::optional<Error> err;
};

// Everything the seeder does outside its own state. The seeder command
// fills it with the real operations; tests give their own.
struct seederDeps {
  // Loads the seeder's configuration and makes it the current one.
  std::function<Status()> loadConfig;
  // The current configuration (possibly partly loaded after a failure).
  std::function<std::shared_ptr<config::Config>()> currentConfig;
  std::function<Result<std::unique_ptr<ObjectStore>>(config::Config&)> getObjectStore;
  std::function<Status(config::Config&)> configurePersistence;
  std::function<Status(config::Config&)> configureInstance;
  std::function<nodeNameResult(config::Config&)> getKubernetesNodeName;
  std::function<Status(config::Config&)> enforceLocalNodeIdentifier;
  std::function<Result<std::unique_ptr<agentStoreServer>>(bool emergency, config::Config&)>
      createNewAgentStoreServer;
  // Status reporting of the seeder component: (configuration or null,
  // store or null, node name, own digest, start time, agent executable
  // digest, agent configuration digest, agent extension digests).
  std::function<void(config::Config*, ObjectStore*, const std::string&, const std::string&,
                     communication::Time, const std::string&, const std::string&,
                     const std::optional<std::map<std::string, std::string>>&)>
      reportConditions;
  std::function<void(Duration)> sleep;
  std::function<communication::Time()> now;
  // The file named by the first command-line argument, as it was given.
  std::string ownExecutable;
  // The shared command runner (the agent's setup command).
  exe::Context runner;
  // The run function of each fresh service controller (empty: the real one).
  exe::RunFunc serviceRunFunc;
  Duration downloadConnectTimeout{30 * Duration::kSecond};
  Duration downloadStallTimeout{60 * Duration::kSecond};
};

// The seeder's state across cycles. Everything runs on one thread.
class seeder {
 public:
  explicit seeder(seederDeps deps);

  // One attempt of the initialisation: the configuration, the store probe
  // and the own digest. The joined failure, after reporting it.
  std::optional<Error> initializeOnce();
  // Attempts until one succeeds, 10 s apart.
  void initialize();
  // One cycle, everything but the sleep; returns the span to sleep.
  Duration cycle();
  // Initialises, then cycles and sleeps for ever.
  [[noreturn]] void run();

  // The state, for the tests.
  const std::optional<NuvraManifest>& manifest() const { return manifest_; }
  const std::string& ownSha() const { return ownSha_; }
  bool persistenceDone() const { return persistenceDone_; }
  bool instanceDone() const { return instanceDone_; }
  const std::string& agentBinarySha() const { return agentBinarySha_; }
  const std::string& agentConfigSha() const { return agentConfigSha_; }

 private:
  selfUpdateEnv updateEnv(const config::Config& cfg) const;
  // The masters' store server step; returns its joined failures.
  std::optional<Error> keepStoreServer(config::Config& cfg);

  seederDeps d_;
  communication::Time startTime_;
  std::shared_ptr<config::Config> config_;
  std::string ownSha_;
  std::optional<Error> lastProbeErr_;
  bool persistenceDone_ = false;
  bool instanceDone_ = false;
  std::unique_ptr<agentStoreServer> server_;
  std::optional<NuvraManifest> manifest_;
  std::optional<ObjectInfo> lastManifestInfo_;
  std::string agentBinarySha_;
  std::string agentConfigSha_;
  std::optional<std::map<std::string, std::string>> agentExtSha_;
  communication::Time digestTime_{};
};

// The secret store as the configuration describes it. So far only the
// local directory store ("dir", at "secret_provider^dir^path") can be built;
// the other known types fail as not available yet.
[[nodiscard]] Result<std::unique_ptr<ObjectStore>> seederObjectStore(config::Config& cfg);

// Status reporting of the seeder component (see reportConditions).
void reportSeederConditions(config::Config* cfg, ObjectStore* store, const std::string& nodeName,
                            const std::string& ownSha, communication::Time start,
                            const std::string& agentBinarySha, const std::string& agentConfigSha,
                            const std::optional<std::map<std::string, std::string>>& agentExtSha);

// The real operations of the seeder command; the command's flags must
// outlive the seeder.
seederDeps newSeederDeps(cli::Command& cmd);

}  // namespace nuvra::cmd
