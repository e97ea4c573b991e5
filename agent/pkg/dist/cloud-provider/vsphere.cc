/*
 * Prepares a vSphere node in two stages: the configuration is completed with identity and address,
 * then the instance is set up and marked as configured. On a master that setup passes through
 * preparePersistentStore, which hands the device path from attachDiskIfNecessary to the mounting
 * step. The seeder can enter the same path earlier, so the steps have to bear being repeated. A
 * failing step returns its error before the next one starts.
 */
#include "agent/pkg/dist/cloud-provider/vsphere.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/net.h"
#include "common/pkg/cloud-client/vmware/vsphere/client.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

}  // namespace

// Puts uuid in unchanged, so it must already be lower-case hex without blanks or dashes:
// 6000c29a000b gives /dev/disk/by-id/wwn-0x6000c29a000b.
std::string getDiskDeviceName(const std::string& uuid) {
  return Sprintf("/dev/disk/by-id/wwn-0x%s", uuid);
}

Result<std::unique_ptr<NuvraCloudProvider>> vsphereCloudProviderFactory(const exe::Context& ctx,
                                                                        config::Config& config) {
  return std::make_unique<VsphereNuvraCloudProvider>(ctx, config);
}

Status VsphereNuvraCloudProvider::InitConfig(config::Config& config) {
  logger.Debug("InitConfig");
  // Checked before config is written to, so a missing group leaves it as it was.
  if (config.NodeGroup().empty()) {
    return std::unexpected(
        logger.Error("node_group must be specified, when nuvra_cloud_provider.type is 'vsphere'"));
  }
  if (auto identified = initConfigNodeIdentifierFromFile(config); !identified) {
    return std::unexpected(
        Error::Wrap(identified.error(), "Cannot initialize node_identifier based on a local file"));
  }
  initConfigNodeAddressFromSecondaryIP(config);
  // Still empty when neither the configuration nor the secondary address gave one; the host
  // lookup, which can fail, is made just for that case.
  if (config.GetString("node_address").empty()) {
    auto address = utils::GetExternalIP();
    if (!address) {
      return std::unexpected(logger.Errorf("Error getting instance IP: %v", address.error()));
    }
    config.SetMerge("node_address", Value(*address));
  }
  saveAddressesForAutodiscovery(config);
  return OkStatus();
}

Status VsphereNuvraCloudProvider::InitInstance() {
  logger.Debug("InitInstance");
  if (cfg_.IsMaster()) {
    logger.Info("Initializing master...");
    if (auto prepared = preparePersistentStore(); !prepared) {
      return std::unexpected(
          Error::Wrap(prepared.error(), "cannot attach disk to virtual machine"));
    }
  }
  // A master gets here after its disk is mounted; a failed mount returns above and leaves the node
  // unmarked, so a later run tries again.
  return markConfigurationComplete();
}

Status VsphereNuvraCloudProvider::SeederInitPersistence() {
  // With another secret provider the disk is left to InitInstance.
  if (cfg_.IsMaster() && cfg_.SecretProviderType() == "nuvraagent") {
    return preparePersistentStore();
  }
  return OkStatus();
}

Status VsphereNuvraCloudProvider::preparePersistentStore() {
  auto device = attachDiskIfNecessary();
  if (!device) {
    return std::unexpected(Error::Wrap(device.error(), "cannot attach disk to virtual machine"));
  }
  return mountPrepareEtcdStorage(*device);
}

Result<std::string> VsphereNuvraCloudProvider::attachDiskIfNecessary() {
  const std::string datastore = cfg_.GetString("etcd_storage^vsphere^datastore");
  const std::string diskPath = cfg_.GetString("etcd_storage^vsphere^disk_path");
  logger.Debugf("etcd storage disk path: %s", diskPath);

  auto client =
      vsphere::Client::NewClient(cfg_.GetString("nuvra_cloud_provider^vsphere^api_url"),
                                 cfg_.GetString("nuvra_cloud_provider^vsphere^datacenter"),
                                 cfg_.GetString("nuvra_cloud_provider^vsphere^username"),
                                 cfg_.GetString("nuvra_cloud_provider^vsphere^password"),
                                 cfg_.GetBool("nuvra_cloud_provider^vsphere^insecure"));
  if (!client)
    return std::unexpected(Error::Wrap(client.error(), "cannot create vSphere api client"));

  const auto ctx = vsphereapi::CallContext::Background();
  auto vm = (*client)->GetVirtualMachine(ctx);
  // From here on a session is open, so each way out logs out first.
  if (!vm) {
    (*client)->Logout();
    return std::unexpected(vm.error());
  }
  auto uuid = (*client)->AttachDisk(ctx, *vm, datastore, diskPath);
  if (!uuid) {
    (*client)->Logout();
    return std::unexpected(uuid.error());
  }
  // Built from the UUID alone; whether the guest shows the device yet turns out when mounting.
  const std::string device = getDiskDeviceName(*uuid);
  (*client)->Logout();
  return device;
}

}  // namespace nuvra::cloud_provider
