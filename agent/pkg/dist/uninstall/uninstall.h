#pragma once

#include <string>

#include "agent/pkg/exe/context.h"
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

class Controller {
 public:
  explicit Controller(exe::Context ctx, HostAccess host = {})
      : ctx_(std::move(ctx)), host_(std::move(host)) {}
  // Stops and disables the services, removes the runtime's containers,
  // unmounts the agent's tmpfs and the kubelet's mounts and deletes the
  // agent's units, binaries and directories. Packages stay. Only a host
  // without a platform provider or a user other than root stops it.
  void MustUninstall() const;

 private:
  exe::Context ctx_;
  HostAccess host_;
};

class SeederController {
 public:
  explicit SeederController(exe::Context ctx, HostAccess host = {})
      : ctx_(std::move(ctx)), host_(std::move(host)) {}
  // Stops and removes the seeder's service, configuration and executable.
  void MustUninstall() const;

 private:
  exe::Context ctx_;
  HostAccess host_;
};

inline Controller NewUninstallController(const exe::Context& ctx) { return Controller(ctx); }
inline SeederController NewUninstallSeederController(const exe::Context& ctx) {
  return SeederController(ctx);
}

// Steps shared with deactivation.

// Stops and disables nuvra and nuvra-kubelet.
void stopNuvra();
// Removes the containers of the node's runtime: every docker container, or
// the tasks and containers of containerd's "k8s.io" namespace.
void removeAllContainers(const exe::Context& ctx);
// Stops and disables the node's runtime service.
void stopRuntime();

// Why path (a host path) must not be removed, or "" when it may: empty,
// relative, "/", a system directory, or outside base after cleaning (base
// "" checks nothing of that kind).
std::string unsafeToRemove(const std::string& path, const std::string& base = "");

// Removes root+path and everything below it, never leaving the file system
// mount it starts on and never following a symbolic link; a missing path
// is no failure. A path unsafeToRemove, or a failure, gives WARN
// "remove dir: <path>\n       <error>" and nothing more.
void removeAll(const HostAccess& host, const std::string& path, const std::string& base = "");
// Removes one file or empty directory; a failure (a missing file too) gives
// WARN "remove path: <path>\n       <error>".
void remove(const HostAccess& host, const std::string& path);

// The removal below removeAll: root+path, on path's own mount only.
[[nodiscard]] Status removeTree(const std::string& path);

}  // namespace nuvra::uninstall
