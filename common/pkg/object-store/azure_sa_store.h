#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/timing.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/azureapi/auth.h"
#include "platform/azureapi/blob.h"
#include "platform/azureapi/resource_manager.h"

namespace nuvra::object_store {

// The secret store in one blob container of an Azure storage account: one
// block blob per key, the blob name being the key itself. Modification
// times and entity tags are the service's own; SHA256hash stays empty.
class AzureSAObjectStore : public NoopCloser {
 public:
  // Bound to the account and its key (shared-key authorisation).
  std::shared_ptr<azureapi::BlobClient> Client;
  std::string ContainerName;

  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  [[nodiscard]] Result<Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override;
  [[nodiscard]] Result<ObjectInfo> GetObjectInfo(const std::string& key) override;
  // Every blob whose name begins with prefix, over as many listing pages as
  // the container needs.
  [[nodiscard]] Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override;
  // The service records its own modification time; modTime is not kept.
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 Time modTime) override;
};

// Where the stores built from credentials send their requests; the
// defaults are Azure's public cloud.
struct AzureSAOptions {
  std::string ActiveDirectoryEndpoint = azureapi::kActiveDirectoryEndpoint;
  std::string ResourceManagerEndpoint = azureapi::kResourceManagerEndpoint;
  // The blob endpoint of an account; unset: azureapi::PublicBlobEndpoint.
  std::function<std::string(const std::string& account)> BlobEndpoint;
  // The clock of requests and of the account-key cache; the sleep of
  // retries.
  Timing Time;
};

// Replaces the process-wide options and starts a new, empty account-key
// cache on their clock.
void SetAzureSAOptions(AzureSAOptions options);

// A store of the container in the storage account, reached with a
// service principal: its Resource Manager token reads the account's keys,
// and the first key signs the Blob storage requests. Keys are kept for an
// hour per tenant, subscription, resource group and account, so a
// construction that finds its key kept sends no request at all.
[[nodiscard]] Result<std::unique_ptr<ObjectStore>> NewAzureSAObjectStoreFromAADCredentials(
    const std::string& tenantID, const std::string& subscriptionID, const std::string& clientID,
    const std::string& clientSecret, const std::string& resourceGroup,
    const std::string& storageAccount, const std::string& containerName);

// The account's first key, from the process-wide cache or else listed
// through Resource Manager (and then kept for an hour).
[[nodiscard]] Result<std::string> getStorageAccountKey(
    const azureapi::ResourceManagerClient& accountsClient, const std::string& tenantID,
    const std::string& subscriptionID, const std::string& resourceGroup,
    const std::string& storageAccount);

}  // namespace nuvra::object_store
