/*
 * Fills in the configuration of a vCloud Director node and, on a master, readies the etcd disk.
 * The factory connects the client and hands it to the provider, which uses it for the address and
 * the disk. InitInstance and SeederInitPersistence share preparePersistentStore, which finds or
 * attaches the disk and passes its device link to the mount step of the base class. A failure ends
 * its step at once, so the instance is marked complete only after the disk work has succeeded.
 */
#include "agent/pkg/dist/cloud-provider/vcd.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "common/pkg/cloud-client/vmware/vcd/vcd.h"
#include "platform/fs/fs.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

}  // namespace

VcdNuvraCloudProvider::VcdNuvraCloudProvider(const exe::Context& ctx, config::Config& config,
                                             std::unique_ptr<vcd::VdcClient> client)
    : CommonNuvraCloudProvider(ctx, config), client_(std::move(client)) {}

// Defined here because unique_ptr needs the complete VdcClient, which the header only declares.
VcdNuvraCloudProvider::~VcdNuvraCloudProvider() = default;

Result<std::unique_ptr<NuvraCloudProvider>> vcdNuvraCloudProviderFactory(const exe::Context& ctx,
                                                                         config::Config& config) {
  // Logs in and looks up the VDC, so wrong credentials or an unknown VDC fail here, before a
  // provider exists.
  auto client = vcd::NewVdcClient(config.GetString("nuvra_cloud_provider^vcd^api_url"),
                                  config.GetBool("nuvra_cloud_provider^vcd^insecure"),
                                  config.GetString("nuvra_cloud_provider^vcd^username"),
                                  config.GetString("nuvra_cloud_provider^vcd^password"),
                                  config.GetString("nuvra_cloud_provider^vcd^org"),
                                  config.GetString("nuvra_cloud_provider^vcd^vdc"));
  if (!client) return std::unexpected(Error::Wrap(client.error(), "cannot create vCD API wrapper"));
  return std::make_unique<VcdNuvraCloudProvider>(ctx, config, std::move(*client));
}

Status VcdNuvraCloudProvider::InitConfig(config::Config& config) {
  logger.Debug("InitConfig");
  if (config.NodeGroup().empty()) {
    return std::unexpected(
        logger.Error("node_group must be specified, when nuvra_cloud_provider.type is 'vcd'"));
  }
  if (auto identified = initConfigNodeIdentifierFromFile(config); !identified) {
    return std::unexpected(
        Errorf("Cannot initialize node_identifier based on a local file: %v", identified.error()));
  }
  initConfigNodeAddressFromSecondaryIP(config);
  if (config.GetString("node_address").empty()) {
    auto ip = client_->GetVirtualMachinePrimaryIP();
    if (!ip) return std::unexpected(logger.Errorf("Error getting primary IP: %v", ip.error()));
    // No address is not an error: node_address then stays empty.
    if (!ip->empty()) {
      logger.Debugf("node_address=%s", *ip);
      config.SetMerge("node_address", Value(*ip));
    }
  }
  saveAddressesForAutodiscovery(config);
  return OkStatus();
}

Status VcdNuvraCloudProvider::InitInstance() {
  logger.Debug("InitInstance");
  if (cfg_.IsMaster()) {
    logger.Info("Initializing master...");
    if (auto prepared = preparePersistentStore(); !prepared) {
      return std::unexpected(
          Error::Wrap(prepared.error(), "cannot attach disk to virtual machine"));
    }
  }
  return markConfigurationComplete();
}

// Acts only for a master whose secret provider is nuvraagent. Errors pass through as they are,
// where InitInstance puts its own text before them, for mount failures too.
Status VcdNuvraCloudProvider::SeederInitPersistence() {
  if (cfg_.IsMaster() && cfg_.SecretProviderType() == "nuvraagent") {
    return preparePersistentStore();
  }
  return OkStatus();
}

Status VcdNuvraCloudProvider::preparePersistentStore() {
  auto device = attachDiskIfNecessary();
  if (!device) return std::unexpected(device.error());
  // An empty path means there is nothing to mount and counts as success.
  if (device->empty()) return OkStatus();
  return mountPrepareEtcdStorage(*device);
}

Result<std::string> VcdNuvraCloudProvider::attachDiskIfNecessary() {
  const std::string vapp = cfg_.GetString("nuvra_cloud_provider^vcd^vapp");
  if (vapp.empty()) {
    return std::unexpected(Error("vapp name from 'nuvra_cloud_provider.vcd.vapp' can't be empty"));
  }
  auto vm = client_->GetCurrentVirtualMachine(vapp);
  if (!vm) return std::unexpected(vm.error());
  std::string diskName = cfg_.GetString("etcd_storage^vcd^disk_name");
  // For a VM named m1 this gives m1-data-disk.
  if (diskName.empty()) diskName = vm->Name + "-data-disk";
  logger.Debugf("etcd storage disk: %s", diskName);
  auto disk = client_->GetDisk(diskName);
  if (!disk) return std::unexpected(disk.error());
  // Asks about this VM alone: a disk held by another VM counts as not attached, and vCD then
  // refuses the attach below.
  auto attached = client_->IsDiskAttached(*vm, *disk);
  if (!attached) return std::unexpected(attached.error());
  // The link's path is known before the disk is attached, so the link need not exist yet.
  auto device = client_->GetDiskSymlink(*disk);
  if (!device) return std::unexpected(device.error());

  // The status follows the link: a link whose device has gone counts as
  // missing.
  const bool usable = static_cast<bool>(fs::Os().Stat(*device));
  if (*attached && !usable) {
    logger.Warnf(
        "etcd storage disk '%v' is already attached to VM, but corresponding symlink '%v' is "
        "missing. We will try to detach & re-attach it again. Detaching....",
        diskName, *device);
    // Detaching changes neither flag; usable is still false, so the next block attaches.
    if (auto detached = client_->DetachDisk(*vm, *disk); !detached) {
      return std::unexpected(detached.error());
    }
  }
  if (!*attached || !usable) {
    logger.Infof("etcd storage disk '%s' is not attached to the VM; attaching...", diskName);
    if (auto done = client_->AttachDisk(*vm, *disk); !done) return std::unexpected(done.error());
  }
  logger.Infof("etcd storage disk '%s' is attached to: %s", diskName, *device);
  return *device;
}

}  // namespace nuvra::cloud_provider
