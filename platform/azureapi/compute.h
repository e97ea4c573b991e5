#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/azureapi/resource_manager.h"

namespace nuvra::azureapi {

// The compute API version of these calls.
inline constexpr const char* kComputeAPIVersion = "2018-06-01";

// The compute calls of one subscription, under
// /subscriptions/<id>/resourceGroups/<group>/providers/Microsoft.Compute/.
// Documents are the service's own JSON, so that a record read can be
// written back whole.
class ComputeClient {
 public:
  ComputeClient(std::shared_ptr<ResourceManagerClient> resourceManager, std::string subscriptionID);

  // Disks Get.
  [[nodiscard]] Result<nlohmann::json> GetDisk(std::string_view resourceGroup,
                                               std::string_view diskName) const;
  // Virtual Machines Get; expand (such as "instanceView") when not empty.
  [[nodiscard]] Result<nlohmann::json> GetVirtualMachine(std::string_view resourceGroup,
                                                         std::string_view vmName,
                                                         std::string_view expand = {}) const;
  // Virtual Machines Create Or Update (long-running).
  [[nodiscard]] Result<Operation> CreateOrUpdateVirtualMachine(std::string_view resourceGroup,
                                                               std::string_view vmName,
                                                               const nlohmann::json& vm) const;
  // Virtual Machine Scale Sets Get.
  [[nodiscard]] Result<nlohmann::json> GetVirtualMachineScaleSet(
      std::string_view resourceGroup, std::string_view scaleSetName) const;
  // Virtual Machine Scale Set VMs Get.
  [[nodiscard]] Result<nlohmann::json> GetScaleSetVM(std::string_view resourceGroup,
                                                     std::string_view scaleSetName,
                                                     std::string_view instanceID) const;
  // Virtual Machine Scale Set VMs Update (long-running).
  [[nodiscard]] Result<Operation> UpdateScaleSetVM(std::string_view resourceGroup,
                                                   std::string_view scaleSetName,
                                                   std::string_view instanceID,
                                                   const nlohmann::json& vm) const;
  // Waits for a long-running call as ResourceManagerClient does.
  [[nodiscard]] Status WaitForCompletion(const Operation& operation) const;

 private:
  std::string base(std::string_view resourceGroup) const;

  std::shared_ptr<ResourceManagerClient> rm_;
  std::string subscriptionID_;
};

}  // namespace nuvra::azureapi
