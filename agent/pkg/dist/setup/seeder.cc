// The seeder's installation: its executable, the disk script, its service
// units, and the services that must not start beside it.

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/options.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/setup/setup.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/version/version.h"
#include "common/pkg/util/errors.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::setup {
namespace {

constexpr std::string_view kSetupAssets = "templates/setup";

// The agent's services and what would get in the seeder's way.
constexpr const char* kSeederServicesToDisable[] = {"firewalld", "SuSEfirewall2", "nuvra",
                                                    "nuvra-kubelet", "docker"};

}  // namespace

void SeederController::MustSetup() const {
  Logger().Infof("Nuvra seeder %v", version::Get().Version);
  auto provider = GetPlatformProvider(ctx_, host_);
  if (!provider) (void)handleErrorf(true, provider.error(), "");
  PlatformProvider& p = **provider;
  Logger().Infof("Platform identified as %v", p.GetPlatform().String());
  p.AssertRootUser();

  Logger().Info("Stopping services");
  (void)system::NewServiceController(exe::NewContext()).ServiceStop("nuvra-seeder");

  Logger().Info("Updating binary and configuration files");
  if (auto s = setupFiles(p); !s) {
    (void)handleErrorf(true, s.error(), "Error updating binary and configuration files: %v",
                       s.error());
  }
  if (SetupOptions().StartSeeder) {
    if (auto s = system::NewServiceController(exe::NewContext()).ServiceStart("nuvra-seeder"); !s) {
      (void)handleErrorf(true, s.error(), "Error starting nuvra-seeder: %v", s.error());
    }
  }
}

Status SeederController::setupFiles(PlatformProvider&) const {
  const config::Config& cfg = currentConfig();
  const std::string installDir = cfg.NuvraDir();
  const std::string binDir = fs::Join(installDir, "bin");

  // The running executable itself, not the file its first argument names
  // (a relative name, a name found on the search path, a file changed
  // since): written beside the installed one and renamed over it, as node
  // setup installs the agent, since the old seeder may be running.
  if (auto s = installExecutable(host_.executable, fs::Join(binDir, "seeder")); !s) return s;

  if (auto s = copyFileFromAsset(cfg, fs::Join(kSetupAssets, "opt/nuvra"), installDir,
                                 "bin/safe-format-and-mount.sh", 0755, nullptr);
      !s) {
    return s;
  }
  Value::Map data;
  data["config"] = Value(cfg.AllSettings());
  for (const char* unit :
       {"etc/systemd/system/nuvra-seeder.service", "etc/init/nuvra-seeder.conf"}) {
    if (auto s = copyFileFromAsset(cfg, kSetupAssets, host_.root + "/", unit, 0644, &data); !s) {
      return s;
    }
  }

  const system::Controller services = system::NewServiceController(exe::NewContext());
  if (auto s = services.DaemonReload(); !s) return s;
  std::optional<Error> errs = stopAndDisableServices(services, kSeederServicesToDisable);
  if (auto s = services.ServiceEnable("nuvra-seeder"); !s) {
    errs = util::AppendErrors(
        errs, Error(Sprintf("Cannot enable service nuvra-seeder: '%v'", s.error())));
  }
  return util::ToStatus(errs);
}

}  // namespace nuvra::setup
