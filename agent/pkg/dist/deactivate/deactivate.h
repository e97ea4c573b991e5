#pragma once

#include "agent/pkg/exe/context.h"

// Stopping the node's services without removing the installation.
namespace nuvra::deactivate {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Stops and disables the agent's services (and with "remove-data" removes
  // the containers and the node's data). A failure ends the process
  // (status 2) after its ERROR line.
  void MustDeactivate() const;

 private:
  exe::Context ctx_;
};

inline Controller NewDeactivateController(const exe::Context& ctx) { return Controller(ctx); }

inline constexpr const char* kNotAvailable =
    "the deactivation (stopping the node's services and removing its data) is not available in "
    "this build";

}  // namespace nuvra::deactivate
