#pragma once

#include "agent/pkg/dist/uninstall/uninstall.h"
#include "agent/pkg/exe/context.h"

// Stopping the node's services without removing the installation.
namespace nuvra::deactivate {

class Controller : private uninstall::Teardown {
 public:
  Controller(exe::Context ctx, bool removeData, uninstall::HostAccess host = {})
      : Teardown(std::move(ctx), std::move(host), "deactivate-controller"),
        removeData_(removeData) {}
  // Stops and disables nuvra, nuvra-kubelet and the runtime; with
  // removeData ("remove-data") it also removes the containers and the
  // node's data. Only a host without a platform provider or a user other
  // than root stops it.
  void MustDeactivate();

 private:
  void removeData() const;

  bool removeData_;
};

inline Controller NewDeactivateController(const exe::Context& ctx, bool removeData) {
  return Controller(ctx, removeData);
}

}  // namespace nuvra::deactivate
