#include "agent/pkg/etcd/etcd.h"

#include <cstdlib>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"

namespace nuvra::etcd {
namespace {

const log::Logger logger = log::New("etcd-controller");

// The etcd commands work on masters only; "is_master" is compared as text,
// the way the other etcd code reads it.
bool onMaster() {
  auto cfg = config::Current();
  if (cfg != nullptr && cfg->GetString("is_master") == "true") return true;
  logger.LogError("Node is not a master");
  return false;
}

}  // namespace

void Controller::MustBackup(const std::string& file) const {
  if (!onMaster()) return;
  logger.LogErrorf("Cannot save etcd snapshot to %q: %s", file, kNotAvailable);
  std::exit(2);
}

void Controller::RunEtcdctl(const std::vector<std::string>&) const {
  if (!onMaster()) return;
  logger.LogError(kNotAvailable);
}

void Controller::MustRestore(const std::string& file) const {
  if (!onMaster()) return;
  logger.LogErrorf("Cannot stage etcd restore from %q: %s", file, kNotAvailable);
  std::exit(2);
}

}  // namespace nuvra::etcd
