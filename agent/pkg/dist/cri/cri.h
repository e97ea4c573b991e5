#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/dist/cri/config_controller.h"
#include "agent/pkg/exe/context.h"
#include "base/clock.h"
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
  // changed and restarts it only when needed: after a change, a failed
  // check, or when its service is found stopped.
  virtual RestartResult RestartGuarded() = 0;
  // Runs a small container with the runtime's client.
  [[nodiscard]] virtual Status HealthCheck() = 0;
  // Stops the runtime's service.
  [[nodiscard]] virtual Status Stop() = 0;
  // Reconfigures and restarts the runtime, whatever the files' state.
  virtual RestartResult Restart() = 0;
};

// Where the registries' CA certificates go, for both runtimes.
inline constexpr const char* kRegistryCertificatePath = "/etc/docker/certs.d/%s/ca.crt";

// Time limits of the runtime's client and of service operations.
inline constexpr Duration kVersionTimeout{60 * Duration::kSecond};
inline constexpr Duration kRunTimeout{600 * Duration::kSecond};
inline constexpr Duration kServiceTimeout{600 * Duration::kSecond};
// The shortest time between two restarts for a runtime that does not
// answer: every restart ends every container of the node.
inline constexpr Duration kFailedCheckRestartInterval{300 * Duration::kSecond};

// The controller of the process-wide selected runtime. Host commands run
// through ctx, and the service manager is asked through ctx's run function
// with a time limit of its own (kServiceTimeout). The only state it keeps is
// when it last restarted the runtime for a failed check (clock's monotonic
// time).
class RuntimeController final : public Controller {
 public:
  explicit RuntimeController(exe::Context ctx, const Clock& clock = SystemClock())
      : ctx_(std::move(ctx)), clock_(&clock) {}

  // Health-checks the runtime. A runtime that answers its version command
  // is never restarted for the check: when only the test container cannot
  // run (its image cannot be had, say), the configuration is still brought
  // up to date and the check's error is part of the result. A runtime that
  // does not answer is reconfigured and restarted, but at most once in
  // kFailedCheckRestartInterval; in between, the wait is logged and part of
  // the result's error, and the configuration is checked as in any cycle
  // (a change to it still restarts the runtime).
  RestartResult RestartGuarded() override;
  Status HealthCheck() override;
  Status Stop() override;
  RestartResult Restart() override;

  // Checks and rewrites the configuration, then restarts the runtime when a
  // file or certificate changed or force is set, or starts it when its
  // service is stopped.
  RestartResult configureRestart(bool force);
  // Stops the service (ignoring failure), clears dockerd's bridge state,
  // loads the kernel modules and starts the service.
  [[nodiscard]] Status restartService();
  // Writes each configured registry's CA certificate where it differs.
  UpdateResult updateRegistryCertificates();

 private:
  // The health check's failure, and whether the runtime's client got an
  // answer (the version command succeeded).
  struct CheckResult {
    std::optional<Error> err;
    bool answered = false;
  };
  CheckResult check();
  exe::Context serviceContext() const;

  exe::Context ctx_;
  const Clock* clock_;
  std::optional<Clock::MonotonicTime> lastFailedCheckRestart_;
};

// A controller on ctx (by default a fresh command runner).
std::unique_ptr<Controller> NewContainerRuntimeController(exe::Context ctx = exe::Context());

// Whether registry names a host with an optional port ("registry.example",
// "10.0.0.1:5000", "[fd00::1]:5000"): only such a name becomes a directory
// of the certificates' tree.
bool isRegistryHostPort(std::string_view registry);

// The certificate files for the configured registries: path to PEM text.
// Entries whose registry is no host with an optional port are left out
// with an ERROR line; a later entry for a registry wins.
struct RegistryCertificate {
  std::string Registry;
  std::string Certificate;
};
std::map<std::string, std::string> registryCertificateFiles(
    const std::vector<RegistryCertificate>& certificates);

}  // namespace nuvra::cri
