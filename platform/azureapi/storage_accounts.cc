#include "platform/azureapi/storage_accounts.h"

namespace nuvra::azureapi {

Result<std::vector<StorageAccountKey>> ListStorageAccountKeys(const ResourceManagerClient& client,
                                                              std::string_view subscriptionID,
                                                              std::string_view resourceGroup,
                                                              std::string_view accountName) {
  const std::string path = "/subscriptions/" + EscapePath(subscriptionID) + "/resourceGroups/" +
                           EscapePath(resourceGroup) +
                           "/providers/Microsoft.Storage/storageAccounts/" +
                           EscapePath(accountName) + "/listKeys";
  auto response = client.Send("POST", path, kStorageAPIVersion);
  if (!response) return std::unexpected(response.error());
  const auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(Error("Resource Manager answered no JSON document"));
  }
  std::vector<StorageAccountKey> keys;
  auto list = doc.find("keys");
  if (list == doc.end() || !list->is_array()) return keys;
  for (const auto& k : *list) {
    StorageAccountKey key;
    if (!k.is_object()) {
      keys.push_back(key);
      continue;
    }
    if (auto v = k.find("keyName"); v != k.end() && v->is_string()) key.KeyName = *v;
    if (auto v = k.find("value"); v != k.end() && v->is_string()) key.Value = v->get<std::string>();
    if (auto v = k.find("permissions"); v != k.end() && v->is_string()) key.Permissions = *v;
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace nuvra::azureapi
