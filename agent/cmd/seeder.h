#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cmd/cmd.h"
#include "agent/cmd/self_update.h"
#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/exe/context.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "common/pkg/communication/condition.h"
#include "common/pkg/object-store/object_store.h"
#include "common/pkg/object-store/resync.h"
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
class AgentStoreServer {
 public:
  virtual ~AgentStoreServer() = default;
  virtual bool emergency() const = 0;
  [[nodiscard]] virtual Status Start() = 0;
  [[nodiscard]] virtual Status Stop() = 0;
  // Whether its HTTPS server has stopped serving, and why.
  virtual bool HasCompleted() const = 0;
  virtual std::optional<Error> Result() const = 0;
  // The replication's progress; nullopt without replication.
  using ReplicationStatus = object_store::ResyncProcessStatus;
  virtual std::optional<ReplicationStatus> ProcessStatus() const = 0;
  // The store the server serves, as this process reaches it: without the
  // gate that keeps clients from taking an empty store for the truth.
  virtual std::shared_ptr<object_store::ObjectStore> OwnStore() const = 0;
};

// A name with the failure met while finding it; the name may be empty.
struct NodeNameResult {
  std::string name;
  std::optional<Error> err;
};

// The seeder's neighbours, each behind a small interface: the real ones are
// wired in seeder_wiring.cc, the tests give one fake for all.

// The node's preparation by its cloud provider, and its names.
class SeederNode {
 public:
  virtual ~SeederNode() = default;
  [[nodiscard]] virtual Status ConfigurePersistence(config::Config& cfg) = 0;
  [[nodiscard]] virtual Status ConfigureInstance(config::Config& cfg) = 0;
  virtual NodeNameResult KubernetesNodeName(config::Config& cfg) = 0;
  [[nodiscard]] virtual Status EnforceLocalNodeIdentifier(config::Config& cfg) = 0;
};

// The secret store: every node's client and the masters' own server.
class SeederStore {
 public:
  virtual ~SeederStore() = default;
  virtual Result<std::unique_ptr<ObjectStore>> GetObjectStore(config::Config& cfg) = 0;
  virtual Result<std::unique_ptr<AgentStoreServer>> CreateNewAgentStoreServer(
      bool emergency, config::Config& cfg) = 0;
};

// One status report of the seeder component.
struct SeederReport {
  config::Config* cfg = nullptr;  // null while no configuration is loaded
  ObjectStore* store = nullptr;   // null while no store is reachable
  std::string nodeName;
  std::string ownSha;
  communication::Time start{};
  std::string agentBinarySha;
  std::string agentConfigSha;
  std::optional<std::map<std::string, std::string>> agentExtSha;
};

class SeederReporter {
 public:
  virtual ~SeederReporter() = default;
  virtual void ReportConditions(const SeederReport& report) = 0;
};

// What the seeder works with. Every pointer must be set and outlive the
// seeder; the defaults are the process's own.
struct SeederDeps {
  ConfigSource* config = nullptr;
  SeederNode* node = nullptr;
  SeederStore* store = nullptr;
  SeederReporter* reporter = nullptr;
  LoopPacer* pacer = nullptr;
  const Clock* clock = &SystemClock();
  conditions::ConditionRegistry* conditions = &conditions::conditionRegistry();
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
class Seeder {
 public:
  explicit Seeder(SeederDeps deps);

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
  SelfUpdateEnv updateEnv(const config::Config& cfg) const;
  // The masters' store server step; returns its joined failures.
  std::optional<Error> keepStoreServer(config::Config& cfg);
  // Adds the full replication passes completed since the last look to the
  // operation counters.
  void countFullPasses(const AgentStoreServer::ReplicationStatus& status);
  // The store the manifest is read from: the cycle's store, and in
  // emergency mode this master's own store after it.
  std::shared_ptr<ObjectStore> manifestStore(ObjectStore* store) const;
  communication::Time now() const;

  SeederDeps d_;
  communication::Time startTime_;
  std::shared_ptr<config::Config> config_;
  std::string ownSha_;
  std::optional<Error> lastProbeErr_;
  bool persistenceDone_ = false;
  bool instanceDone_ = false;
  std::unique_ptr<AgentStoreServer> server_;
  // The full passes of server_'s replication counted so far.
  uint64_t fullPassesSeen_ = 0;
  uint64_t failedFullPassesSeen_ = 0;
  std::optional<NuvraManifest> manifest_;
  std::optional<ObjectInfo> lastManifestInfo_;
  std::string agentBinarySha_;
  std::string agentConfigSha_;
  std::optional<std::map<std::string, std::string>> agentExtSha_;
  communication::Time digestTime_{};
};

// Status reporting of the seeder component (see reportConditions).
void reportSeederConditions(const SeederReport& report);

}  // namespace nuvra::cmd
