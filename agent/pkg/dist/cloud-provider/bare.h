#pragma once

#include <memory>

#include "agent/pkg/dist/cloud-provider/common.h"
#include "base/error.h"

namespace nuvra::cloud_provider {

// Bare metal: no cloud to ask; etcd data lives in a plain directory.
class BareNuvraCloudProvider : public CommonNuvraCloudProvider {
 public:
  using CommonNuvraCloudProvider::CommonNuvraCloudProvider;

  [[nodiscard]] Status InitConfig(config::Config& config) override;
  [[nodiscard]] Status InitInstance() override;
  [[nodiscard]] Status SeederInitPersistence() override;

  // Makes etcd_storage^path (0755) and its data-store-ready marker.
  [[nodiscard]] Status preparePersistentStore();
};

[[nodiscard]] Result<std::unique_ptr<NuvraCloudProvider>> bareNuvraCloudProviderFactory(
    const exe::Context& ctx, config::Config& config);

}  // namespace nuvra::cloud_provider
