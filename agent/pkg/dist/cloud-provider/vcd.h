#pragma once

#include <memory>
#include <string>

#include "agent/pkg/dist/cloud-provider/common.h"
#include "base/error.h"

namespace nuvra::vcd {
class VdcClient;
}

namespace nuvra::cloud_provider {

// vCloud Director: the node is a VM of a vApp; its address comes from the
// VM's OVF environment, and a master keeps its etcd data on an independent
// disk, attached when needed and mounted through its stable link
// /dev/disk/by-id/vcd-<disk UUID>.
class VcdNuvraCloudProvider : public CommonNuvraCloudProvider {
 public:
  // config must outlive the provider.
  VcdNuvraCloudProvider(const exe::Context& ctx, config::Config& config,
                        std::unique_ptr<vcd::VdcClient> client);
  ~VcdNuvraCloudProvider() override;

  [[nodiscard]] Status InitConfig(config::Config& config) override;
  [[nodiscard]] Status InitInstance() override;
  [[nodiscard]] Status SeederInitPersistence() override;

  // Attaches the disk when needed, then mounts it at etcd_storage^path.
  [[nodiscard]] Status preparePersistentStore();
  // The disk's device link once the disk is attached to this VM.
  [[nodiscard]] Result<std::string> attachDiskIfNecessary();

  vcd::VdcClient& client() { return *client_; }

 private:
  std::unique_ptr<vcd::VdcClient> client_;
};

[[nodiscard]] Result<std::unique_ptr<NuvraCloudProvider>> vcdNuvraCloudProviderFactory(
    const exe::Context& ctx, config::Config& config);

}  // namespace nuvra::cloud_provider
