#include "agent/pkg/dist/deactivate/deactivate.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/log/log.h"
#include "base/must.h"

namespace nuvra::deactivate {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::New("deactivate-controller");
  return l;
}

std::string configString(std::string_view key, const char* fallback) {
  const std::shared_ptr<config::Config> cfg = config::Current();
  if (cfg == nullptr) return fallback;
  return cfg->GetString(key);
}

}  // namespace

void Controller::MustDeactivate() const {
  auto provider = setup::GetPlatformProvider(ctx_);
  if (!provider) MustFail(provider.error());
  (*provider)->AssertRootUser();

  uninstall::stopNuvra();
  if (removeData_) uninstall::removeAllContainers(ctx_);
  uninstall::stopRuntime();
  if (removeData_) {
    logger().Info("Removing data");
    uninstall::removeAll(host_, configString("nuvra^fixed^nuvra_config_dir", "/etc/nuvra"));
    uninstall::removeAll(host_, configString("etcd_storage^path", "/mnt/master-pd"));
    uninstall::removeAll(host_, configString("nuvra^fixed^var_lib_dir", "/var/lib") + "/nuvra");
  }
  const system::Controller services = system::NewServiceController(exe::NewContext());
  (void)services.DaemonReload();
  (void)services.ResetFailedStates();
}

}  // namespace nuvra::deactivate
