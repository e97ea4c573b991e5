#pragma once

#include "agent/pkg/exe/context.h"

// Removal of the agent (Controller) and of the seeder (SeederController)
// from the host.
namespace nuvra::uninstall {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Stops and removes the agent, the kubelet, the runtime's containers and
  // the node's files and packages. A failure ends the process (status 2)
  // after its ERROR line.
  void MustUninstall() const;

 private:
  exe::Context ctx_;
};

class SeederController {
 public:
  explicit SeederController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Stops and removes the seeder's service, configuration and executable.
  void MustUninstall() const;

 private:
  exe::Context ctx_;
};

inline Controller NewUninstallController(const exe::Context& ctx) { return Controller(ctx); }
inline SeederController NewUninstallSeederController(const exe::Context& ctx) {
  return SeederController(ctx);
}

inline constexpr const char* kNotAvailable =
    "the uninstall (service removal, platform packages and node files) is not available in this "
    "build";

}  // namespace nuvra::uninstall
