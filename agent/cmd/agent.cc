/*
 * Brings a node up once and then looks after it cycle by cycle. run() calls startup(), which loads
 * the configuration, takes the digests of the agent's files and makes the runtime, secrets and
 * kubelet controllers; cycle() uses these members without checking them, so it must not run before
 * startup() has returned nullopt. A few start-up steps end the process with status 1, while other
 * failures are logged or handed to the condition registry and the work goes on. Each cycle updates
 * the conditions first, reports them near its end and returns the wait before the next one.
 */
#include "agent/cmd/agent.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/cmd/cmd.h"
#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/digest.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"

namespace nuvra::cmd {
namespace {

// The tick count goes into Duration's nanoseconds as it is, so this holds only while
// communication::Time counts nanoseconds.
Duration since(communication::Time later, communication::Time earlier) {
  return Duration{(later - earlier).count()};
}

// "Error while running restart-guarded-docker" names the runtime the way
// operators grep for it, whatever runtime is selected.
constexpr const char* kRestartGuardedLoopMessage =
    "Error while running restart-guarded-docker: %+v";

// What reading a small host file gives: its trimmed text, or the failure.
Result<std::string> readTrimmed(fs::Fs& files, const std::string& path) {
  auto text = files.ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return std::string(TrimSpace(*text));
}

bool dirHasEntries(fs::Fs& files, const std::string& dir) {
  auto entries = files.ReadDir(dir);
  return entries && !entries->empty();
}

}  // namespace

AgentNodeName getKubernetesNodeName(
    config::Config* cfg, const std::function<Result<std::string>(config::Config&)>& kubelet,
    fs::Fs& files) {
  if (cfg == nullptr) return {};
  if (kubelet) {
    // An error or an empty answer from the kubelet is dropped, not returned: both lead on to the
    // file, and only a failed read of that file can set err.
    if (auto name = kubelet(*cfg); name && !name->empty()) return {*name, std::nullopt};
  }
  const std::string path = cfg->VarLibDir() + "/nuvra/kubernetes-node-identifier";
  auto text = readTrimmed(files, path);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotExist)) return {};
    return {"", text.error()};
  }
  return {std::move(*text), std::nullopt};
}

std::optional<Error> checkProcessHash(const std::string& executable,
                                      const std::string& configPath) {
  std::optional<Error> kept;
  if (auto info = fs::Os().Stat(executable); !info) {
    logger.Warnf("Cannot stat process binary file %q: %v", executable, info.error());
    kept = info.error();
  }
  if (!configPath.empty()) {
    if (auto info = fs::Os().Stat(configPath); !info) {
      logger.Warnf("Cannot stat process config file %q: %v", configPath, info.error());
      kept = util::AppendErrors(kept, info.error());
    }
  }
  return kept;
}

AgentHash getAgentHash(const std::string& executable, const std::string& configPath) {
  auto d = utils::DoubleSha256SumFileSlice(true, {executable, configPath});
  // Sums follows the order of the file list, so index 0 is the executable and 1 the configuration;
  // the size check keeps both indexes valid, and without two digests all three fields get the same
  // constant.
  if (!d || d->Sums.size() != 2) {
    return {std::string(utils::kEmptySha256), std::string(utils::kEmptySha256),
            std::string(utils::kEmptySha256)};
  }
  return {d->Sum, d->Sums[0], d->Sums[1]};
}

Agent::Agent(AgentDeps deps) : d_(std::move(deps)) {}

communication::Time Agent::now() const {
  return std::chrono::time_point_cast<communication::Time::duration>(d_.clock->Now());
}

std::string Agent::kubernetesNodeName(config::Config& cfg) {
  return getKubernetesNodeName(
             &cfg, [this](config::Config& c) { return d_.kubernetes->KubeletNodeName(c); },
             *d_.files)
      .name;
}

std::optional<int> Agent::startup() {
  startTime_ = now();

  if (auto s = d_.config->Load(); !s) {
    logger.LogErrorf("Configuration cannot be loaded: %v", s.error());
    return 1;
  }
  logger.Info("Configuration loaded");
  config_ = d_.config->Current();
  config::Config& cfg = *config_;

  nodeName_ = kubernetesNodeName(cfg);

  const auto [metricsEnabled, metricsPort] = cfg.HTTPServerConfig();
  // Runs ahead of the steps below, so the page can be scraped while they are still at work; the
  // running series joins it only with the first cycle.
  d_.reporter->StartMetricsServer(metricsEnabled, metricsPort);
  metrics::AgentStatus().WithLabelValues({"initializing"}).Set(0);

  const std::string configPath = cfg.ConfigFileUsed();
  fileStatusErr_ = checkProcessHash(d_.executable, configPath);
  AgentHash hash = getAgentHash(d_.executable, configPath);
  agentSha_ = hash.agent;
  binarySha_ = hash.binary;
  configSha_ = hash.config;

  const std::string hashPath = cfg.VarLibDir() + "/nuvra/stage-hash-setup";
  if (auto saved = readTrimmed(*d_.files, hashPath); saved) {
    savedSha_ = std::move(*saved);
  } else {
    // Set nowhere else, so a hash file that turns up later does not clear this error: it goes with
    // each instance condition until the agent is restarted.
    hashFileErr_ = Error::Wrap(
        saved.error(),
        "Error loading agent hash saved during setup; this may be caused by an incomplete or "
        "broken agent installation, try reinstalling");
    logger.Warn(hashFileErr_->text());
  }
  logger.Infof("Current agent hash is %q, saved - %q", agentSha_, savedSha_);

  system::Platform platform = d_.host->HostPlatform();
  d_.host->AssertPlatformSupported(platform, cfg);

  const std::string runtimeName = cfg.ContainerRuntimeName();
  // Must come before NewContainerRuntimeController(), which takes no name and so relies on the
  // process-wide choice made here.
  if (!d_.controllers->SelectContainerRuntime(runtimeName)) {
    logger.LogErrorf("Invalid container runtime specified: %s", runtimeName);
    return 1;
  }

  if (auto s = d_.host->LoadKernelModules(cfg); !s) {
    logger.LogErrorf("Loading kernel modules: %v", s.error());
  }

  // One controller for the start-up and every cycle: it keeps the time of
  // the last restart for a failed health check, which spaces the next one.
  runtime_ = d_.controllers->NewContainerRuntimeController();
  {
    cri::RestartResult first = runtime_->RestartGuarded();
    if (first.Err) {
      logger.LogErrorf("Error while running restart-guarded-%s: %v", runtimeName, *first.Err);
    }
  }

  const std::string safeDir = cfg.SafeConfigDir();
  // Both box.properties and the current directory lie below safeDir, so the mount must be there
  // before they are looked at: a tmpfs mounted later would hide what was written before.
  if (auto s = d_.host->EnsureDirTmpfs(safeDir); !s) {
    logger.LogErrorf("Error while checking <safe_config_dir>(%q) is mounted as tmpfs: %v", safeDir,
                     s.error());
    return 1;
  }
  // Before anything reads the node's secrets, server pairs or
  // configuration files.
  d_.host->FinishInterruptedWrites(cfg);

  logger.Info("If not run before, run configure box process");
  const std::string boxFile = safeDir + "/box.properties";
  if (d_.files->Stat(boxFile)) {
    logger.Infof("File '%s' exists, box configuration is skipped", boxFile);
  } else {
    // Refreshed only on this path; when box.properties exists, the name read early in startup()
    // goes into the secrets update below.
    nodeName_ = kubernetesNodeName(cfg);
    logger.Info("Running box configurator");
    auto provider = d_.controllers->GetCloudProvider(cfg);
    if (!provider) {
      logger.LogErrorf("Error while configuring instance, get cloud provider: %v",
                       provider.error());
      return 1;
    }
    if (auto s = (*provider)->InitInstance(); !s) {
      logger.LogErrorf("Error while configuring instance: %v", s.error());
      return 1;
    }
  }

  if (!d_.host->CheckSocatInstalled()) {
    logger.LogError("Socat binary is missing. Check package installation logs. Exiting.");
    return 1;
  }

  d_.host->CheckDiskSpace(platform, system::GetEtcdDiskPath(cfg));

  conditions::UpdateNuvraAgentInstanceReady(agentSha_, savedSha_, fileStatusErr_, hashFileErr_,
                                            std::nullopt, *d_.conditions);

  std::string missing;
  bool allInstalled = true;
  for (const auto& [name, installed] : d_.host->OptionalPackages()) {
    if (installed) continue;
    allInstalled = false;
    // Only the gaps between names get a separator: with nfs and git missing the text is "nfs;git".
    if (!missing.empty()) missing += ";";
    missing += name;
  }
  conditions::UpdateNuvraAgentOptionalPackagesInstalled(allInstalled, missing, *d_.conditions);

  secrets_ = d_.controllers->NewSecretsController();
  // With entries already in current, the update is left to the first cycle, which runs it
  // unconditionally.
  if (!dirHasEntries(*d_.files, safeDir + "/current")) {
    if (auto s =
            secrets_->UpdateAndRestartAllOnChange(nodeName_, binarySha_, configSha_, startTime_);
        !s) {
      logger.LogErrorf("Error while running update-secrets: %+v", s.error());
    }
  }

  kubelet_ = d_.controllers->NewKubeletController();

  std::optional<Error> authErr;
  if (auto s = d_.host->AuthenticateRegistries(); !s) {
    authErr = s.error();
    logger.LogErrorf("Error while authenticating containers repository: %+v", *authErr);
  }
  cri::RestartResult restart = runtime_->RestartGuarded();
  if (restart.Err) logger.LogErrorf(kRestartGuardedLoopMessage, *restart.Err);
  conditions::UpdateNuvraAgentContainerEngineReady(restart.Restarted, restart.Err, authErr,
                                                   *d_.conditions);

  // Starts the liveness grace now. Left at its zero value, the time would lie decades back, and
  // the first failed probe would exceed 120 s and restart the kubelet at once.
  lastKubeletSuccess_ = now();
  return std::nullopt;
}

Duration Agent::cycle() {
  config::Config& cfg = *config_;
  std::optional<Error> failed;
  // Has to precede the name look-up and the probes of this cycle, so that they draw on the fresh
  // budget.
  d_.kubernetes->StartProbeCycle();

  metrics::AgentStatus().WithLabelValues({"running"}).Set(1);

  // Neither this error nor authErr is joined into failed: they show in the conditions but do not
  // change the wait.
  std::optional<Error> hostErr;
  if (auto s = d_.host->ValidateHostname(); !s) hostErr = s.error();
  conditions::UpdateNuvraAgentInstanceReady(agentSha_, savedSha_, fileStatusErr_, hashFileErr_,
                                            hostErr, *d_.conditions);

  std::optional<Error> authErr;
  if (auto s = d_.host->AuthenticateRegistries(); !s) {
    authErr = s.error();
    logger.LogErrorf("Error while authenticating containers repository: %+v", *authErr);
  }

  nodeName_ = kubernetesNodeName(cfg);

  bool restarted = false;
  std::optional<Error> kubeletErr;
  if (!kubelet_->IsKubeletRunning()) {
    logger.Info("Configuring and (re-)starting kubelet");
    if (auto s = kubelet_->RestartKubelet(); !s) {
      kubeletErr = s.error();
      failed = util::AppendErrors(failed, *kubeletErr);
      logger.LogErrorf("Error while running restart-kubelet: %+v", *kubeletErr);
    }
    restarted = true;
    // Reset even when the restart failed, so a failing probe right below does not trigger a second
    // restart in the same cycle.
    lastKubeletSuccess_ = now();
  }

  std::optional<Error> livenessErr;
  if (auto s = d_.kubernetes->IsKubeletAlive(cfg); s) {
    lastKubeletSuccess_ = now();
  } else {
    livenessErr = s.error();
    logger.Warnf("Error checking kubelet liveness: %v", *livenessErr);
    // Strictly more than the grace: with the last success at 10:00:00, a probe failing at 10:02:00
    // restarts nothing, one failing at 10:02:01 does, and the reset time then allows the next
    // restart from here only after another two minutes.
    if (since(now(), lastKubeletSuccess_).ns > kKubeletLivenessGrace.ns) {
      logger.Info("Configuring and (re-)starting kubelet");
      if (auto r = kubelet_->RestartKubelet(); !r) {
        failed = util::AppendErrors(failed, r.error());
        logger.LogErrorf("Error while running restart-kubelet: %+v", r.error());
      }
      lastKubeletSuccess_ = now();
    }
  }
  conditions::UpdateNuvraAgentKubeletReady(restarted, kubeletErr, *d_.conditions);

  // While the kubelet does not answer, the pods are not probed and the Kubernetes condition keeps
  // its last value, or stays absent if it never had one.
  if (!livenessErr) {
    std::optional<Error> podsErr;
    if (auto s = d_.kubernetes->IsKubeSystemPodsAlive(cfg); !s) podsErr = s.error();
    conditions::UpdateNuvraAgentKubernetesReady(podsErr, *d_.conditions);
  }

  cri::RestartResult restart = runtime_->RestartGuarded();
  if (restart.Err) {
    failed = util::AppendErrors(failed, *restart.Err);
    logger.LogErrorf(kRestartGuardedLoopMessage, *restart.Err);
  }
  conditions::UpdateNuvraAgentContainerEngineReady(restart.Restarted, restart.Err, authErr,
                                                   *d_.conditions);

  if (auto s = secrets_->UpdateAndRestartAllOnChange(nodeName_, binarySha_, configSha_, startTime_);
      !s) {
    failed = util::AppendErrors(failed, s.error());
    logger.LogErrorf("Error while running update-secrets: %+v", s.error());
  }

  // Last of the steps, so the report carries the conditions as this cycle has just set them.
  d_.reporter->ReportConditions(cfg, nodeName_, binarySha_, startTime_);

  // A failed kubelet restart, runtime check or secrets update selects node_monitor_min_period.
  Duration period =
      failed ? cfg.GetDuration("node_monitor_min_period") : cfg.GetDuration("node_monitor_period");
  // Both parts are in nanoseconds: a period of 1 s and a jitter of 250 ms give 1,250,000,000.
  return Duration{period.ns + d_.pacer->JitterMillis() * Duration::kMillisecond};
}

void Agent::run() {
  if (auto status = startup()) {
    // _Exit: the metrics server's thread may be serving and must not see
    // static objects destroyed under it; log lines are already written.
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  for (;;) d_.pacer->Sleep(cycle());
}

}  // namespace nuvra::cmd
