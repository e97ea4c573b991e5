#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/azureapi/resource_manager.h"

namespace nuvra::azureapi {

// The storage resource provider's API version.
inline constexpr const char* kStorageAPIVersion = "2021-09-01";

// One access key of a storage account; a field the answer left out is
// absent.
struct StorageAccountKey {
  std::string KeyName;
  std::optional<std::string> Value;  // Base64 text, a secret
  std::string Permissions;
};

// The account's access keys in Resource Manager's order (List Keys); an
// answer without a key list gives none. The keys never appear in an error.
[[nodiscard]] Result<std::vector<StorageAccountKey>> ListStorageAccountKeys(
    const ResourceManagerClient& client, std::string_view subscriptionID,
    std::string_view resourceGroup, std::string_view accountName);

}  // namespace nuvra::azureapi
