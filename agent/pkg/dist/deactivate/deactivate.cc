/*
 * Shuts the node's services down in a fixed order: containers are removed between stopping nuvra
 * and stopping Docker, and data goes after both.
 */
#include "agent/pkg/dist/deactivate/deactivate.h"

#include "agent/pkg/config/config.h"

namespace nuvra::deactivate {

void Controller::MustDeactivate() {
  start(false);
  stopNuvra();
  if (removeData_) removeAllContainers();
  stopDocker();
  if (removeData_) removeData();
  reloadServices();
}

void Controller::removeData() const {
  logger_.Info("Removing data");
  removeConfigDir();
  uninstall::removeAll(logger_, host_, configString(config::kEtcdStoragePathKey, "/mnt/master-pd"));
  // Unlike the etcd path, which is removed itself, just the nuvra subdirectory goes here:
  // /var/lib/nuvra by default.
  uninstall::removeAll(logger_, host_, configString(config::kVarLibDirKey, "/var/lib") + "/nuvra");
}

}  // namespace nuvra::deactivate
