#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/azureapi/auth.h"
#include "platform/azureapi/compute.h"
#include "platform/azureapi/metadata.h"
#include "platform/oauth2/token.h"

namespace nuvra::azure {

// Where the clients send their requests (Azure's public cloud unless a
// caller, such as a test, points them elsewhere) and how they wait.
struct Options {
  std::string MetadataURL = azureapi::kMetadataURL;
  std::string ActiveDirectoryURL = azureapi::kActiveDirectoryEndpoint;
  std::string ResourceManagerURL = azureapi::kResourceManagerEndpoint;
  // Long-running updates are polled this often, for at most PollBound.
  Duration PollInterval{60 * Duration::kSecond};
  Duration PollBound{15 * Duration::kMinute};
  Timing Time;
  // Every request goes through this client when set (the metadata
  // service, Azure AD and Resource Manager alike); null: clients of their
  // own.
  std::shared_ptr<http::Client> Http;
};

// The options NewClient uses from now on.
void SetOptions(Options options);
Options GetOptions();

// The metadata document "instance/compute".
struct ComputeMetadata {
  std::string VirtualMachineID;    // "vmId"
  std::string VirtualMachineName;  // "name"; a scale-set VM: "<scale set>_<instance id>"
  std::string ScaleSetName;        // "vmScaleSetName"; empty for a stand-alone VM
  std::string Location;            // "location"
  std::string Tags;                // "tags": "key:value" pairs joined by ";"
};

// The metadata document "instance/network/interface/0/ipv4/ipAddress/0".
struct IPAddress {
  std::string PrivateIP;  // "privateIPAddress"
  std::string PublicIP;   // "publicIPAddress"
};

// The instance metadata service; keys of its documents are matched without
// regard to letter case, unknown keys are ignored.
class InstanceMetadata {
 public:
  InstanceMetadata(std::string baseURL, Timing time = {},
                   std::shared_ptr<http::Client> http = nullptr);

  // The document at path, decoded as a JSON object. An answer with an
  // error status is an error, never an empty document.
  [[nodiscard]] Result<nlohmann::json> Get(std::string_view path) const;
  [[nodiscard]] Result<std::string> queryMetadata(std::string_view path,
                                                  std::string_view format) const;

  [[nodiscard]] Result<ComputeMetadata> GetComputeMetadata() const;
  [[nodiscard]] Result<IPAddress> GetPrimaryIPAddress() const;

  const std::string& baseURL() const { return client_.BaseURL(); }

 private:
  azureapi::MetadataClient client_;
};

// The resource records the provider works with.
struct Disk {
  std::string Name;
  std::string ID;
  std::string SkuName;
};

// One entry of a VM's data-disk list.
struct DataDisk {
  int32_t Lun = 0;
  std::string Name;
  std::string Caching;
  std::string CreateOption;
  std::string StorageAccountType;  // empty: not sent
  std::string ManagedDiskID;

  nlohmann::json ToJSON() const;
};

// A VM or scale-set VM: its document as read, and what the provider uses
// of it.
struct VirtualMachine {
  std::string Name;
  std::string Location;
  std::vector<DataDisk> DataDisks;
  nlohmann::json Document;
};

// The Azure side of the node: the VM it runs on (through the metadata
// service) and the Resource Manager calls on it, in one resource group of
// one subscription, with the bearer tokens of one service principal.
// Nothing is cached; every call asks again.
class Client {
 public:
  Client(std::string resourceGroupName, std::string clientID, std::string clientSecret,
         std::string tenantID, std::string subscriptionID,
         std::shared_ptr<InstanceMetadata> metadata,
         std::shared_ptr<oauth2::TokenSource> tokenProvider, Options options);

  [[nodiscard]] Result<std::string> GetVirtualMachineName() const;
  [[nodiscard]] Result<std::string> GetScaleSetName() const;
  [[nodiscard]] Result<std::string> GetVirtualMachineScaleSetName() const;
  [[nodiscard]] Result<std::string> GetVirtualMachineInternalIP() const;
  [[nodiscard]] Result<std::map<std::string, std::string>> GetVirtualMachineTags() const;
  // The scale set's own tags; tags without a value are left out.
  [[nodiscard]] Result<std::map<std::string, std::string>> GetVirtualMachineScaleSetTags(
      const std::string& scaleSetName) const;
  [[nodiscard]] Result<VirtualMachine> GetVirtualMachine() const;
  [[nodiscard]] Result<VirtualMachine> GetScaleSetVirtualMachine() const;
  [[nodiscard]] Result<Disk> GetDisk(const std::string& diskName) const;

  // Attach the disk at lun to this VM, or this scale-set VM, and wait for
  // the update to finish. The update carries the VM's whole data-disk list
  // as it is now with the new entry added: a list holding the new disk
  // alone would detach every other data disk. Returns the entry added.
  [[nodiscard]] Result<DataDisk> AttachDiskToVirtualMachine(const Disk& disk, int32_t lun) const;
  [[nodiscard]] Result<DataDisk> AttachDiskToScaleSetVirtualMachine(const Disk& disk,
                                                                    int32_t lun) const;

  const std::string& resourceGroupName() const { return resourceGroupName_; }

 private:
  [[nodiscard]] Result<azureapi::ComputeClient> createComputeClient() const;
  [[nodiscard]] Result<azureapi::ComputeClient> createVirtualMachineScaleSetsClient() const;
  [[nodiscard]] Result<azureapi::ComputeClient> createScaleSetVirtualMachineClient() const;
  [[nodiscard]] Result<azureapi::ComputeClient> createVirtualMachineClient() const;
  [[nodiscard]] Result<azureapi::ComputeClient> createDiskClient() const;
  [[nodiscard]] Result<ComputeMetadata> computeMetadata() const;

  std::string resourceGroupName_;
  std::string clientID_;
  std::string clientSecret_;  // never logged
  std::string tenantID_;
  std::string subscriptionID_;
  std::shared_ptr<InstanceMetadata> metadata_;
  std::shared_ptr<oauth2::TokenSource> tokenProvider_;
  Options options_;
};

// A client for the service principal; no request is made here, so wrong
// credentials surface at the first Resource Manager call. An empty tenant
// fails with "cannot create OAuth config", an empty client id or secret
// with "cannot create OAuth token provider".
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient(const std::string& resourceGroup,
                                                        const std::string& clientID,
                                                        const std::string& clientSecret,
                                                        const std::string& tenantID,
                                                        const std::string& subscriptionID);

// The metadata tag string: pieces split at ";", each at ":" into key and
// value (empty without a colon; parts after the second dropped); a later
// key replaces an earlier one.
std::map<std::string, std::string> ParseTags(std::string_view tags);

// The instance id of a scale-set VM: the text after the last "_" of its
// name; "<name> is not a VMSS instance" when it has none.
[[nodiscard]] Result<std::string> getScaleSetVMInstanceID(std::string_view vmName);

}  // namespace nuvra::azure
