/*
 * Takes a node's identity and addresses from the configuration and a local file, and gives masters
 * a plain etcd directory. InitConfig works on the configuration passed in, while the instance and
 * seeder steps read cfg_. Both of those can reach preparePersistentStore, so it has to accept a
 * directory that already exists.
 */
#include "agent/pkg/dist/cloud-provider/bare.h"

#include "agent/pkg/config/config.h"
#include "platform/fs/path.h"

namespace nuvra::cloud_provider {

Status BareNuvraCloudProvider::InitConfig(config::Config& config) {
  initConfigNodeAddressFromSecondaryIP(config);
  if (auto identified = initConfigNodeIdentifierFromFile(config); !identified) {
    return std::unexpected(
        Error::Wrap(identified.error(), "Cannot initialize node_identifier based on a local file"));
  }
  saveAddressesForAutodiscovery(config);
  return OkStatus();
}

Status BareNuvraCloudProvider::InitInstance() {
  if (cfg_.IsMaster()) {
    // Returning here on failure leaves box.properties unwritten, which is what makes the next
    // start repeat the preparation.
    if (auto prepared = preparePersistentStore(); !prepared) return prepared;
  }
  return markConfigurationComplete();
}

Status BareNuvraCloudProvider::SeederInitPersistence() {
  if (cfg_.IsMaster() && cfg_.SecretProviderType() == "nuvraagent") {
    return preparePersistentStore();
  }
  return OkStatus();
}

Status BareNuvraCloudProvider::preparePersistentStore() {
  const utils::OSAbstraction files = utils::Safe(&os);
  const std::string path = cfg_.EtcdStoragePath();
  if (auto made = files.OSMkdirAll(path, 0755); !made) return made;
  // Written after the directory exists; a failure here fails the whole step.
  return files.IoutilWriteFile(fs::Join(path, "data-store-ready"), "", 0666);
}

Result<std::unique_ptr<NuvraCloudProvider>> bareNuvraCloudProviderFactory(const exe::Context& ctx,
                                                                          config::Config& config) {
  return std::make_unique<BareNuvraCloudProvider>(ctx, config);
}

}  // namespace nuvra::cloud_provider
