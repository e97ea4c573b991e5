/*
 * Finds out who an Azure VM is and, on a master, puts its etcd disk in place. InitConfig comes
 * first: it asks the instance metadata for the scale set name and stores it in the configuration,
 * where the tag lookup and the disk attachment later read it to choose between scale set and
 * stand-alone calls. InitInstance and SeederInitPersistence share one path for the disk: look it
 * up, attach it if needed, turn its LUN into a device name, mount the device. Errors travel up as
 * results, and a failing step ends the sequence.
 */
#include "agent/pkg/dist/cloud-provider/azure.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "base/unicode.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

// The order of keys decides, not the order of the map: with keys {A, B} and tags {B: x} the result
// is x. A key present with an empty value ends the search too, so callers cannot tell an empty tag
// from a missing one.
Result<std::string> FirstPresent(const std::map<std::string, std::string>& tags,
                                 const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (auto it = tags.find(key); it != tags.end()) return it->second;
  }
  return std::string();
}

}  // namespace

// The extern declarations in azure.h give these const vectors external linkage; without them each
// would be private to this file. A name added to a list becomes a fallback for those before it.
const std::vector<std::string> kAzureNodeGroupTags = {"NuvraExampleNodeGroup"};
const std::vector<std::string> kAzureNodeOrdinalTags = {"NuvraExampleNodeOrdinal"};
const std::vector<std::string> kAzureNodeIdentifierTags = {"NuvraExampleNodeIdentifier"};
const std::vector<std::string> kAzureSecondaryIPTags = {"NuvraExampleSecondaryIp"};

AzureNuvraCloudProvider::AzureNuvraCloudProvider(const exe::Context& ctx, config::Config& config,
                                                 std::unique_ptr<azure::Client> client)
    : CommonNuvraCloudProvider(ctx, config), client_(std::move(client)) {}

// Creating the client is the step that can fail, for example on an empty tenant_id. The provider
// then takes sole ownership of the client.
Result<std::unique_ptr<NuvraCloudProvider>> azureCloudProviderFactory(const exe::Context& ctx,
                                                                      config::Config& config) {
  auto client = azure::NewClient(config.GetString("nuvra_cloud_provider^azure^resource_group"),
                                 config.GetString("nuvra_cloud_provider^azure^client_id"),
                                 config.GetString("nuvra_cloud_provider^azure^client_secret"),
                                 config.GetString("nuvra_cloud_provider^azure^tenant_id"),
                                 config.GetString("nuvra_cloud_provider^azure^subscription_id"));
  if (!client) {
    return std::unexpected(Error::Wrap(client.error(), "cannot create Azure API wrapper"));
  }
  return std::make_unique<AzureNuvraCloudProvider>(ctx, config, std::move(*client));
}

bool checkDiskAttached(const std::string& diskName, const std::vector<azure::DataDisk>& dataDisks) {
  return findAttachedDisk(diskName, dataDisks) != nullptr;
}

// The pointer refers into dataDisks, so it holds only while that vector lives unchanged.
const azure::DataDisk* findAttachedDisk(const std::string& diskName,
                                        const std::vector<azure::DataDisk>& dataDisks) {
  for (const azure::DataDisk& d : dataDisks) {
    if (d.Name == diskName) return &d;
  }
  return nullptr;
}

Status AzureNuvraCloudProvider::InitConfig(config::Config& config) {
  logger.Debug("azureNuvraCloudProvider.InitConfig");

  // A failed lookup returns before anything is written. Otherwise an unknown name would look like
  // the empty one, which means a stand-alone VM.
  auto scaleSet = client_->GetScaleSetName();
  if (!scaleSet) {
    return std::unexpected(
        logger.Errorf("cannot get Scale Set name from instance metadata: %v", scaleSet.error()));
  }
  // Written even when empty. getTagValue reads it back through cfg_, so config has to be the
  // configuration this provider was built with, and this line has to precede the tag lookups
  // below.
  config.SetMerge(kAzureScaleSetNameKey, Value(*scaleSet));
  // Fills in the type only when none is configured: scale set "masters" gives "vmss", an empty
  // name gives "standard".
  if (config.GetString("nuvra_cloud_provider^azure^vm_type").empty()) {
    config.SetMerge("nuvra_cloud_provider^azure^vm_type",
                    Value(scaleSet->empty() ? "standard" : "vmss"));
  }
  // Runs after vm_type is settled because it copies that value. With "standard" configured on a
  // scale set VM, this becomes "standard" as well.
  if (config.GetString("nuvra_cloud_provider^azure^cloud_config^vmType").empty()) {
    config.SetMerge("nuvra_cloud_provider^azure^cloud_config^vmType",
                    Value(config.GetString("nuvra_cloud_provider^azure^vm_type")));
  }

  InstanceIdentitySource source;
  source.tagValue = [this](const std::vector<std::string>& keys) { return getTagValue(keys); };
  source.nodeGroupKeys = kAzureNodeGroupTags;
  source.nodeOrdinalKeys = kAzureNodeOrdinalTags;
  source.nodeIdentifierKeys = kAzureNodeIdentifierTags;
  source.secondaryIPKeys = kAzureSecondaryIPTags;
  source.nodeIdentifierContext = "Cannot initialize node_identifier from Azure Instance tags";
  // Passed as a callback so that the address is requested only if initConfigFromInstance calls for
  // it.
  source.privateIP = [this] { return client_->GetVirtualMachineInternalIP(); };
  return initConfigFromInstance(config, source);
}

// There is no fallback between the two sources: a tag missing from the scale set comes back empty
// even if the VM itself carries it.
Result<std::string> AzureNuvraCloudProvider::getTagValue(const std::vector<std::string>& keys) {
  const std::string scaleSet = cfg_.GetString(kAzureScaleSetNameKey);
  logger.Debugf("Auto-discovered scale set name: %q", scaleSet);
  if (!scaleSet.empty()) return getVMSSTagValue(scaleSet, keys);
  return getVMTagValue(keys);
}

Result<std::string> AzureNuvraCloudProvider::getVMTagValue(const std::vector<std::string>& keys) {
  auto tags = client_->GetVirtualMachineTags();
  if (!tags) return std::unexpected(tags.error());
  return FirstPresent(*tags, keys);
}

Result<std::string> AzureNuvraCloudProvider::getVMSSTagValue(const std::string& scaleSetName,
                                                             const std::vector<std::string>& keys) {
  auto tags = client_->GetVirtualMachineScaleSetTags(scaleSetName);
  if (!tags) return std::unexpected(tags.error());
  return FirstPresent(*tags, keys);
}

// The completion marker comes last, so a master whose disk could not be attached or mounted
// returns without it. Other nodes go straight to the marker.
Status AzureNuvraCloudProvider::InitInstance() {
  logger.Debug("azureNuvraCloudProvider.InitInstance");
  if (cfg_.IsMaster()) {
    logger.Info("Initializing master...");
    if (auto st = preparePersistentStore(); !st) {
      return std::unexpected(
          Error::Wrap(st.error(), "cannot attach or mount data disk to virtual machine"));
    }
  }
  return markConfigurationComplete();
}

// May run after InitInstance has prepared the same disk; attachDiskIfNecessary then finds it
// attached and sends no second attach request.
Status AzureNuvraCloudProvider::SeederInitPersistence() {
  if (cfg_.IsMaster() && cfg_.SecretProviderType() == "nuvraagent") {
    return preparePersistentStore();
  }
  return OkStatus();
}

Status AzureNuvraCloudProvider::preparePersistentStore() {
  auto device = attachDiskIfNecessary();
  if (!device) return std::unexpected(device.error());
  if (device->empty()) return OkStatus();
  return mountPrepareEtcdStorage(*device);
}

Result<std::string> AzureNuvraCloudProvider::attachDiskIfNecessary() {
  std::string diskName = cfg_.GetString("etcd_storage^azure^disk_name");
  // Cluster c1 with ordinal 0 gives "c1-master0-dataDisk".
  if (diskName.empty()) {
    diskName = Sprintf("%s-master%d-dataDisk", cfg_.ClusterName(), cfg_.NodeOrdinal());
  }
  const int32_t configuredLun = cfg_.GetInt32("etcd_storage^azure^lun");
  logger.Debugf("etcd storage disk: name=%s, lun=%d", diskName, configuredLun);

  // Looked up before the VM is read or changed, so a missing disk ends the step with nothing
  // touched.
  auto disk = client_->GetDisk(diskName);
  if (!disk) return std::unexpected(disk.error());

  const std::string scaleSet = cfg_.GetString(kAzureScaleSetNameKey);
  logger.Debugf("Auto-discovered scale set name: %q", scaleSet);

  auto vm = scaleSet.empty() ? client_->GetVirtualMachine() : client_->GetScaleSetVirtualMachine();
  if (!vm) return std::unexpected(vm.error());
  // Stays at the configured LUN when this call makes the attachment, since both attach calls below
  // request that number.
  int32_t lun = configuredLun;
  if (const azure::DataDisk* attached = findAttachedDisk(diskName, vm->DataDisks)) {
    logger.Infof("etcd storage disk '%s' is already attached to VM; nothing to do", diskName);
    // The device sits at the LUN of the attachment that exists, which an
    // operator may have chosen differently from the configured one.
    lun = attached->Lun;
  } else if (!scaleSet.empty()) {
    auto entry = client_->AttachDiskToScaleSetVirtualMachine(*disk, configuredLun);
    if (!entry) return std::unexpected(entry.error());
  } else {
    logger.Infof("etcd storage disk '%s' is not attached to the VM; attaching...", diskName);
    auto entry = client_->AttachDiskToVirtualMachine(*disk, configuredLun);
    if (!entry) return std::unexpected(entry.error());
  }
  return getDiskDeviceName(lun);
}

// The three wildcards match any host, channel and target, leaving the LUN as the sole filter, and
// awk keeps the last column, the device node. LUN 4 might give "/dev/sdf".
Result<std::string> AzureNuvraCloudProvider::getDiskDeviceName(int32_t lun) {
  const std::string script = Sprintf("sudo lsscsi '*:*:*:%d' | awk '{print $NF}'", lun);
  const exe::Output out =
      ctx_.ExecuteWithTimeout(exe::Bash{.Script = script}, ctx_.executeTimeout());
  if (out.Err)
    return std::unexpected(Error::Wrap(*out.Err, Sprintf("cannot execute command: %s", script)));
  std::vector<std::string> lines;
  // Trimming first keeps the command's final newline from counting as another line.
  std::string_view rest = TrimSpace(out.Stdout);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Several SCSI hosts can each have a device at the same LUN. Picking one of them could mount the
  // wrong disk, so two matches are an error just as none is.
  if (lines.size() != 1) {
    return std::unexpected(Errorf(
        "cannot find device name: expected 1 disk with lun=%d, but get %d", lun, lines.size()));
  }
  return lines[0];
}

}  // namespace nuvra::cloud_provider
