#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/cmd/seeder.h"
#include "agent/pkg/utils/managed_server.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "common/pkg/object-store/resync.h"
#include "common/pkg/util/tls.h"
#include "platform/http/client.h"

namespace nuvra::config {
class Config;
}

// The masters' secret-store server as the seeder runs it: in emergency mode
// while the instance's persistent storage is not ready, in regular mode on
// the local directory afterwards, and with more than one master behind the
// replication layer that keeps the masters' stores in step.
namespace nuvra::cmd {

// The store of emergency mode: in memory, and writable only for the
// masters' status files.
class EmergencyInMemLocalObjectStore : public object_store::InMemStore {
 public:
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 object_store::Time modTime) override;
  [[nodiscard]] Status DeleteObject(const std::string& key) override;
};

// The pattern of the keys that emergency mode writes.
extern const char kEmergencyWritableKeys[];

// Makes the replication layer over the given stores (tests put their own
// in its place).
using NewResyncStoreFunc = std::function<Result<std::shared_ptr<object_store::ResyncingStore>>(
    object_store::ResyncSettings)>;
[[nodiscard]] Result<std::shared_ptr<object_store::ResyncingStore>> newResyncFilterObjectStore(
    object_store::ResyncSettings settings);

class AgentStoreHTTPSServer : public AgentStoreServer {
 public:
  std::shared_ptr<utils::ManagedServer> httpsServer;
  std::shared_ptr<object_store::ResyncingStore> resyncFilter;
  bool emergencyMode = false;
  // The local store that is served, as this process reaches it.
  std::shared_ptr<object_store::ObjectStore> ownStore;

  bool emergency() const override { return emergencyMode; }
  // Starts serving, then the replication.
  [[nodiscard]] Status Start() override;
  // Asks the replication to end, then closes the server: every connection
  // is cut and the port is free when it returns. Neither waits for a
  // replication pass or a request in progress.
  [[nodiscard]] Status Stop() override;
  bool HasCompleted() const override;
  std::optional<Error> Result() const override;
  std::optional<ReplicationStatus> ProcessStatus() const override;
  std::shared_ptr<object_store::ObjectStore> OwnStore() const override { return ownStore; }
};

// The stores of the other masters, one entry per master ordinal (the own
// entry empty, for the caller to fill), and the discovery stores.
struct PeerStoreSet {
  std::vector<std::shared_ptr<object_store::ObjectStore>> peers;
  std::vector<std::shared_ptr<object_store::ObjectStore>> discovery;
};

// The endpoints behind those stores, as base URLs, in the order the stores
// ask them.
struct PeerEndpointSet {
  std::vector<std::vector<std::string>> peers;
  std::vector<std::string> discovery;
};

// The HTTP settings of the peer clients: every request to another master
// has a connect limit, a stall guard and an overall cap, so that a master
// that stops answering fails over to its next endpoint and never holds the
// replication to the others for long.
http::ClientOptions peerHTTPClientOptions(std::shared_ptr<const util::CertPool> roots);

[[nodiscard]] Result<PeerEndpointSet> getPeerEndpointsForSync(int64_t ordinal, int64_t masters,
                                                              const config::Config& cfg);
[[nodiscard]] Result<PeerStoreSet> getPeerObjectStoresForSync(int64_t ordinal, int64_t masters,
                                                              const config::Config& cfg);

[[nodiscard]] Result<std::unique_ptr<AgentStoreHTTPSServer>> createNewAgentStoreServer(
    bool emergency, config::Config& cfg,
    const NewResyncStoreFunc& newResync = newResyncFilterObjectStore);

}  // namespace nuvra::cmd
