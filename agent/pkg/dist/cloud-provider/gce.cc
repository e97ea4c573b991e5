/*
 * Supplies the Compute Engine side of node setup and leaves the shared work to the base class.
 * InitConfig passes label lookups and the internal address as callbacks to initConfigFromInstance.
 * For a master, InitInstance attaches the etcd disk if needed, derives its device path, mounts it
 * and then writes the completion marker. The seeder can take the same storage path earlier, which
 * is harmless because an attached disk and a finished mount are both recognised. Instance and disk
 * requests go through the one client that the provider owns.
 */
#include "agent/pkg/dist/cloud-provider/gce.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

}  // namespace

const std::vector<std::string> kGceNodeGroupLabels = {"nuvra-example-node-group"};
const std::vector<std::string> kGceNodeOrdinalLabels = {"nuvra-example-node-ordinal"};
const std::vector<std::string> kGceNodeIdentifierLabels = {"nuvra-example-node-identifier"};
const std::vector<std::string> kGceSecondaryIPLabels = {"nuvra-example-secondary-ip"};

GoogleNuvraCloudProvider::GoogleNuvraCloudProvider(const exe::Context& ctx, config::Config& config,
                                                   std::unique_ptr<google_cloud::Client> client)
    : CommonNuvraCloudProvider(ctx, config), client_(std::move(client)) {}

Result<std::unique_ptr<NuvraCloudProvider>> googleCloudProviderFactory(const exe::Context& ctx,
                                                                       config::Config& config) {
  auto client = google_cloud::NewClient();
  if (!client) {
    return std::unexpected(Error::Wrap(client.error(), "cannot create Google API wrapper"));
  }
  return std::make_unique<GoogleNuvraCloudProvider>(ctx, config, std::move(*client));
}

Status GoogleNuvraCloudProvider::InitConfig(config::Config& config) {
  logger.Debug("InitConfig");
  InstanceIdentitySource source;
  // The callbacks capture this, which is fine because source is local to this call. They also
  // delay each request until a value is needed.
  source.tagValue = [this](const std::vector<std::string>& keys) {
    return getInstanceTagValue(keys);
  };
  source.nodeGroupKeys = kGceNodeGroupLabels;
  source.nodeOrdinalKeys = kGceNodeOrdinalLabels;
  source.nodeIdentifierKeys = kGceNodeIdentifierLabels;
  source.secondaryIPKeys = kGceSecondaryIPLabels;
  source.nodeIdentifierContext = "Cannot initialize node_identifier from instance tags";
  source.privateIP = [this] { return client_->GetInstanceInternalIP(); };
  return initConfigFromInstance(config, source);
}

Result<std::string> GoogleNuvraCloudProvider::getInstanceTagValue(
    const std::vector<std::string>& keys) {
  auto instance = client_->GetInstance();
  if (!instance) return std::unexpected(instance.error());
  for (const std::string& key : keys) {
    // Key order decides, not label order, and an empty value ends the search: with keys a and b,
    // labels a="" and b="x" give "".
    if (auto it = instance->Labels.find(key); it != instance->Labels.end()) return it->second;
  }
  return std::string();
}

Status GoogleNuvraCloudProvider::InitInstance() {
  logger.Debug("InitInstance");
  if (cfg_.IsMaster()) {
    logger.Info("Initializing master...");
    if (auto st = preparePersistentStore(); !st) {
      return std::unexpected(Error::Wrap(st.error(), "cannot mound etcd storage"));
    }
  }
  // Reached only when a master's storage is ready, so a failed mount leaves no new marker.
  return markConfigurationComplete();
}

Status GoogleNuvraCloudProvider::SeederInitPersistence() {
  // The seeder needs the etcd volume only on a master whose secret provider is "nuvraagent";
  // otherwise this succeeds without contacting the cloud.
  if (cfg_.IsMaster() && cfg_.SecretProviderType() == "nuvraagent") {
    return preparePersistentStore();
  }
  return OkStatus();
}

Status GoogleNuvraCloudProvider::preparePersistentStore() {
  auto device = attachDiskIfNecessary();
  if (!device) return std::unexpected(device.error());
  if (device->empty()) return OkStatus();
  return mountPrepareEtcdStorage(*device);
}

Result<std::string> GoogleNuvraCloudProvider::attachDiskIfNecessary() {
  std::string diskName = cfg_.GetString("etcd_storage^gce^disk_name");
  // Without a configured name, an instance called master-1 looks for master-1-data-disk.
  if (diskName.empty()) diskName = client_->GetInstanceName() + "-data-disk";
  logger.Debugf("etcd storage disk: %s", diskName);

  auto instance = client_->GetInstance();
  if (!instance) return std::unexpected(instance.error());
  logger.Debugf("Found disks attached to the instance: %d", instance->Disks.size());

  bool attached = false;
  for (const gceapi::AttachedDisk& d : instance->Disks) {
    // The device name is compared because the by-id path is formed from it; a disk attached under
    // another device name would not be found there.
    if (d.DeviceName == diskName) {
      attached = true;
      break;
    }
  }
  if (attached) {
    logger.Infof("etcd storage disk '%s' is already attached to VM; nothing to do", diskName);
  } else {
    logger.Infof("etcd storage disk '%s' is not attached to the VM; attaching...", diskName);
    // The disk is looked up first, so an unknown name fails before anything is attached.
    auto disk = client_->GetDisk(diskName);
    if (!disk) return std::unexpected(disk.error());
    if (auto st = client_->AttachDisk(*disk); !st) return std::unexpected(st.error());
  }
  return getDiskDeviceName(diskName);
}

Result<std::string> GoogleNuvraCloudProvider::getDiskDeviceName(const std::string& diskName) {
  // The path is only composed, not checked: master-1-data-disk gives
  // /dev/disk/by-id/google-master-1-data-disk. mountPrepareEtcdStorage reports an error if no
  // device is there.
  return Sprintf("/dev/disk/by-id/google-%s", diskName);
}

}  // namespace nuvra::cloud_provider
