// The seeder's installation: its executable, the disk script, its service
// units, and the services that must not start beside it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/options.h"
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

// The first command-line argument of this process.
Result<std::string> firstArgument() {
  auto line = fs::Os().ReadFile("/proc/self/cmdline");
  if (!line) return std::unexpected(line.error());
  return line->substr(0, line->find('\0'));
}

// The file the shell ran for name: a bare name was found on the search
// path, so it is looked up there rather than taken against the working
// directory, where it usually is not.
std::string onSearchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string dir(dirs.substr(start, end - start));
    const std::string candidate = fs::Join(dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

Result<std::string> absolute(const std::string& p) {
  if (p.starts_with('/')) return fs::Clean(p);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::unexpected(Error::Errno(errno, "getwd"));
  std::string dir(cwd);
  std::free(cwd);
  return fs::Clean(fs::Join(dir, p));
}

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

  std::string first = executable_;
  if (first.empty()) {
    auto read = firstArgument();
    if (!read) return std::unexpected(read.error());
    first = *read;
  }
  auto executable = absolute(onSearchPath(first));
  if (!executable) return std::unexpected(executable.error());
  if (fs::Dir(*executable) != binDir || fs::Base(*executable) != "seeder") {
    if (auto s = fs::Os().MkdirAll(binDir, 0755); !s) return s;
    const std::string target = fs::Join(binDir, "seeder");
    exe::Output copied =
        ctx_.Execute(exe::Cmd{.Args = {"cp", "-rf", *executable, target}, .CopyStreams = true});
    if (copied.Err) return std::unexpected(*copied.Err);
    if (auto s = fs::Os().Chmod(target, 0755); !s) return s;
  }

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
