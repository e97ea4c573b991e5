#pragma once

#include <memory>
#include <optional>

#include "base/error.h"

// The container-runtime controller: keeps the selected runtime healthy and
// its configuration current.
namespace nuvra::cri {

// What one guarded restart did: whether the runtime was (re)started, and the
// failure, if any. A restart that was attempted and failed sets both.
struct RestartResult {
  bool Restarted = false;
  std::optional<Error> Err;
};

class Controller {
 public:
  virtual ~Controller() = default;
  // Health-checks the selected runtime, rewrites its configuration when it
  // changed and restarts it only when needed.
  virtual RestartResult RestartGuarded() = 0;
};

// A controller with a fresh command runner (default run function, 600 s).
// This build has the runtimes' configuration writers but not yet the health
// check and guarded restart around them: its RestartGuarded fails with a
// text naming what is missing, so the agent reports the runtime as not
// ready instead of assuming it is.
std::unique_ptr<Controller> NewContainerRuntimeController();

// The text of that failure.
inline constexpr const char* kNotAvailable =
    "the container-runtime controller (health check, configuration and guarded restart) is not "
    "available in this build";

}  // namespace nuvra::cri
