/*
 * Stores objects as blobs in one Azure container and builds such a store from service principal
 * credentials. Construction runs in a chain: OAuth configuration, token, Resource Manager client,
 * account key, blob client; a failure at any link ends it with that link's own message. Options
 * and the account-key cache are process-wide behind one mutex, which is held only to copy or
 * replace them, never during a request. Object operations check the key before sending anything. A
 * 404 becomes the not-exist error for reads and deletes, while uploads and listings keep the
 * service's failure.
 */
#include "common/pkg/object-store/azure_sa_store.h"

#include <mutex>

#include "base/format.h"
#include "common/pkg/util/cache/llt/llt.h"
#include "platform/azureapi/storage_accounts.h"

namespace nuvra::object_store {
namespace {

// The options and the account-key cache, one per process.
struct AzureState {
  std::mutex mu;
  AzureSAOptions options;               // guarded by mu
  std::shared_ptr<cache::Cache> keys =  // guarded by mu
      llt::NewLLTCacheWithDuration(Duration{3600 * Duration::kSecond});
};

// A function-local static is built on first use, and the language makes that safe across threads,
// so callers need no set-up call.
AzureState& State() {
  static AzureState s;
  return s;
}

// Returns a copy, so one construction works with the same options to its end even if
// SetAzureSAOptions replaces them meanwhile.
AzureSAOptions Options() {
  std::lock_guard lock(State().mu);
  return State().options;
}

// The returned pointer keeps the cache alive for its caller if SetAzureSAOptions swaps in a new
// one. The mutex guards the pointer only, not the calls made on the cache.
std::shared_ptr<cache::Cache> KeyCache() {
  std::lock_guard lock(State().mu);
  return State().keys;
}

// A missing length becomes 0 and a missing time leaves ModTime at its default. Tags leave here
// without quotes; GetObjectIfModified puts the quotes back.
ObjectInfo blobToObjectInfo(const azureapi::BlobProperties& p) {
  ObjectInfo info;
  info.Name = p.Name;
  info.Size = p.ContentLength.value_or(0);
  if (p.LastModified) info.ModTime = *p.LastModified;  // the service's times are UTC
  info.ETag = unquoteETag(p.ETag);
  return info;
}

// The service's failure in the stores' convention: 404 is the not-exist
// error itself, anything else stays as it is.
Error notExistOr(const Error& err) { return err.Is(ErrorKind::kNotExist) ? ErrNotExist() : err; }

}  // namespace

void SetAzureSAOptions(AzureSAOptions options) {
  AzureState& s = State();
  std::lock_guard lock(s.mu);
  // This must come before the move of options below, since it still reads the clock from them.
  s.keys = llt::NewLLTCacheWithDuration(Duration{3600 * Duration::kSecond}, options.Time.Source);
  s.options = std::move(options);
}

Result<std::string> getStorageAccountKey(const azureapi::ResourceManagerClient& accountsClient,
                                         const std::string& tenantID,
                                         const std::string& subscriptionID,
                                         const std::string& resourceGroup,
                                         const std::string& storageAccount) {
  // The line breaks keep the parts apart: without them "ab" followed by "c" and "a" followed by
  // "bc" would share one cache entry.
  const std::string cacheKey =
      tenantID + "\n" + subscriptionID + "\n" + resourceGroup + "\n" + storageAccount;
  auto keys = KeyCache();
  if (auto hit = keys->CheckAndGet(cacheKey)) {
    // The pointer form of any_cast gives null for another type instead of throwing, and the code
    // then goes on to ask the service.
    if (const auto* text = std::any_cast<std::string>(&*hit)) return *text;
  }
  auto listed = azureapi::ListStorageAccountKeys(accountsClient, subscriptionID, resourceGroup,
                                                 storageAccount);
  if (!listed)
    return std::unexpected(Errorf("Error getting Azure SA key list: %v", listed.error()));
  // Only the first key counts: a list whose first entry has no value fails even if the second has
  // one. The empty check must come first, as front() on an empty list is undefined. Both failures
  // return before Put, so they are not cached.
  if (listed->empty() || !listed->front().Value) {
    return std::unexpected(Error("No Azure SA keys returned"));
  }
  keys->Put(cacheKey, *listed->front().Value);
  return *listed->front().Value;
}

Result<std::unique_ptr<ObjectStore>> NewAzureSAObjectStoreFromAADCredentials(
    const std::string& tenantID, const std::string& subscriptionID, const std::string& clientID,
    const std::string& clientSecret, const std::string& resourceGroup,
    const std::string& storageAccount, const std::string& containerName) {
  const AzureSAOptions options = Options();
  auto config = azureapi::NewOAuthConfig(options.ActiveDirectoryEndpoint, tenantID);
  if (!config) return std::unexpected(Errorf("Error getting oauth config: %v", config.error()));
  azureapi::ServicePrincipalOptions tokenOptions;
  tokenOptions.Time = options.Time;
  tokenOptions.Retry.Time = options.Time;
  // The token is asked for by the first request that needs one; its
  // resource is Resource Manager of the public cloud, wherever requests go.
  auto token = azureapi::NewServicePrincipalToken(*config, clientID, clientSecret,
                                                  azureapi::kResourceManagerEndpoint, tokenOptions);
  if (!token) return std::unexpected(Errorf("Error getting oauth token: %v", token.error()));
  azureapi::ResourceManagerOptions rmOptions;
  rmOptions.Endpoint = options.ResourceManagerEndpoint;
  rmOptions.Token = *token;
  rmOptions.Time = options.Time;
  rmOptions.Retry.Time = options.Time;
  auto accounts = azureapi::ResourceManagerClient::New(rmOptions);
  if (!accounts) return std::unexpected(Errorf("Error getting oauth token: %v", accounts.error()));
  auto key =
      getStorageAccountKey(**accounts, tenantID, subscriptionID, resourceGroup, storageAccount);
  if (!key) return std::unexpected(Errorf("Error getting Azure SA key: %v", key.error()));
  azureapi::BlobOptions blobOptions;
  blobOptions.AccountName = storageAccount;
  blobOptions.AccountKey = *key;
  // Calling an empty std::function would throw, so an unset BlobEndpoint leaves the client's
  // default endpoint in place.
  if (options.BlobEndpoint) blobOptions.Endpoint = options.BlobEndpoint(storageAccount);
  blobOptions.Time = options.Time;
  auto client = azureapi::BlobClient::New(std::move(blobOptions));
  // A key that is not valid base64 is found out here, not at the first blob request.
  if (!client) return std::unexpected(Errorf("Error creating Azure SA client: %v", client.error()));
  auto store = std::make_unique<AzureSAObjectStore>();
  store->Client = std::move(*client);
  store->ContainerName = containerName;
  return store;
}

Result<std::vector<ObjectInfo>> AzureSAObjectStore::ListObjects(const std::string& prefix) {
  if (auto st = isValidRelPath(prefix); !st) return std::unexpected(st.error());
  std::vector<ObjectInfo> out;
  std::string marker;
  // Every page is read: a blob past the first one must never go missing
  // unnoticed.
  do {
    auto page = Client->ListBlobs(ContainerName, prefix, marker);
    if (!page) return std::unexpected(Errorf("cannot get blobs: %s: %v", prefix, page.error()));
    for (const auto& b : page->Blobs) out.push_back(blobToObjectInfo(b));
    // A service that answers marker "m1" with "m1" again would keep this loop running forever. The
    // check for a non-empty marker lets the normal end through, where a single-page listing has
    // both markers empty.
    if (!page->NextMarker.empty() && page->NextMarker == marker) {
      return std::unexpected(Errorf("cannot get blobs: %s: %v", prefix,
                                    Error("the service repeated its continuation marker")));
    }
    marker = page->NextMarker;
  } while (!marker.empty());
  return out;
}

// Three outcomes: an object with Info and content, an empty Object when the blob still has the
// given tag, or an error.
Result<Object> AzureSAObjectStore::GetObjectIfModified(const std::string& key,
                                                       const std::string& etag) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  // "" and directory keys name no blob; asking would address the container.
  if (!namesObject(key)) return std::unexpected(ErrNotExist());
  // The tags handed out are unquoted; HTTP compares entity tags in their
  // quoted form.
  auto got = Client->GetBlob(ContainerName, key, quoteETag(etag));
  if (!got) {
    // The client reports "not modified" as an error; for the caller it is a success without Info.
    if (got.error().Is(ErrorKind::kNotModified)) return Object{};
    return std::unexpected(notExistOr(got.error()));
  }
  Object o;
  o.Info = blobToObjectInfo(got->Properties);
  // The size is taken from the bytes received, so Info always agrees with Content. It has to be
  // read before the next line moves the content away.
  o.Info->Size = static_cast<int64_t>(got->Content.size());
  o.Content = std::move(got->Content);
  return o;
}

Result<ObjectInfo> AzureSAObjectStore::GetObjectInfo(const std::string& key) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  if (!namesObject(key)) return std::unexpected(ErrNotExist());
  auto props = Client->GetBlobProperties(ContainerName, key);
  if (!props) return std::unexpected(notExistOr(props.error()));
  return blobToObjectInfo(*props);
}

Status AzureSAObjectStore::PutObject(const std::string& key, std::string content, Time) {
  if (auto st = isValidObjectKey(key); !st) return st;
  // A 404 here means the container is missing, so it is not turned into not-exist; the message
  // names the full blob URL instead.
  if (auto st = Client->PutBlockBlob(ContainerName, key, content); !st) {
    return std::unexpected(
        Errorf("cannot upload blob: %s: %v", Client->BlobURL(ContainerName, key), st.error()));
  }
  return OkStatus();
}

// Deleting a blob that is not there gives the not-exist error, not success.
Status AzureSAObjectStore::DeleteObject(const std::string& key) {
  if (auto st = isValidObjectKey(key); !st) return st;
  if (auto st = Client->DeleteBlob(ContainerName, key); !st) {
    return std::unexpected(notExistOr(st.error()));
  }
  return OkStatus();
}

}  // namespace nuvra::object_store
