#pragma once

#include <string>

#include "agent/pkg/exe/context.h"
#include "base/error.h"

namespace nuvra::system {

// Controller drives host services under whatever init system the host runs:
// systemd when systemctl exists, else upstart when initctl knows the
// service, else the SysV service command. It keeps no state; each call runs
// one bash script through its command runner, under the runner's time limit.
//
// Service names are the system's own constants and are placed into the
// scripts as they are.
class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}

  // Reloads systemd's and upstart's configuration where they exist; only a
  // failure to run the script is reported.
  [[nodiscard]] Status DaemonReload() const;
  // Clears systemd's failed unit states where systemctl exists.
  [[nodiscard]] Status ResetFailedStates() const;
  [[nodiscard]] Status ServiceStart(const std::string& name) const;
  [[nodiscard]] Status ServiceStop(const std::string& name) const;
  [[nodiscard]] Status ServiceRestart(const std::string& name) const;
  // Stops (ignoring failure, so a stopped service is no obstacle), then
  // starts.
  [[nodiscard]] Status ServiceForceRestart(const std::string& name) const;
  // Success means the service runs.
  [[nodiscard]] Status ServiceStatus(const std::string& name) const;
  // Enable and disable act on systemd only; elsewhere they succeed without
  // effect.
  [[nodiscard]] Status ServiceEnable(const std::string& name) const;
  [[nodiscard]] Status ServiceDisable(const std::string& name) const;
  [[nodiscard]] Result<bool> IsServiceInstalled(const std::string& name) const;

 private:
  [[nodiscard]] Status run(const std::string& script) const;
  [[nodiscard]] Status control(const std::string& name, const char* command) const;

  exe::Context ctx_;
};

inline Controller NewServiceController(exe::Context ctx) { return Controller(std::move(ctx)); }

}  // namespace nuvra::system
