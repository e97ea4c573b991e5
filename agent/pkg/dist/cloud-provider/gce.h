#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/dist/cloud-provider/common.h"
#include "agent/pkg/utils/google-cloud/client.h"
#include "base/error.h"

namespace nuvra::cloud_provider {

// The instance label names tried, in order, for each key.
extern const std::vector<std::string> kGceNodeGroupLabels;
extern const std::vector<std::string> kGceNodeOrdinalLabels;
extern const std::vector<std::string> kGceNodeIdentifierLabels;
extern const std::vector<std::string> kGceSecondaryIPLabels;

// Compute Engine: identity from the instance's labels and the metadata
// server; a master's etcd data on a persistent disk attached under its own
// name and found by its stable by-id path.
class GoogleNuvraCloudProvider : public CommonNuvraCloudProvider {
 public:
  GoogleNuvraCloudProvider(const exe::Context& ctx, config::Config& config,
                           std::unique_ptr<google_cloud::Client> client);

  [[nodiscard]] Status InitConfig(config::Config& config) override;
  [[nodiscard]] Status InitInstance() override;
  [[nodiscard]] Status SeederInitPersistence() override;

  // Attaches the etcd disk and mounts its device at etcd_storage^path.
  [[nodiscard]] Status preparePersistentStore();
  // The device path of the etcd disk, attached first when the instance
  // lists no disk under its name.
  [[nodiscard]] Result<std::string> attachDiskIfNecessary();
  // "/dev/disk/by-id/google-<disk name>".
  [[nodiscard]] Result<std::string> getDiskDeviceName(const std::string& diskName);
  // The value of the first key present among the instance's labels (even
  // an empty one); empty when none is present.
  [[nodiscard]] Result<std::string> getInstanceTagValue(const std::vector<std::string>& keys);

 private:
  std::unique_ptr<google_cloud::Client> client_;
};

[[nodiscard]] Result<std::unique_ptr<NuvraCloudProvider>> googleCloudProviderFactory(
    const exe::Context& ctx, config::Config& config);

}  // namespace nuvra::cloud_provider
