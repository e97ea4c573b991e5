#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/pkg/exe/context.h"
#include "base/error.h"

// The node's cluster secrets: read from the secret store, applied under
// <safe_config_dir>/current, and the runtime and kubelet restarted after a
// change.
namespace nuvra::secrets {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

class Controller {
 public:
  virtual ~Controller() = default;
  // One pass of the node's secrets cycle.
  [[nodiscard]] virtual Status UpdateAndRestartAllOnChange(const std::string& nodeName,
                                                           const std::string& binarySha,
                                                           const std::string& configSha,
                                                           Time startTime) = 0;
};

// This build has no certificate factory or secret packages yet: the
// controller's pass fails with a text naming what is missing, so every cycle
// counts as failed instead of pretending the secrets are current.
std::unique_ptr<Controller> NewSecretsController(const exe::Context& ctx);

inline constexpr const char* kNotAvailable =
    "the secrets controller (secret packages, certificates and their application) is not "
    "available in this build";

}  // namespace nuvra::secrets
