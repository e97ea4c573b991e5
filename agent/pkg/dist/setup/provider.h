#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/dist/cri/config_controller.h"
#include "agent/pkg/dist/system/platform.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/timeutil/timeutil.h"
#include "agent/pkg/utils/os_abstraction.h"
#include "base/error.h"
#include "base/format.h"
#include "base/must.h"
#include "base/value.h"
#include "platform/fs/atomic_write.h"

namespace nuvra::config {
class Config;
}

// Host preparation per Linux distribution family: the interface the setup
// sequences, uninstall and the kubelet's time step reach the host through,
// and the base every family shares.
namespace nuvra::setup {

// The logger of this package.
const log::Logger& Logger();

// The loaded configuration. Setup loads it before anything here runs; used
// without one, the built-in nothing is read rather than crashing.
const config::Config& currentConfig();

// Copies relPath of the template set's assetDir to hostRoot/relPath with
// mode, rendered with data when given (data's "templateSha256" is set to
// the digest of the unrendered file first). A template that does not parse
// ends the process.
[[nodiscard]] Status copyFileFromAsset(const config::Config& cfg, std::string_view assetDir,
                                       std::string_view hostRoot, std::string_view relPath,
                                       fs::FileMode mode, Value::Map* data);

class PlatformProvider {
 public:
  virtual ~PlatformProvider() = default;

  // Returns only when the process runs as root; otherwise the process ends
  // with status 2.
  virtual void AssertRootUser() = 0;
  // Switches swap off and comments out the swap entries of the mount table.
  [[nodiscard]] virtual Status DisableSwap() = 0;
  // The provider's own copy of the host facts: a change made through it is
  // seen by the provider's later operations.
  virtual system::Platform& GetPlatform() = 0;
  // Each runtime installation succeeds only when the runtime is installed,
  // configured, restarted and answers its version command.
  [[nodiscard]] virtual Status InstallContainerdCE() = 0;
  [[nodiscard]] virtual Status InstallContainerdExisting() = 0;
  [[nodiscard]] virtual Status InstallContainerdOS() = 0;
  [[nodiscard]] virtual Status InstallDockerCE() = 0;
  [[nodiscard]] virtual Status InstallDockerEE() = 0;
  [[nodiscard]] virtual Status InstallDockerExisting() = 0;
  [[nodiscard]] virtual Status InstallDockerOS() = 0;
  [[nodiscard]] virtual Status InstallNvidia() = 0;
  // The standard package set; with strict a failed required group is the
  // result, without it the failure is logged and the installation goes on.
  [[nodiscard]] virtual Status InstallPackages(bool strict) = 0;
  // Clean-up so that each copy of a machine image initialises itself.
  [[nodiscard]] virtual Status PrepareImage() = 0;
  // The agent's executable, service units and host files.
  [[nodiscard]] virtual Status SetupFiles() = 0;
  [[nodiscard]] virtual Status SetupNetwork() = 0;
  // Failures are logged, never returned.
  virtual void SetupTimeSync(const std::vector<std::string>& ntpServers) = 0;
  virtual void UninstallPackages() = 0;
  [[nodiscard]] virtual Status UpdatePackages() = 0;
  [[nodiscard]] virtual Status UpgradePackages() = 0;
};

using ConfigControllerFactory =
    std::function<std::unique_ptr<cri::ConfigController>(const exe::Context&)>;

// What a provider reaches of the host besides its command runners. The
// defaults are the host's own; tests point them at a temporary root.
struct HostAccess {
  // Put before every fixed host path the provider reads or writes, and
  // before the file operands of its commands ("" is the host's root). What
  // goes into a file or onto a source line stays the host's own path.
  std::string root;
  // The running executable, which node setup installs.
  std::string executable = "/proc/self/exe";
  // The replaceable file operations (empty members: the operating
  // system's), for the files of the package manager's state.
  utils::OSAbstraction files;
  // The runtimes' configuration writers (empty: the runtime package's).
  ConfigControllerFactory dockerConfig;
  ConfigControllerFactory containerdConfig;
  // The time service's files and the cloud checks of its server choice.
  timeutil::Host time;
};

// Puts the file executable (the running one, "/proc/self/exe") at target
// with mode 0755 unless it already is that file: a new file renamed over the
// old one, which may be running.
[[nodiscard]] Status installExecutable(const std::string& executable, const std::string& target);

// The provider for the host's distribution family, on the caller's command
// runner. An unsupported host gives "Unsupported platform: {...}".
[[nodiscard]] Result<std::unique_ptr<PlatformProvider>> GetPlatformProvider(
    const exe::Context& ctx, const HostAccess& host = {});

// The base of every family: the operations that are the same everywhere and
// the runtime configuration steps the families end their installations
// with.
class LinuxPlatformProvider : public PlatformProvider {
 public:
  LinuxPlatformProvider(exe::Context ctx, system::Platform platform, HostAccess host);

  void AssertRootUser() override;
  [[nodiscard]] Status DisableSwap() override;
  system::Platform& GetPlatform() override { return platform_; }
  [[nodiscard]] Status InstallContainerdExisting() override;
  [[nodiscard]] Status InstallDockerExisting() override;
  [[nodiscard]] Status SetupFiles() override;

  // Writes the runtime's configuration, reloads the init system, restarts
  // the runtime and probes it; the first failing step's error.
  [[nodiscard]] Status setupNuvraDockerServiceConfiguration();
  [[nodiscard]] Status setupNuvraContainerdServiceConfiguration();
  // Removes the agent's runtime settings; failures are ignored.
  void cleanupNuvraDockerServiceConfiguration();
  void cleanupNuvraContainerdServiceConfiguration();
  // "docker" + the running server's major and minor version ("docker19.03").
  [[nodiscard]] Result<std::string> getDockerMajorVersion();
  // What listing (a bash script that gets the running Docker's major version
  // as $1) prints: the NVIDIA container runtime build for that Docker.
  // Nothing when the version or the listing cannot be had (logged at ERROR).
  std::optional<std::string> nvidiaRuntimeForDocker(const std::string& listing);
  // The packages of NVIDIA support: the drivers, runtime and the running
  // kernel's development files.
  std::vector<std::string> nvidiaPackages(std::string runtime);

  // The free copyFileFromAsset on this provider's configuration.
  [[nodiscard]] Status copyFileFromAsset(std::string_view assetDir, std::string_view hostRoot,
                                         std::string_view relPath, fs::FileMode mode,
                                         Value::Map* data);

 protected:
  // The host path p as this provider reaches it.
  std::string hostPath(std::string_view p) const;
  const config::Config& cfg() const;
  const exe::Context& ctx() const { return ctx_; }
  const system::Platform& platform() const { return platform_; }
  const system::Controller& systemController() const { return systemController_; }
  const utils::OSAbstraction& osa() const { return osa_; }
  const HostAccess& host() const { return host_; }

 private:
  [[nodiscard]] Status installExecutable(const std::string& installDir);
  [[nodiscard]] Status setupRuntimeServiceConfiguration(bool docker);

  utils::OSAbstraction osa_;
  exe::Context ctx_;
  system::Platform platform_;
  system::Controller systemController_;
  HostAccess host_;
};

// The package managers' runs may download and unpack for a long time.
inline constexpr Duration kPackageTimeout{3600 * Duration::kSecond};

// Stops each installed service that runs and disables it; the failures
// joined (a service that is not installed is left alone).
std::optional<Error> stopAndDisableServices(const system::Controller& services,
                                            std::span<const char* const> names);

// Options of an atomic write that leaves the file with exactly mode.
inline fs::AtomicWriteOptions withMode(fs::FileMode mode) {
  fs::AtomicWriteOptions options;
  options.perm = mode;
  return options;
}

// A Kubernetes memory quantity ("256Mi", "1G", "1.5e3k") as the byte count
// systemd's memory settings take; anything else comes back unchanged.
std::string systemdMemoryLimit(std::string_view quantity);

// Whether the program ran to its end, whatever its status: a command the
// provider would have run as "<line> || true" fails only when it cannot
// start or runs out of time.
bool ranToEnd(const exe::Output& out);

// packages without the entries any exclude pattern finds (anywhere in the
// entry), followed by additions. Patterns that do not compile are reported
// in one WARN line and left out.
std::vector<std::string> augmentPackages(const std::vector<std::string>& packages,
                                         const std::vector<std::string>& excludePatterns,
                                         const std::vector<std::string>& additions);

// The error rule of the setup sequences: no error, nothing; otherwise the
// formatted message at ERROR, and then with strict the process ends with
// err itself, without it the message comes back as an error.
template <class... A>
std::optional<Error> handleErrorf(bool strict, const std::optional<Error>& err,
                                  std::string_view format, const A&... args) {
  if (!err) return std::nullopt;
  const std::string msg = Sprintf(format, args...);
  Logger().LogError(msg);
  if (strict) MustFail(*err);
  return Error(msg);
}

}  // namespace nuvra::setup
