/*
 * Builds and runs the HTTP(S) server of the secret store. The factory picks a local store, in
 * memory for emergency mode or on disk otherwise, puts the replication layer over it when there
 * are several masters, and in both of these cases a gate in front, so that a request passes the
 * gate, then the replication layer if present, then the local store. Building starts nothing: the
 * caller runs Start and later Stop. The endpoint helpers turn the configuration into an ordered
 * URL list per master, from which the replication layer's peer stores are made.
 */
#include "agent/cmd/agent_store_server.h"

#include <re2/re2.h>

#include <map>

#include "agent/cmd/cmd.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/secret-provider/agent_store_server.h"
#include "agent/pkg/dist/secret-provider/object_store_factory.h"
#include "agent/pkg/utils/http_client.h"
#include "base/format.h"
#include "base/random.h"
#include "common/pkg/object-store/agent-store/client.h"
#include "common/pkg/object-store/atomic_write.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/multi_store.h"
#include "common/pkg/object-store/resync_filter_store.h"
#include "common/pkg/util/tls.h"
#include "platform/fs/path.h"

namespace nuvra::cmd {

// The leading slash is optional and an ordinal has no leading zeros:
// "/data/master/status-master-agent-12.yaml" matches, the same name with "012" does not. The text
// also appears in the refusal messages below.
const char kEmergencyWritableKeys[] =
    R"(^/?data/master/status-master-(seeder|agent)-(0|[1-9]\d*)\.yaml$)";

namespace {

using object_store::ObjectInfo;
using object_store::Time;

const RE2& emergencyWritable() {
  // Compiled on the first call and shared by later ones; initialization of a function-local static
  // is thread-safe.
  static const RE2 re(kEmergencyWritableKeys);
  return re;
}

// The files by which the masters find and watch each other.
const RE2& statusOrDiscovery() {
  // Two alternatives, each with its own anchors. Status files live under data/master only,
  // discovery files also under data/node and data/client.
  static const RE2 re(R"(^data/master/status-master-(seeder|agent)-(0|[1-9]\d*)\.yaml$|)"
                      R"(^data/(master|node|client)/discovery-master-(0|[1-9]\d*)\.yaml$)");
  return re;
}

// Answers for the masters' status and discovery files at once, and for
// every other key only once ready() holds; until then with an unavailable
// error (503 on the wire). An empty store that answered "no such object"
// for a secret package would make the asking agent create the cluster's
// certificates anew; the 503 sends it to another master instead.
class ServingGate : public object_store::FilterObjectStore {
 public:
  ServingGate(std::shared_ptr<ObjectStore> store, std::function<bool()> ready, std::string why)
      : FilterObjectStore(std::move(store)), ready_(std::move(ready)), why_(std::move(why)) {}

  Status DeleteObject(const std::string& key) override {
    if (auto st = check(key); !st) return st;
    return Store->DeleteObject(key);
  }
  Result<object_store::Object> GetObject(const std::string& key) override {
    // The error has to be wrapped again because a Status and a Result of an object are different
    // types; its kind, unavailable, is kept.
    if (auto st = check(key); !st) return std::unexpected(st.error());
    return Store->GetObject(key);
  }
  Result<object_store::Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override {
    if (auto st = check(key); !st) return std::unexpected(st.error());
    return Store->GetObjectIfModified(key, etag);
  }
  Result<ObjectInfo> GetObjectInfo(const std::string& key) override {
    if (auto st = check(key); !st) return std::unexpected(st.error());
    return Store->GetObjectInfo(key);
  }
  Result<object_store::SharedObject> GetSharedObject(const std::string& key) override {
    if (auto st = check(key); !st) return std::unexpected(st.error());
    return Store->GetSharedObject(key);
  }
  // A refusal is answered from memory.
  bool ReadsQuickly(const std::string& key) override {
    // A refused key counts as quick because check() fails without reaching the store behind the
    // gate.
    return !check(key) || Store->ReadsQuickly(key);
  }
  // A listing speaks for every key it could hold.
  Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override {
    // No prefix is exempt, not even one that covers only status files, since a partial listing
    // would look like a complete one.
    if (!ready_()) return std::unexpected(unavailable());
    return Store->ListObjects(prefix);
  }
  Status PutObject(const std::string& key, std::string content, Time modTime) override {
    if (auto st = check(key); !st) return st;
    return Store->PutObject(key, std::move(content), modTime);
  }

 private:
  Error unavailable() const { return Error(why_, ErrorKind::kUnavailable); }
  Status check(const std::string& key) const {
    // The key is tested first, so status and discovery files never depend on ready_. In emergency
    // mode ready_ is constantly false and this pattern alone decides.
    if (RE2::FullMatch(key, statusOrDiscovery()) || ready_()) return {};
    return std::unexpected(unavailable());
  }

  const std::function<bool()> ready_;
  const std::string why_;
};

}  // namespace

Status EmergencyInMemLocalObjectStore::PutObject(const std::string& key, std::string content,
                                                 Time modTime) {
  // The pattern is applied to the cleaned key, while the base class receives the key as it came.
  // This rule is narrower than the gate's: a discovery file passes the gate, yet this store
  // refuses to hold it.
  if (!RE2::FullMatch(fs::Clean(key), emergencyWritable())) {
    return std::unexpected(
        Error(std::string("Cannot store files other than ") + kEmergencyWritableKeys));
  }
  return InMemStore::PutObject(key, std::move(content), modTime);
}

Status EmergencyInMemLocalObjectStore::DeleteObject(const std::string& key) {
  if (!RE2::FullMatch(fs::Clean(key), emergencyWritable())) {
    return std::unexpected(
        Error(std::string("Cannot store and delete files other than ") + kEmergencyWritableKeys));
  }
  return InMemStore::DeleteObject(key);
}

Result<std::shared_ptr<object_store::ResyncingStore>> newResyncFilterObjectStore(
    object_store::ResyncSettings settings) {
  return std::make_shared<object_store::ResyncFilterObjectStore>(std::move(settings));
}

http::ClientOptions peerHTTPClientOptions(std::shared_ptr<const util::CertPool> roots) {
  http::ClientOptions o = utils::HTTPClientOptionsWithRootCAs(std::move(roots));
  // An address that accepts no connection costs at most 10 seconds, so with two such addresses
  // ahead of a live one the live one is asked after about 20.
  o.connect_timeout = Duration{10 * Duration::kSecond};
  o.stall_timeout = Duration{20 * Duration::kSecond};
  o.request_timeout = Duration{60 * Duration::kSecond};
  return o;
}

Status AgentStoreHTTPSServer::Start() {
  if (httpsServer) {
    // The server goes first, so that if it fails to start, the error returns before any
    // replication has begun.
    if (auto st = httpsServer->Start(); !st) return st;
  }
  if (resyncFilter) resyncFilter->StartResyncProcess();
  return {};
}

Status AgentStoreHTTPSServer::Stop() {
  // Reverse order of Start. Either part may be absent: a lone master has no replication layer, and
  // without a server there is nothing left to close.
  if (resyncFilter) resyncFilter->StopResyncProcess();
  if (!httpsServer) return {};
  return httpsServer->Close();
}

bool AgentStoreHTTPSServer::HasCompleted() const {
  // Without a server this is false and Result() is empty, the same answers as for a server that is
  // still running.
  return httpsServer && httpsServer->HasCompleted();
}

std::optional<Error> AgentStoreHTTPSServer::Result() const {
  return httpsServer ? httpsServer->Result() : std::nullopt;
}

std::optional<AgentStoreServer::ReplicationStatus> AgentStoreHTTPSServer::ProcessStatus() const {
  if (!resyncFilter) return std::nullopt;
  return resyncFilter->ProcessStatus();
}

namespace {

PeerEndpointSet endpointsOf(const config::NuvraAgentSecretStoreConfig& record, int64_t ordinal,
                            int64_t masters, const config::Config& cfg) {
  using groups = std::map<std::string, std::vector<std::string>>;  // priority → URLs
  // Ordinal first, then priority. Priorities are compared as text, so "10" comes before "2".
  std::map<int64_t, groups> byMaster;
  groups discoveryGroups;
  // std::map visits the endpoint names in ascending order.
  for (const auto& [name, ep] : record.Endpoints) {
    // With masters = 3 and ordinal = 1, endpoints of masters 0 and 2 are kept, those of 1 and 3
    // are dropped, and a negative ordinal such as -1 marks a discovery endpoint.
    if (ep.Ordinal >= masters || ep.Ordinal == ordinal) continue;
    const int64_t port = ep.Port >= 1 ? ep.Port : record.Port;
    const std::string url = secret_provider::AgentStoreEndpointURL(ep.StaticAddress, port);
    if (ep.Ordinal < 0) {
      discoveryGroups[ep.Priority].push_back(url);
    } else {
      byMaster[ep.Ordinal][ep.Priority].push_back(url);
    }
  }
  // Flattens the groups in priority order, shuffling only within a group: {"0": a, b; "1": c}
  // gives a, b, c or b, a, c. Two calls may therefore order equal priorities differently.
  auto inOrder = [](groups& g) {
    std::vector<std::string> out;
    for (auto& [priority, urls] : g) {
      if (urls.size() > 1) rnd::Shuffle(std::span<std::string>(urls));
      out.insert(out.end(), urls.begin(), urls.end());
    }
    return out;
  };
  const bool autodiscovery = cfg.GetString("nuvra^features^master_autodiscovery") != "false";
  const std::vector<std::string> dynamic =
      cfg.GetStringSlice("master_addresses^nuvra_dynamic_master_discovery");
  PeerEndpointSet out;
  // The clamp keeps a negative count from turning into a huge size when cast to size_t.
  out.peers.resize(static_cast<size_t>(std::max<int64_t>(masters, 0)));
  for (int64_t m = 0; m < masters; ++m) {
    if (m == ordinal) continue;
    auto& list = out.peers[static_cast<size_t>(m)];
    list = inOrder(byMaster[m]);
    // Any value but "false", including an unset one, leaves autodiscovery on. The dynamic list is
    // indexed by master ordinal and may be shorter than the number of masters. Its address goes
    // last, behind the configured endpoints.
    if (autodiscovery && static_cast<size_t>(m) < dynamic.size() &&
        !dynamic[static_cast<size_t>(m)].empty()) {
      list.push_back(
          secret_provider::AgentStoreEndpointURL(dynamic[static_cast<size_t>(m)], record.Port));
    }
  }
  out.discovery = inOrder(discoveryGroups);
  return out;
}

}  // namespace

Result<PeerEndpointSet> getPeerEndpointsForSync(int64_t ordinal, int64_t masters,
                                                const config::Config& cfg) {
  auto record = cfg.GetSecretStoreNuvraAgent();
  if (!record) return std::unexpected(record.error());
  return endpointsOf(*record, ordinal, masters, cfg);
}

Result<PeerStoreSet> getPeerObjectStoresForSync(int64_t ordinal, int64_t masters,
                                                const config::Config& cfg) {
  auto record = cfg.GetSecretStoreNuvraAgent();
  if (!record) return std::unexpected(record.error());
  // Uses the record already read instead of calling getPeerEndpointsForSync, so that URLs, root
  // certificates and access key come from one reading of the configuration.
  const PeerEndpointSet endpoints = endpointsOf(*record, ordinal, masters, cfg);
  auto httpClient =
      http::NewClient(peerHTTPClientOptions(secret_provider::AgentStoreRootCAs(*record)));
  const agent_store::AccessKey key{record->AccessKeyID, record->SecretAccessKey, ""};
  auto clientOf = [&](const std::string& url) {
    return std::make_shared<agent_store::RemoteStoreClient>(url, key, httpClient);
  };
  PeerStoreSet out;
  out.peers.resize(endpoints.peers.size());
  for (size_t m = 0; m < endpoints.peers.size(); ++m) {
    // The own slot stays null, and the caller must fill it before handing the list to the
    // replication layer.
    if (static_cast<int64_t>(m) == ordinal) continue;
    std::vector<std::shared_ptr<object_store::ObjectStore>> clients;
    for (const auto& url : endpoints.peers[m]) clients.push_back(clientOf(url));
    out.peers[m] = object_store::NewMultiStore(std::move(clients), true);
  }
  for (const auto& url : endpoints.discovery) out.discovery.push_back(clientOf(url));
  return out;
}

Result<std::unique_ptr<AgentStoreHTTPSServer>> createNewAgentStoreServer(
    bool emergency, config::Config& cfg, const NewResyncStoreFunc& newResync) {
  std::shared_ptr<object_store::ObjectStore> local;
  if (emergency) {
    local = std::make_shared<EmergencyInMemLocalObjectStore>();
  } else {
    const std::string path = cfg.GetString("secret_provider^nuvraagent^local_storage_path");
    if (path.empty()) {
      return std::unexpected(
          Error("secret_provider.nuvraagent.local_storage_path is not defined in the config, "
                "secret server cannot be initialized"));
    }
    local = std::make_shared<object_store::FSLocalStore>(path);
    // A write that a crash cut short leaves its temporary file behind.
    if (auto st = object_store::removeStaleTempFiles(path); !st) {
      logger.Warnf("Cannot remove temporary files left in the secret store: %v", st.error());
    }
  }
  const int64_t ordinal = cfg.GetInt("node_ordinal");
  const int64_t masters = cfg.GetInt("master_number");

  auto server = std::make_unique<AgentStoreHTTPSServer>();
  server->emergencyMode = emergency;
  std::shared_ptr<object_store::ObjectStore> served = local;
  std::function<bool()> ready;
  // A single master, or a node that is no master, skips this block: its ordinal is not checked,
  // and in regular mode it serves the local store without a gate.
  if (cfg.GetBool("is_master") && masters > 1) {
    // Must come before the peer list is indexed by ordinal below. With three masters, 0, 1 and 2
    // are accepted.
    if (ordinal < 0 || ordinal >= masters) {
      return std::unexpected(
          Errorf("Incorrect configuration, master_number=%v, node_ordinal=%v", masters, ordinal));
    }
    auto peers = getPeerObjectStoresForSync(ordinal, masters, cfg);
    if (!peers) {
      return std::unexpected(
          Errorf("Cannot prepare store clients for nuvra agent secret store synchronization: %v",
                 peers.error().text()));
    }
    // The same object as settings.Store, so the list has an entry for every master, this one
    // included.
    peers->peers[static_cast<size_t>(ordinal)] = local;
    object_store::ResyncSettings settings;
    settings.Store = local;
    settings.CurrentMasterOrdinal = ordinal;
    settings.PeerStores = std::move(peers->peers);
    settings.DiscoveryStores = std::move(peers->discovery);
    settings.FullResyncInterval = Duration{60 * Duration::kSecond};
    auto resync = newResync(std::move(settings));
    if (!resync) return std::unexpected(resync.error());
    server->resyncFilter = *resync;
    served = *resync;
    // Holds its own shared pointer, so the replication layer lives as long as the gate that asks
    // it.
    ready = [resync = *resync] { return resync->FullResyncCompleted(); };
  }
  // Tested before ready, so a finished synchronization does not open the gate in emergency mode.
  if (emergency) {
    served = std::make_shared<ServingGate>(
        served, [] { return false; },
        "this master's secret store serves only the masters' status and discovery files while "
        "its persistent storage is not ready");
  } else if (ready) {
    served = std::make_shared<ServingGate>(
        served, ready,
        "this master's secret store serves only the masters' status and discovery files until "
        "its first full synchronization with the other masters has finished");
  }

  auto made = secret_provider::InitServerWithConfigAndLocalStore(cfg, served);
  if (!made) {
    return std::unexpected(
        Errorf("Cannot creare HTTP(S) server for nuvra agent secret store synchronization: %v",
               made.error().text()));
  }
  server->httpsServer = utils::NewManagedServer(made->Server, made->Listener);
  // The bare local store: access through OwnStore() passes neither the gate nor the replication
  // layer, though in emergency mode the store's own write rule still holds.
  server->ownStore = local;
  return server;
}

}  // namespace nuvra::cmd
