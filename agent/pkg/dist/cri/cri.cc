/*
 * Probes the selected container runtime through its own command-line client, writes its
 * configuration and registry certificates, and restarts its service when needed. The guarded path
 * runs the probe, decides from its outcome whether to force, and hands over to configureRestart(),
 * which writes the files before it touches the service; Restart() goes there directly with force
 * set. The selected runtime and the current configuration are looked up again at each step, so a
 * change between cycles is picked up without rebuilding the controller.
 */
#include "agent/pkg/dist/cri/cri.h"

#include <re2/re2.h>

#include <charconv>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/containerd_config.h"
#include "agent/pkg/dist/cri/docker_config_files.h"
#include "agent/pkg/dist/cri/update_files.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/host_tools.h"
#include "agent/pkg/dist/system/runtime_settings.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/registry_login.h"
#include "base/clock.h"
#include "base/format.h"
#include "common/pkg/util/errors.h"
#include "ormel/decode.h"

namespace nuvra::ormel {

// Ties the keys of a configuration entry to the struct's members for the UnmarshalKey call in
// updateRegistryCertificates(). A specialization must be declared before the first use that would
// instantiate the template, so it stands ahead of that code.
template <>
struct RecordFields<cri::RegistryCertificate> {
  using R = cri::RegistryCertificate;
  static auto Fields() {
    return std::tuple{Field{"registry", &R::Registry}, Field{"certificate", &R::Certificate}};
  }
};

}  // namespace nuvra::ormel

namespace nuvra::cri {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::New(kLogTag);
  return instance;
}

constexpr const char* kCheckOperation = "check_docker_config";
constexpr const char* kUpdateOperation = "update_docker_config";
// Keys separate their levels with '^'; the messages below print the same path with dots.
constexpr const char* kCertificatesKey = "nuvra^docker_registry^certificates";

// dockerd rebuilds its default bridge and network state at start; what an
// earlier daemon left of them can keep it from starting.
constexpr const char* kDockerNetworkCleanup[] = {
    "ifconfig docker0 down || true",
    "ip link set docker0 down || true",
    "brctl delbr docker0 || ip link delete docker0 || true",
    "rm -rf /var/lib/docker/network",
};

void countOperation(const char* operation) {
  metrics::RuntimeOperations().WithLabelValues({operation}).Inc();
}

void countError(const char* operation) {
  metrics::RuntimeOperationsErrors().WithLabelValues({operation}).Inc();
}

// One latency observation of the configuration check when it goes out of
// scope, whichever way the check ends.
class CheckLatency {
 public:
  CheckLatency() : start_(SystemClock().MonotonicNow()) {}
  ~CheckLatency() {
    const auto elapsed = SystemClock().MonotonicNow() - start_;
    // Dividing nanoseconds as a double keeps the fraction: 1500 ns is observed as 1.5, where a
    // cast to whole microseconds would give 1.
    const double micros =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1000.0;
    metrics::RuntimeOperationsLatencyMicroseconds()
        .WithLabelValues({kCheckOperation})
        .Observe(micros);
  }
  // A copy would record a second observation when it is destroyed.
  CheckLatency(const CheckLatency&) = delete;
  CheckLatency& operator=(const CheckLatency&) = delete;

 private:
  Clock::MonotonicTime start_;
};

// Turns a missing selection into an error, so callers may dereference the pointer once the result
// holds a value. The runtime stays owned by the system package; nobody here frees it.
Result<const system::ContainerRuntime*> selectedRuntime() {
  const system::ContainerRuntime* runtime = system::GetContainerRuntime();
  if (runtime == nullptr) return std::unexpected(Error("no container runtime is selected"));
  return runtime;
}

Result<std::shared_ptr<config::Config>> currentConfig() {
  auto cfg = config::Current();
  if (!cfg) return std::unexpected(Error("no configuration is loaded"));
  return cfg;
}

// Returns null for any other runtime name, which configureRestart() reports as an error before it
// writes a file.
std::unique_ptr<ConfigController> configWriter(const std::string& runtime,
                                               const exe::Context& ctx) {
  if (runtime == "docker") return std::make_unique<DockerConfigController>(ctx);
  if (runtime == "containerd") return std::make_unique<ContainerdConfigController>(ctx);
  return nullptr;
}

}  // namespace

// The host part is either dot-separated labels that begin and end with a letter or digit, or a
// bracketed run of hex digits, colons and dots. Neither form admits a slash, and ".." has no valid
// label, so the name stays a single directory when it is put into the certificate path.
bool isRegistryHostPort(std::string_view registry) {
  static const RE2 pattern(
      R"((?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*)"
      R"(|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?)");
  std::string port;
  if (registry.size() > 260 || !RE2::FullMatch(registry, pattern, &port)) return false;
  if (port.empty()) return true;
  int value = 0;
  // The pattern lets through at most five digits, so the value cannot overflow an int; the range
  // test then refuses "host:0" and "host:70000".
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

std::map<std::string, std::string> registryCertificateFiles(
    const std::vector<RegistryCertificate>& certificates) {
  std::map<std::string, std::string> files;
  for (const auto& entry : certificates) {
    if (!isRegistryHostPort(entry.Registry)) {
      logger().LogErrorf(
          "Registry %q of %s is not a host name with an optional port; its certificate is not "
          "written",
          entry.Registry, "nuvra.docker_registry.certificates");
      // A bad entry costs only its own certificate; the others are still written and the cycle
      // does not fail.
      continue;
    }
    files[Sprintf(kRegistryCertificatePath, entry.Registry)] = entry.Certificate;
  }
  return files;
}

std::unique_ptr<Controller> NewContainerRuntimeController(exe::Context ctx) {
  return std::make_unique<RuntimeController>(std::move(ctx));
}

// Sets the limit on a copy, so commands run directly through ctx_ keep their own.
exe::Context RuntimeController::serviceContext() const {
  exe::Context ctx = ctx_;
  ctx.SetExecuteTimeout(kServiceTimeout);
  return ctx;
}

RestartResult RuntimeController::RestartGuarded() {
  CheckResult checked = check();
  if (!checked.err) return configureRestart(false);
  logger().Warnf("Cri health check failed: '%+v'", *checked.err);
  // Without a forced restart the configuration is still kept current (a
  // change to it restarts the runtime as in any cycle), and the check's
  // error is part of the result.
  auto configuredOnly = [&](const Error& why) {
    RestartResult r = configureRestart(false);
    // The check's error is added even when the configuration step succeeds, so the caller still
    // learns that the runtime is unhealthy.
    r.Err = util::AppendErrors(r.Err, why);
    return r;
  };
  // The runtime works; a restart would only end every container of the
  // node, and would not bring the image any closer.
  if (checked.answered) return configuredOnly(*checked.err);
  const Clock::MonotonicTime now = clock_->MonotonicNow();
  if (lastFailedCheckRestart_) {
    const Duration since = Duration::From(now - *lastFailedCheckRestart_);
    // If the last such restart was 120 s ago, the wait is 180 s; at exactly 300 s the restart goes
    // ahead. Before the first one there is no stored time and nothing to wait for.
    if (since.ns < kFailedCheckRestartInterval.ns) {
      const Duration wait{kFailedCheckRestartInterval.ns - since.ns};
      logger().Warnf(
          "Container runtime was restarted %v ago for a failed health check; the next "
          "restart waits %v",
          since, wait);
      return configuredOnly(
          Error::Wrap(*checked.err, Sprintf("container runtime not restarted again for %v", wait)));
    }
  }
  // Stored before the attempt, so a restart that fails also starts the interval. Restarts for a
  // changed file, a stopped service or Restart() do not set it.
  lastFailedCheckRestart_ = now;
  return configureRestart(true);
}

Status RuntimeController::HealthCheck() {
  CheckResult checked = check();
  if (checked.err) return std::unexpected(*checked.err);
  return OkStatus();
}

// The answered flag separates the two kinds of failure for RestartGuarded(): it is false until the
// version command succeeds and true on each later return, whatever goes wrong there.
RuntimeController::CheckResult RuntimeController::check() {
  auto runtime = selectedRuntime();
  if (!runtime) return {runtime.error(), false};
  const std::string& control = (*runtime)->GetControlCommand();
  exe::Output version =
      ctx_.ExecuteWithTimeout(exe::Bash{.Script = control + " version"}, kVersionTimeout);
  if (version.Err) {
    return {Errorf("could not get %s version: command '%s version' failed: '%+v'", control, control,
                   *version.Err),
            false};
  }

  auto cfg = currentConfig();
  // The runtime has already answered, so a missing configuration must not lead to a forced
  // restart.
  if (!cfg) return {cfg.error(), true};
  const std::string image = (*cfg)->GetString("nuvra^docker_image^scripting");
  const utils::DockerLoginParams login = (*cfg)->GetDockerLoginParams();
  const std::vector<std::string> command = {"echo", "Hello World!"};

  // The choice goes by the client command, not the runtime's name. With a client other than these
  // two, the version command alone decides the result.
  if (control == "docker") {
    exe::DockerRun run;
    run.Config = login.ClientConfigPath;
    run.AutoRm = true;
    // The container gets no bridge network, so the check says nothing about container networking.
    run.Network = "none";
    run.Image = image;
    run.RunCmd = command;
    exe::Output out = utils::DockerRunWithLogin(ctx_, run, login, kRunTimeout);
    if (out.Err) {
      return {Errorf("could not run docker container (image '%s'): '%+v'\n%s", image, *out.Err,
                     out.Stderr),
              true};
    }
  } else if (control == "ctr") {
    exe::CtrRun run;
    run.AutoRm = true;
    // containerd keeps images and containers per namespace, and this is the one Kubernetes uses.
    run.Namespace = "k8s.io";
    run.Image = image;
    run.RunCmd = command;
    exe::Output out = utils::CtrRunWithLogin(ctx_, run, login, kRunTimeout);
    if (out.Err) {
      return {
          Errorf("could not run container (image '%s'): '%+v'\n%s", image, *out.Err, out.Stderr),
          true};
    }
  }
  return {std::nullopt, true};
}

RestartResult RuntimeController::configureRestart(bool force) {
  countOperation(kCheckOperation);
  // Lives until the function returns, so the observed time includes a restart made in this call.
  CheckLatency latency;

  auto runtime = selectedRuntime();
  if (!runtime) return {false, runtime.error()};
  auto cfg = currentConfig();
  if (!cfg) return {false, cfg.error()};

  const std::string cgroupDriver = system::CalculateCgroupDriver(ctx_, **cfg);
  auto storageDriver = system::CalculateDockerStorageDriver(ctx_, **cfg);
  // The storage driver is calculated for either runtime, so a failure here ends the cycle for
  // containerd too, before any file is written.
  if (!storageDriver) {
    return {false, Error::Wrap(storageDriver.error(), "Cannot calculate Docker storage driver")};
  }
  const bool nvidia = system::NvidiaCheckEnableInRuntime(ctx_, **cfg);

  std::unique_ptr<ConfigController> writer = configWriter((*runtime)->GetName(), ctx_);
  if (!writer) {
    countError(kCheckOperation);
    return {false,
            Errorf("no configuration writer for container runtime %q", (*runtime)->GetName())};
  }
  UpdateResult configs = writer->UpdateConfigs(cgroupDriver, *storageDriver, nvidia);
  if (configs.Err) {
    countError(kCheckOperation);
    return {false, configs.Err};
  }
  UpdateResult certificates = updateRegistryCertificates();
  if (certificates.Err) {
    countError(kCheckOperation);
    return {false, certificates.Err};
  }

  const system::Controller services = system::NewServiceController(serviceContext());
  // Both sets of files are written by now, so one restart covers changes to either.
  if (configs.Changed || certificates.Changed || force) {
    countOperation(kUpdateOperation);
    // The service manager has to reread its unit files first, or a changed unit would start with
    // its old definition.
    if (auto s = services.DaemonReload(); !s) {
      countError(kUpdateOperation);
      return {true, s.error()};
    }
    if (auto s = restartService(); !s) {
      countError(kUpdateOperation);
      return {true, s.error()};
    }
    logger().Info("Default cri service has been started");
    return {true, std::nullopt};
  }

  // Reached only when nothing changed and no restart was forced. A stopped service goes through
  // restartService() rather than a bare start, so the network cleanup and module loading happen
  // here too.
  if (!services.ServiceStatus((*runtime)->GetService())) {
    logger().Warn("Container runtime is stopped, trying to restart");
    auto s = restartService();
    return {true, s ? std::optional<Error>() : std::optional<Error>(s.error())};
  }
  return {false, std::nullopt};
}

Status RuntimeController::restartService() {
  auto runtime = selectedRuntime();
  if (!runtime) return std::unexpected(runtime.error());
  const system::Controller services = system::NewServiceController(serviceContext());
  (void)services.ServiceStop((*runtime)->GetService());

  // Has to run between stop and start, since a running dockerd is still using the bridge and the
  // directory removed here. Failures are ignored, as there may be nothing left to remove.
  if ((*runtime)->IsDocker()) {
    for (const char* script : kDockerNetworkCleanup) {
      (void)ctx_.Execute(exe::Bash{.Script = script});
    }
  }

  // Module loading is best effort: without a configuration it is skipped, and a failure is only
  // logged, so the service is still started. The start alone decides the returned status.
  if (auto cfg = config::Current()) {
    if (auto s = system::LoadKernelModules(ctx_, *cfg); !s) {
      logger().LogErrorf("Loading kernel modules: %v", s.error());
    }
  }
  return services.ServiceStart((*runtime)->GetService());
}

UpdateResult RuntimeController::updateRegistryCertificates() {
  auto cfg = currentConfig();
  if (!cfg) return {false, cfg.error()};
  std::vector<RegistryCertificate> certificates;
  // An absent or null list counts as no certificates, not as an error. A list that cannot be
  // decoded ends the step before any certificate file is written.
  if (!(*cfg)->Get(kCertificatesKey).IsNull()) {
    if (auto s = (*cfg)->UnmarshalKey(kCertificatesKey, certificates); !s) {
      return {false, Error::Wrap(s.error(),
                                 "Cannot unmarshal configuration: "
                                 "nuvra.docker_registry.certificates")};
    }
  }
  return updateFiles(registryCertificateFiles(certificates));
}

// Unlike the stop inside restartService(), a failure here is returned to the caller, and neither
// network state nor modules are touched.
Status RuntimeController::Stop() {
  auto runtime = selectedRuntime();
  if (!runtime) return std::unexpected(runtime.error());
  return system::NewServiceController(serviceContext()).ServiceStop((*runtime)->GetService());
}

// Runs no health check and ignores the restart interval, so it ends the node's containers on each
// call that gets as far as the restart.
RestartResult RuntimeController::Restart() {
  logger().Debugf("%s", "Re-configuring and starting default cri service...");
  return configureRestart(true);
}

}  // namespace nuvra::cri
