#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/exe/context.h"
#include "base/error.h"

// Host preparation: packages, repositories, settings and service units of
// the agent (Controller) and of the seeder (SeederController).
namespace nuvra::setup {

// Below the configured var_lib_dir: the digest of the executable and
// configuration that the last complete node setup installed.
inline constexpr const char* kStageHashFile = "nuvra/stage-hash-setup";

class Controller {
 public:
  // host is where the provider reaches the host (the defaults: this host).
  explicit Controller(exe::Context ctx, HostAccess host = {})
      : ctx_(std::move(ctx)), host_(std::move(host)) {}

  // The installation's digest over the executable and the configuration
  // file at the given path, as the agent computes it at start-up.
  using DigestFunc = std::function<std::string(const std::string& configFile)>;

  // Prepares the host and records the installation's digest, as the very
  // last file written. The digest is taken at that point, over the
  // configuration file the agent will read: the bootstrap file when setup
  // wrote one, else the file loaded. A fatal step ends the process (status
  // 2) after its ERROR line, leaving no digest behind.
  void MustSetup(const DigestFunc& digestOf);
  // Writes the bootstrap profile's configuration file from the process-wide
  // setup options (see bootstrap.h).
  [[nodiscard]] Status prepareBootstrapBaremetalConfig() const;

  // The steps of MustSetup, for this package's tests; each uses the
  // provider that MustSetup (or the test) set.
  void setPlatformProvider(std::unique_ptr<PlatformProvider> provider) {
    platformProvider_ = std::move(provider);
  }
  // The edition loops: the configured editions in order until one installs.
  [[nodiscard]] Status installDocker();
  [[nodiscard]] Status installContainerd();
  // Pulls the configured images through the selected runtime's client;
  // with strict an image that cannot be had ends the pull with its error.
  [[nodiscard]] Status pullKubernetesImages(bool strict);
  // Restarts NetworkManager where it is installed and running, so that it
  // reads the settings just written.
  [[nodiscard]] Status restartNetworkManager();
  bool needPackageUpgrade() const;
  bool needPackageInstall() const;

 private:
  exe::Context ctx_;
  HostAccess host_;
  std::unique_ptr<PlatformProvider> platformProvider_;
};

class SeederController {
 public:
  // host.executable is what is installed as the seeder.
  explicit SeederController(exe::Context ctx, HostAccess host = {})
      : ctx_(std::move(ctx)), host_(std::move(host)) {}

  // Installs the seeder's executable, script and service units and makes
  // it the only product service enabled. A failure ends the process
  // (status 2) after its ERROR line.
  void MustSetup() const;
  // The files and services of MustSetup; the provider is not used.
  [[nodiscard]] Status setupFiles(PlatformProvider& provider) const;

 private:
  exe::Context ctx_;
  HostAccess host_;
};

// Each with a fresh command runner.
inline Controller NewSetupController() { return Controller(exe::NewContext()); }
inline SeederController NewSeederSetupController() { return SeederController(exe::NewContext()); }

}  // namespace nuvra::setup
