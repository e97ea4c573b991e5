#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/log/log.h"
#include "base/error.h"

// Removal of the agent (Controller) and of the seeder (SeederController)
// from the host, and the teardown steps deactivation shares with it.
namespace nuvra::uninstall {

// What the routines reach of the host. The defaults are the host's own;
// tests point them at a temporary root.
struct HostAccess {
  // Put before every path removed or unmounted ("" is the host's root). The
  // safety checks look at the path without it.
  std::string root;
};

// The start and the teardown steps of the agent's uninstall and of
// deactivation; each controller logs under its own tag.
class Teardown {
 protected:
  Teardown(exe::Context ctx, HostAccess host, std::string loggerTag)
      : ctx_(std::move(ctx)), host_(std::move(host)), logger_(log::New(std::move(loggerTag))) {}

  // Finds the host's platform provider (its error ends the process) and
  // ends the process with "Please run as root" unless it runs as root;
  // nothing on the host is changed before. logPlatform logs the host's
  // platform first.
  void start(bool logPlatform);
  // Stops and disables nuvra and nuvra-kubelet.
  void stopNuvra() const;
  // Removes the containers of the node's runtime: every docker container,
  // or the tasks and containers of containerd's "k8s.io" namespace.
  void removeAllContainers() const;
  // Stops and disables the node's runtime service (docker, or containerd on
  // a containerd node).
  void stopDocker() const;
  // Reloads the init system's units and clears failed states; results
  // ignored.
  void reloadServices() const;
  // The string at key of the current configuration; fallback (the default
  // configuration's value) when none is loaded.
  static std::string configString(std::string_view key, const char* fallback);
  // The configuration directory's own files (removeConfigDir), for the
  // configuration file the current configuration was read from.
  void removeConfigDir() const;

  exe::Context ctx_;
  std::unique_ptr<setup::PlatformProvider> platformProvider_;
  HostAccess host_;
  log::Logger logger_;
};

class Controller : private Teardown {
 public:
  explicit Controller(exe::Context ctx, HostAccess host = {})
      : Teardown(std::move(ctx), std::move(host), "uninstall-controller") {}
  // Stops and disables the services, removes the runtime's containers,
  // unmounts the agent's tmpfs and the kubelet's mounts and deletes the
  // agent's units, binaries and directories, and the agent's own files of
  // the configuration directory (removeConfigDir). Packages stay. Only a
  // host without a platform provider or a user other than root stops it.
  void MustUninstall();

 private:
  void removeConfig() const;
};

class SeederController : private Teardown {
 public:
  explicit SeederController(exe::Context ctx, HostAccess host = {})
      : Teardown(std::move(ctx), std::move(host), "uninstall-controller") {}
  // Stops and removes the seeder's service, configuration and executable.
  void MustUninstall();

 private:
  void stopSeeder() const;
  void removeConfig() const;
};

inline Controller NewUninstallController(const exe::Context& ctx) { return Controller(ctx); }
inline SeederController NewUninstallSeederController(const exe::Context& ctx) {
  return SeederController(ctx);
}

// Why path (a host path) must not be removed, or "" when it may: empty,
// relative, "/", a system directory, or, with a base, outside base after
// cleaning (an unsafe base makes every path below it unsafe).
std::string unsafeToRemove(const std::string& path,
                           const std::optional<std::string>& base = std::nullopt);

// Removes host.root+path and everything below it, never leaving the file
// system mount it starts on and never following a symbolic link; a missing
// or empty path is no failure. A path unsafeToRemove, or a failure, gives
// WARN "remove dir: <path>\n       <error>" and nothing more.
void removeAll(const log::Logger& logger, const HostAccess& host, const std::string& path,
               const std::optional<std::string>& base = std::nullopt);
// Removes one file or empty directory; a failure (a missing file too) gives
// WARN "remove path: <path>\n       <error>".
void remove(const log::Logger& logger, const HostAccess& host, const std::string& path);

// The configuration directory holds what the operator put beside the
// configuration file (it may be a home or project directory): only the
// agent's own entries go: the configuration files daemon.yaml and
// seeder.yaml, the file configFile when it lies in dir, the sample
// daemon.sample.yaml and the extension archives of extensions/. Then dir
// (and extensions/) only when nothing else is left; what was kept is named
// at WARN. A dir unsafeToRemove gives that WARN and nothing more.
void removeConfigDir(const log::Logger& logger, const HostAccess& host, const std::string& dir,
                     const std::string& configFile);

// The removal below removeAll: path and everything below it, on path's own
// mount only. What lies on another mount stays and is reported.
[[nodiscard]] Status removeTree(const std::string& path);

}  // namespace nuvra::uninstall
