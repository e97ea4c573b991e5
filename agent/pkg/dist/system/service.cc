/*
 * Turns service operations into bash scripts, runs them through the command runner and maps the
 * outcome to a Status or a bool. The init system is found anew inside the script on each run, so
 * nothing on the C++ side knows or remembers it. Start, stop and restart share one template
 * through control and pass the runner's error on unchanged; the status, enable, disable and
 * installed operations put the service name into theirs.
 */
#include "agent/pkg/dist/system/service.h"

#include "agent/pkg/log/log.h"
#include "base/format.h"

namespace nuvra::system {

namespace {

// A function-local static is built at first use, so logging does not depend on the initialisation
// order of globals.
const log::Logger& Logger() {
  static const log::Logger logger = log::New("system");
  return logger;
}

// "|| true" absorbs a failing tool and an if with no match exits with zero, so hosts with one,
// both or neither of the tools all end in success.
constexpr const char* kDaemonReloadScript =
    "#!/bin/bash\n"
    "if which systemctl &>/dev/null; then\n"
    "\tsystemctl daemon-reload || true\n"
    "fi\n"
    "if which initctl &>/dev/null; then\n"
    "\tinitctl reload-configuration || true\n"
    "fi";

// "which" writes systemctl's path to standard output here; only its error
// stream is silenced.
constexpr const char* kResetFailedScript =
    "\n"
    "    if which systemctl 2>/dev/null; then\n"
    "      systemctl reset-failed || true\n"
    "    fi";

// The placeholders take the service name first, then the command. A job that initctl does not know
// falls through to the service command.
constexpr const char* kControlScript =
    "#!/bin/bash\n"
    "SRV='%v'\n"
    "CMD='%v'\n"
    "if which systemctl &>/dev/null; then\n"
    "  systemctl \"${CMD}\" \"${SRV}\"\n"
    "elif which initctl &>/dev/null && initctl status \"${SRV}\" &>/dev/null; then\n"
    "  initctl \"${CMD}\" \"${SRV}\"\n"
    "else\n"
    "  service \"${SRV}\" \"${CMD}\"\n"
    "fi";

// initctl status also succeeds for a stopped job, so grep turns a line without "running" into a
// failure.
constexpr const char* kStatusScript =
    "#!/bin/bash\n"
    "SRV='%v'\n"
    "if which systemctl &>/dev/null; then\n"
    "  systemctl status \"${SRV}\"\n"
    "elif which initctl &>/dev/null && initctl status \"${SRV}\" &>/dev/null; then\n"
    "  initctl status \"${SRV}\" | grep running\n"
    "else\n"
    "  service \"${SRV}\" status\n"
    "fi";

// The anchors make grep compare the whole first column. As wc ends the pipeline, no match prints 0
// instead of failing.
constexpr const char* kInstalledScript =
    "#!/bin/bash\n"
    "SRV='%v'\n"
    "if which systemctl &>/dev/null; then\n"
    "  [[ ${SRV} != *.service ]] && SRV=${SRV}.service;\n"
    "  systemctl list-unit-files | awk '{print $1}' | grep -i ^${SRV}$ | wc -l\n"
    "elif which initctl &>/dev/null && initctl status \"${SRV}\" &>/dev/null; then\n"
    "# initctl status shows that service exists, so print 1 to stdout\n"
    "  echo 1\n"
    "else\n"
    "  chkconfig --list | awk '{print $1}' | grep -i ^${SRV}$ | wc -l\n"
    "fi";

}  // namespace

Status Controller::run(const std::string& script) const {
  exe::Output out = ctx_.Execute(exe::Bash{.Script = script});
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

Status Controller::control(const std::string& name, const char* command) const {
  return run(Sprintf(kControlScript, name, command));
}

Status Controller::DaemonReload() const { return run(kDaemonReloadScript); }

Status Controller::ResetFailedStates() const { return run(kResetFailedScript); }

Status Controller::ServiceStart(const std::string& name) const {
  Logger().Debugf("Starting service: %s", name);
  return control(name, "start");
}

Status Controller::ServiceStop(const std::string& name) const {
  Logger().Debugf("Stopping service: %s", name);
  return control(name, "stop");
}

Status Controller::ServiceRestart(const std::string& name) const {
  Logger().Debugf("Restarting service: %s", name);
  return control(name, "restart");
}

Status Controller::ServiceForceRestart(const std::string& name) const {
  (void)ServiceStop(name);
  // The caller sees this result alone; a failed stop leaves no trace in it.
  return ServiceStart(name);
}

Status Controller::ServiceStatus(const std::string& name) const {
  if (auto s = run(Sprintf(kStatusScript, name)); !s) {
    return std::unexpected(Errorf("Error checking service %q status: %v", name, s.error()));
  }
  return OkStatus();
}

Status Controller::ServiceEnable(const std::string& name) const {
  Logger().Debugf("Enabling service: %s", name);
  if (auto s = run("if which systemctl 2>/dev/null; then systemctl enable " + name + "; fi"); !s) {
    return std::unexpected(Errorf("Error enabling service %q: %v", name, s.error()));
  }
  return OkStatus();
}

Status Controller::ServiceDisable(const std::string& name) const {
  Logger().Debugf("Disabling service: %s", name);
  if (auto s = run("if which systemctl 2>/dev/null; then systemctl disable " + name + "; fi"); !s) {
    return std::unexpected(Errorf("Error disabling service %q: %v", name, s.error()));
  }
  return OkStatus();
}

Result<bool> Controller::IsServiceInstalled(const std::string& name) const {
  // Goes past run because the answer is in the output, which run drops.
  exe::Output out = ctx_.Execute(exe::Bash{.Script = Sprintf(kInstalledScript, name)});
  if (out.Err) {
    return std::unexpected(Errorf("Error checking if service %q is installed: %v", name, *out.Err));
  }
  // The count of matching units; an empty answer is taken as installed.
  return out.Stdout != "0";
}

}  // namespace nuvra::system
