#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/dist/cloud-provider/common.h"
#include "agent/pkg/utils/azure/client.h"
#include "base/error.h"

namespace nuvra::cloud_provider {

// The tag names tried, in order, for each key.
extern const std::vector<std::string> kAzureNodeGroupTags;
extern const std::vector<std::string> kAzureNodeOrdinalTags;
extern const std::vector<std::string> kAzureNodeIdentifierTags;
extern const std::vector<std::string> kAzureSecondaryIPTags;

// The configuration key through which InitConfig tells the later steps
// whether the VM belongs to a scale set (and which).
inline constexpr const char* kAzureScaleSetNameKey =
    "nuvra_cloud_provider^azure^current_actual_scale_set_name";

// Azure: identity from the VM's tags (or its scale set's) and the instance
// metadata; a master's etcd data on a managed disk attached through
// Resource Manager and found by its LUN.
class AzureNuvraCloudProvider : public CommonNuvraCloudProvider {
 public:
  AzureNuvraCloudProvider(const exe::Context& ctx, config::Config& config,
                          std::unique_ptr<azure::Client> client);

  [[nodiscard]] Status InitConfig(config::Config& config) override;
  [[nodiscard]] Status InitInstance() override;
  [[nodiscard]] Status SeederInitPersistence() override;

  // Attaches the etcd disk and mounts its device at etcd_storage^path.
  [[nodiscard]] Status preparePersistentStore();
  // The device of the etcd disk, attached first when it is not. A disk
  // attached already is found at the LUN of its own attachment.
  [[nodiscard]] Result<std::string> attachDiskIfNecessary();
  // The one device the host lists at lun.
  [[nodiscard]] Result<std::string> getDiskDeviceName(int32_t lun);

  // The value of the first key present in the scale set's tags (when the VM
  // belongs to one) or else the VM's own; empty when none is present.
  [[nodiscard]] Result<std::string> getTagValue(const std::vector<std::string>& keys);
  [[nodiscard]] Result<std::string> getVMTagValue(const std::vector<std::string>& keys);
  [[nodiscard]] Result<std::string> getVMSSTagValue(const std::string& scaleSetName,
                                                    const std::vector<std::string>& keys);

 private:
  std::unique_ptr<azure::Client> client_;
};

// Whether the list holds an entry named exactly diskName.
bool checkDiskAttached(const std::string& diskName, const std::vector<azure::DataDisk>& dataDisks);
// That entry; null when there is none.
const azure::DataDisk* findAttachedDisk(const std::string& diskName,
                                        const std::vector<azure::DataDisk>& dataDisks);

[[nodiscard]] Result<std::unique_ptr<NuvraCloudProvider>> azureCloudProviderFactory(
    const exe::Context& ctx, config::Config& config);

}  // namespace nuvra::cloud_provider
