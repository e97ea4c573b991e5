/*
 * Fetches a storage account's access keys with one POST through the client and turns the JSON
 * answer into StorageAccountKey values, giving either the whole list or an error.
 */
#include "platform/azureapi/storage_accounts.h"

#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::azureapi {

Result<std::vector<StorageAccountKey>> ListStorageAccountKeys(const ResourceManagerClient& client,
                                                              std::string_view subscriptionID,
                                                              std::string_view resourceGroup,
                                                              std::string_view accountName) {
  // Each name is escaped on its own, so a slash inside one cannot add a path segment.
  const std::string path = "/subscriptions/" + EscapePath(subscriptionID) + "/resourceGroups/" +
                           EscapePath(resourceGroup) +
                           "/providers/Microsoft.Storage/storageAccounts/" +
                           EscapePath(accountName) + "/listKeys";
  auto response = client.Send("POST", path, kStorageAPIVersion);
  if (!response) return std::unexpected(response.error());
  const auto doc = json::Parse(response->body);
  if (!doc || !doc->is_object()) {
    return std::unexpected(Error("Resource Manager answered no JSON document"));
  }
  // The keys are secrets: a wrong field is named, never shown.
  const json::Fields f(*doc, "StorageAccountListKeysResult");
  std::vector<StorageAccountKey> keys;
  // The readers return plain values and not results, so malformed fields are looked for once, at
  // f.ok() after the loop.
  for (const auto& k : f.Objects("keys")) {
    StorageAccountKey key{k.Text("keyName"), std::nullopt, k.Text("permissions")};
    // Keeps a missing value apart from an empty one: without the field, Value stays nullopt.
    if (k.Has("value")) key.Value = k.Text("value");
    keys.push_back(std::move(key));
  }
  if (!f.ok()) {
    return std::unexpected(Error::Wrap(f.status().error(),
                                       "Resource Manager answered malformed storage account keys"));
  }
  return keys;
}

}  // namespace nuvra::azureapi
