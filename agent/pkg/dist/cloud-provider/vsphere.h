#pragma once

#include <memory>
#include <string>

#include "agent/pkg/dist/cloud-provider/common.h"
#include "base/error.h"

namespace nuvra::cloud_provider {

// vSphere: no tags to read, so the node group must be configured and the
// address comes from the secondary address or the host's interfaces. A
// master's etcd data is an existing disk file on a datastore, attached to
// the virtual machine the node runs in (over a new login for every try)
// and mounted.
class VsphereNuvraCloudProvider : public CommonNuvraCloudProvider {
 public:
  using CommonNuvraCloudProvider::CommonNuvraCloudProvider;

  [[nodiscard]] Status InitConfig(config::Config& config) override;
  [[nodiscard]] Status InitInstance() override;
  [[nodiscard]] Status SeederInitPersistence() override;

  // Attaches the disk and mounts it at etcd_storage^path.
  [[nodiscard]] Status preparePersistentStore();
  // The device path of the disk, attached to this machine first when it is
  // not yet.
  [[nodiscard]] Result<std::string> attachDiskIfNecessary();
};

// "/dev/disk/by-id/wwn-0x<uuid>", where the guest shows the disk.
std::string getDiskDeviceName(const std::string& uuid);

[[nodiscard]] Result<std::unique_ptr<NuvraCloudProvider>> vsphereCloudProviderFactory(
    const exe::Context& ctx, config::Config& config);

}  // namespace nuvra::cloud_provider
