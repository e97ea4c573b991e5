/*
 * Turns the configured secret provider type into an object store. GetObjectStore looks the type up
 * in a fixed table and calls its factory, which reads the settings of that type and passes them to
 * the store. The nuvraagent type goes a longer way: its endpoints are sorted into the order in
 * which to try them, each becomes an HTTPS client, and a multi store combines the clients.
 * Failures are passed up as errors, and the only things kept between calls are the logger and the
 * table.
 */
#include "agent/pkg/dist/secret-provider/object_store_factory.h"

#include <algorithm>
#include <map>
#include <span>

#include "agent/pkg/config/config.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/aws/aws.h"
#include "agent/pkg/utils/http_client.h"
#include "base/format.h"
#include "base/random.h"
#include "common/pkg/object-store/aws_s3_store.h"
#include "common/pkg/object-store/azure_sa_store.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/google_gcs_store.h"
#include "common/pkg/object-store/multi_store.h"
#include "common/pkg/object-store/vsphere-store/vmware_vsphere_store.h"

namespace nuvra::secret_provider {
namespace {

using object_store::ObjectStore;
using StoreResult = Result<std::unique_ptr<ObjectStore>>;

// Made on first use, so it does not depend on the order in which static objects of different files
// are initialized.
const log::Logger& logger() {
  static const log::Logger instance = log::New("object-store");
  return instance;
}

// The client comes first because getting it can fail, for example when the instance's region
// cannot be learnt; that error is returned before a store exists.
StoreResult awsS3ObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  auto client = aws::GetS3();
  if (!client) return std::unexpected(client.error());
  auto store = std::make_unique<object_store::AWSS3Store>();
  store->Client = std::move(*client);
  store->Bucket = cfg.GetString("secret_provider^s3^bucket_name");
  return store;
}

StoreResult azureStorageObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  // All seven settings are required. One empty value is enough to refuse, and the message lists
  // the whole set instead of the one that is missing.
  for (const char* name : {"tenant_id", "subscription_id", "client_id", "client_secret",
                           "resource_group", "storage_account", "target"}) {
    if (cfg.GetString(std::string("secret_provider^sa^") + name).empty()) {
      return std::unexpected(
          Error("not all of the properties are defined in the configuration: "
                "secret_provider.sa.tenant_id, secret_provider.sa.subscription_id, "
                "secret_provider.sa.client_id, secret_provider.sa.client_secret, "
                "secret_provider.sa.resource_group, secret_provider.sa.storage_account, "
                "secret_provider.sa.target"));
    }
  }
  auto get = [&cfg](const char* name) {
    return cfg.GetString(std::string("secret_provider^sa^") + name);
  };
  // Seven strings in a row: the compiler does not notice two that are swapped, so keep the order
  // in step with the declaration.
  return object_store::NewAzureSAObjectStoreFromAADCredentials(
      get("tenant_id"), get("subscription_id"), get("client_id"), get("client_secret"),
      get("resource_group"), get("storage_account"), get("target"));
}

StoreResult googleStorageObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  const std::string bucket = cfg.GetString("secret_provider^gcs^bucket_name");
  // Checked here so that the error names the setting; later failures, such as unreadable
  // credentials, come from the store's own constructor function.
  if (bucket.empty()) {
    return std::unexpected(
        Error("secret_provider.gcs.bucket_name property is not defined in the configuration"));
  }
  return object_store::NewGoogleGCSObjectStore(bucket);
}

StoreResult vsphereStorageObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  // User name and password may be empty; the datastore path is taken as
  // it is.
  for (const char* name : {"api_url", "datacenter", "datastore"}) {
    if (cfg.GetString(std::string("secret_provider^vsphere^") + name).empty()) {
      return std::unexpected(
          Error("not all of the properties are defined in the configuration: "
                "secret_provider.vsphere.api_url, secret_provider.vsphere.datacenter, "
                "secret_provider.vsphere.datastore"));
    }
  }
  const std::string base = "secret_provider^vsphere^";
  // As with Azure, several neighbouring arguments are strings and only their order tells them
  // apart.
  return vsphere_store::NewVMWareVSphereStore(
      cfg.GetString(base + "api_url"), cfg.GetBool(base + "insecure"),
      cfg.GetString(base + "username"), cfg.GetString(base + "password"),
      cfg.GetString(base + "datacenter"), cfg.GetString(base + "datastore"),
      cfg.GetString(base + "datastore_path"));
}

StoreResult localObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  const std::string path = cfg.GetString("secret_provider^dir^path");
  if (path.empty()) {
    return std::unexpected(
        Error("secret_provider.dir.path property is not defined in the configuration"));
  }
  return std::make_unique<object_store::FSLocalStore>(path);
}

StoreResult nuvraagentObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  auto clients = nuvraagentStoreClients(cfg);
  if (!clients) return std::unexpected(clients.error());
  // A vector of client pointers does not convert to a vector of ObjectStore pointers, so the
  // pointers are copied one by one. Their order is kept, and the clients are shared, not
  // duplicated.
  return object_store::NewMultiStore(
      std::vector<std::shared_ptr<ObjectStore>>(clients->begin(), clients->end()), false);
}

// The keys are the accepted values of secret_provider.type, compared exactly, including case. A
// new type needs its factory and an entry here.
const std::map<std::string, objectStoreFactory>& factories() {
  static const std::map<std::string, objectStoreFactory> table = {
      {"s3", awsS3ObjectStoreFactory},          {"sa", azureStorageObjectStoreFactory},
      {"gcs", googleStorageObjectStoreFactory}, {"vsphere", vsphereStorageObjectStoreFactory},
      {"dir", localObjectStoreFactory},         {"nuvraagent", nuvraagentObjectStoreFactory},
  };
  return table;
}

}  // namespace

Result<std::vector<std::shared_ptr<agent_store::RemoteStoreClient>>> nuvraagentStoreClients(
    const config::Config& cfg) {
  auto record = cfg.GetSecretStoreNuvraAgent();
  if (!record) return std::unexpected(record.error());
  // Stays -1 on anything but a master, and then no endpoint counts as the caller's own.
  int64_t own = -1;
  std::vector<config::NuvraAgentSecretStoreEndpointConfig> extras;
  if (cfg.IsMaster()) {
    // A master tries its own server first.
    own = cfg.NodeOrdinal();
    // The empty priority is of no consequence, as this is the only extra endpoint.
    extras.push_back({own, "127.0.0.1", record->Port, ""});
  }
  return getStoresForSeederOrAgent(*record, extras, own);
}

std::string AgentStoreEndpointURL(const std::string& address, int64_t port) {
  const bool bare6 = address.find(':') != std::string::npos && !address.starts_with('[');
  return Sprintf("https://%s:%d/secret-store", bare6 ? "[" + address + "]" : address, port);
}

std::shared_ptr<const util::CertPool> AgentStoreRootCAs(
    const config::NuvraAgentSecretStoreConfig& record) {
  auto pool = util::CertPool::FromPEM(record.TLSCerts);
  if (!pool) return nullptr;
  return std::make_shared<const util::CertPool>(std::move(*pool));
}

Result<std::unique_ptr<ObjectStore>> GetObjectStore(const exe::Context& ctx,
                                                    const config::Config& cfg) {
  const std::string type = cfg.SecretProviderType();
  const auto& table = factories();
  // The lookup does not insert, so an unknown type leaves the shared table as it was.
  auto it = table.find(type);
  if (it == table.end()) {
    return std::unexpected(
        logger().Errorf("Unrecognized type '%s' is specified for secret_provider.type", type));
  }
  logger().Debugf("Found secret provider of type %s", type);
  return it->second(ctx, cfg);
}

Result<std::vector<std::shared_ptr<agent_store::RemoteStoreClient>>> getStoresForSeederOrAgent(
    const config::NuvraAgentSecretStoreConfig& record,
    const std::vector<config::NuvraAgentSecretStoreEndpointConfig>& extras, int64_t own) {
  // "a:" before "o:" before "z:"; std::map orders the group names bytewise
  // and visits the endpoint names in ascending order.
  std::map<std::string, std::vector<config::NuvraAgentSecretStoreEndpointConfig>> groups;
  // Priorities are text and sort as such: "10" comes before "9", and an empty one before both.
  // With own 1, an endpoint of master 1 with priority "9" lands in "o:9" and is tried before one
  // of master 0 in "z:10", because the letter is compared first.
  for (const auto& [name, ep] : record.Endpoints) {
    // Without the check for own >= 0, an endpoint whose ordinal is -1 would match a caller that is
    // no master.
    const bool mine = own >= 0 && ep.Ordinal == own;
    groups[(mine ? "o:" : "z:") + ep.Priority].push_back(ep);
  }
  // Extras go through the same grouping, so several of them would also be ordered by priority and
  // shuffled within one.
  for (const auto& ep : extras) groups["a:" + ep.Priority].push_back(ep);

  std::vector<config::NuvraAgentSecretStoreEndpointConfig> ordered;
  for (auto& [group, endpoints] : groups) {
    if (endpoints.size() > 1) {
      // Mixes only the endpoints of one group, so the order between groups stays fixed. It is
      // drawn anew on each call, and callers must not expect the same first endpoint twice.
      rnd::Shuffle(std::span<config::NuvraAgentSecretStoreEndpointConfig>(endpoints));
    }
    ordered.insert(ordered.end(), endpoints.begin(), endpoints.end());
  }
  // Cannot happen on a master that comes through nuvraagentStoreClients, since that adds the
  // loopback endpoint; elsewhere it means the record lists no endpoints.
  if (ordered.empty()) {
    return std::unexpected(
        Error("No nuvra agent secret store endpoints defined in the configuration"));
  }

  // Read once and shared by the HTTP clients of all endpoints, as is the one access key.
  const auto roots = AgentStoreRootCAs(record);
  const agent_store::AccessKey key{record.AccessKeyID, record.SecretAccessKey, ""};
  std::vector<std::shared_ptr<agent_store::RemoteStoreClient>> clients;
  for (const auto& ep : ordered) {
    // A port below 1 counts as not set: an endpoint with port 0 under a record with port 8443 is
    // reached at 8443, one with port 9000 at 9000.
    const int64_t port = ep.Port >= 1 ? ep.Port : record.Port;
    clients.push_back(std::make_shared<agent_store::RemoteStoreClient>(
        AgentStoreEndpointURL(ep.StaticAddress, port), key, utils::HTTPClientWithRootCAs(roots)));
  }
  return clients;
}

}  // namespace nuvra::secret_provider
