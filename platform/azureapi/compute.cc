/*
 * Builds Resource Manager paths for the disks, virtual machines and scale sets of one subscription
 * and hands them to a shared ResourceManagerClient, which adds the endpoint, the token and the
 * retries. Reads return the parsed JSON document at once. Writes return an Operation that may
 * still be running, so a caller passes it to WaitForCompletion before relying on the change. Each
 * name is escaped by itself, never the joined path, because the slashes written here must stay
 * separators.
 */
#include "platform/azureapi/compute.h"

namespace nuvra::azureapi {

ComputeClient::ComputeClient(std::shared_ptr<ResourceManagerClient> resourceManager,
                             std::string subscriptionID)
    : rm_(std::move(resourceManager)), subscriptionID_(std::move(subscriptionID)) {}

// The result ends in a slash, so callers append the resource type without one: for group "rg1",
// adding "disks/" and "d1" gives ".../resourceGroups/rg1/providers/Microsoft.Compute/disks/d1".
std::string ComputeClient::base(std::string_view resourceGroup) const {
  return "/subscriptions/" + EscapePath(subscriptionID_) + "/resourceGroups/" +
         EscapePath(resourceGroup) + "/providers/Microsoft.Compute/";
}

Result<nlohmann::json> ComputeClient::GetDisk(std::string_view resourceGroup,
                                              std::string_view diskName) const {
  return rm_->Get(base(resourceGroup) + "disks/" + EscapePath(diskName), kComputeAPIVersion);
}

Result<nlohmann::json> ComputeClient::GetVirtualMachine(std::string_view resourceGroup,
                                                        std::string_view vmName,
                                                        std::string_view expand) const {
  std::vector<std::pair<std::string, std::string>> query;
  // An empty expand leaves the parameter out altogether rather than sending it blank.
  if (!expand.empty()) query.emplace_back("$expand", std::string(expand));
  return rm_->Get(base(resourceGroup) + "virtualMachines/" + EscapePath(vmName), kComputeAPIVersion,
                  query);
}

Result<Operation> ComputeClient::CreateOrUpdateVirtualMachine(std::string_view resourceGroup,
                                                              std::string_view vmName,
                                                              const nlohmann::json& vm) const {
  // vm becomes the whole PUT body. A returned Operation can already hold a failure, which shows
  // only through WaitForCompletion.
  return rm_->BeginPut(base(resourceGroup) + "virtualMachines/" + EscapePath(vmName),
                       kComputeAPIVersion, vm);
}

Result<nlohmann::json> ComputeClient::GetVirtualMachineScaleSet(
    std::string_view resourceGroup, std::string_view scaleSetName) const {
  return rm_->Get(base(resourceGroup) + "virtualMachineScaleSets/" + EscapePath(scaleSetName),
                  kComputeAPIVersion);
}

Result<nlohmann::json> ComputeClient::GetScaleSetVM(std::string_view resourceGroup,
                                                    std::string_view scaleSetName,
                                                    std::string_view instanceID) const {
  return rm_->Get(base(resourceGroup) + "virtualMachineScaleSets/" + EscapePath(scaleSetName) +
                      "/virtualmachines/" + EscapePath(instanceID),
                  kComputeAPIVersion);
}

Result<Operation> ComputeClient::UpdateScaleSetVM(std::string_view resourceGroup,
                                                  std::string_view scaleSetName,
                                                  std::string_view instanceID,
                                                  const nlohmann::json& vm) const {
  // The path matches the one GetScaleSetVM reads, so a document from there can be changed and put
  // back to the same instance.
  return rm_->BeginPut(base(resourceGroup) + "virtualMachineScaleSets/" + EscapePath(scaleSetName) +
                           "/virtualmachines/" + EscapePath(instanceID),
                       kComputeAPIVersion, vm);
}

Status ComputeClient::WaitForCompletion(const Operation& operation) const {
  return rm_->WaitForCompletion(operation);
}

}  // namespace nuvra::azureapi
