#include "agent/cmd/agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/cmd/cmd.h"
#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/digest.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"

namespace nuvra::cmd {
namespace {

Duration since(communication::Time later, communication::Time earlier) {
  return Duration{(later - earlier).count()};
}

// "Error while running restart-guarded-docker" names the runtime the way
// operators grep for it, whatever runtime is selected.
constexpr const char* kRestartGuardedLoopMessage =
    "Error while running restart-guarded-docker: %+v";

// The errno of stat(2) on path, 0 when its status can be read.
int statErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool dirHasEntries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace

agentNodeName getKubernetesNodeName(
    config::Config* cfg, const std::function<Result<std::string>(config::Config&)>& kubelet) {
  if (cfg == nullptr) return {};
  if (kubelet) {
    if (auto name = kubelet(*cfg); name && !name->empty()) return {*name, std::nullopt};
  }
  const std::string path =
      cfg->GetString("nuvra^fixed^var_lib_dir") + "/nuvra/kubernetes-node-identifier";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};
    return {"", Error::Errno(errno, "open", path)};
  }
  std::stringstream text;
  text << in.rdbuf();
  return {std::string(TrimSpace(text.str())), std::nullopt};
}

std::optional<Error> checkProcessHash(const std::string& executable,
                                      const std::string& configPath) {
  std::optional<Error> kept;
  if (int e = statErrno(executable); e != 0) {
    Error err = Error::Errno(e, "stat", executable);
    logger.Warnf("Cannot stat process binary file %q: %v", executable, err);
    kept = err;
  }
  if (!configPath.empty()) {
    if (int e = statErrno(configPath); e != 0) {
      Error err = Error::Errno(e, "stat", configPath);
      logger.Warnf("Cannot stat process config file %q: %v", configPath, err);
      kept = util::AppendErrors(kept, err);
    }
  }
  return kept;
}

agentHash getAgentHash(const std::string& executable, const std::string& configPath) {
  auto d = utils::DoubleSha256SumFileSlice(true, {executable, configPath});
  if (!d || d->Sums.size() != 2) {
    return {std::string(utils::kEmptySha256), std::string(utils::kEmptySha256),
            std::string(utils::kEmptySha256)};
  }
  return {d->Sum, d->Sums[0], d->Sums[1]};
}

agent::agent(agentDeps deps) : d_(std::move(deps)) {}

std::optional<int> agent::startup() {
  startTime_ = d_.now();

  if (auto s = d_.loadConfig(); !s) {
    (void)logger.Errorf("Configuration cannot be loaded: %v", s.error());
    return 1;
  }
  logger.Info("Configuration loaded");
  config_ = d_.currentConfig();
  config::Config& cfg = *config_;

  nodeName_ = getKubernetesNodeName(&cfg, d_.kubeletNodeName).name;

  const auto [metricsEnabled, metricsPort] = cfg.HTTPServerConfig();
  d_.startMetricsServer(metricsEnabled, metricsPort);
  metrics::AgentStatus().WithLabelValues({"initializing"}).Set(0);

  const std::string configPath = cfg.ConfigFileUsed();
  fileStatusErr_ = checkProcessHash(d_.executable, configPath);
  agentHash hash = getAgentHash(d_.executable, configPath);
  agentSha_ = hash.agent;
  binarySha_ = hash.binary;
  configSha_ = hash.config;

  const std::string hashPath = cfg.GetString("nuvra^fixed^var_lib_dir") + "/nuvra/stage-hash-setup";
  if (std::ifstream in(hashPath, std::ios::binary); in) {
    std::stringstream text;
    text << in.rdbuf();
    savedSha_ = std::string(TrimSpace(text.str()));
  } else {
    hashFileErr_ = Error::Wrap(
        Error::Errno(errno, "open", hashPath),
        "Error loading agent hash saved during setup; this may be caused by an incomplete or "
        "broken agent installation, try reinstalling");
    logger.Warn(hashFileErr_->text());
  }
  logger.Infof("Current agent hash is %q, saved - %q", agentSha_, savedSha_);

  system::Platform platform = d_.hostPlatform();
  d_.assertPlatformSupported(platform, cfg);

  const std::string runtimeName = cfg.ContainerRuntimeName();
  if (!d_.selectContainerRuntime(runtimeName)) {
    (void)logger.Errorf("Invalid container runtime specified: %s", runtimeName);
    return 1;
  }

  if (auto s = d_.loadKernelModules(cfg); !s) {
    (void)logger.Errorf("Loading kernel modules: %v", s.error());
  }

  {
    cri::RestartResult first = d_.newContainerRuntimeController()->RestartGuarded();
    if (first.Err) {
      (void)logger.Errorf("Error while running restart-guarded-%s: %v", runtimeName, *first.Err);
    }
  }

  const std::string safeDir = cfg.GetString("nuvra^fixed^safe_config_dir");
  if (auto s = d_.ensureDirTmpfs(safeDir); !s) {
    (void)logger.Errorf("Error while checking <safe_config_dir>(%q) is mounted as tmpfs: %v",
                        safeDir, s.error());
    return 1;
  }

  logger.Info("If not run before, run configure box process");
  const std::string boxFile = safeDir + "/box.properties";
  if (statErrno(boxFile) == 0) {
    logger.Infof("File '%s' exists, box configuration is skipped", boxFile);
  } else {
    nodeName_ = getKubernetesNodeName(&cfg, d_.kubeletNodeName).name;
    logger.Info("Running box configurator");
    auto provider = d_.getCloudProvider(cfg);
    if (!provider) {
      (void)logger.Errorf("Error while configuring instance, get cloud provider: %v",
                          provider.error());
      return 1;
    }
    if (auto s = (*provider)->InitInstance(); !s) {
      (void)logger.Errorf("Error while configuring instance: %v", s.error());
      return 1;
    }
  }

  if (!d_.checkSocatInstalled()) {
    (void)logger.Error("Socat binary is missing. Check package installation logs. Exiting.");
    return 1;
  }

  d_.checkDiskSpace(platform, system::GetEtcdDiskPath(cfg));

  conditions::UpdateNuvraAgentInstanceReady(agentSha_, savedSha_, fileStatusErr_, hashFileErr_,
                                            std::nullopt);

  std::string missing;
  bool allInstalled = true;
  for (const auto& [name, check] : d_.optionalPackages) {
    if (check()) continue;
    allInstalled = false;
    if (!missing.empty()) missing += ";";
    missing += name;
  }
  conditions::UpdateNuvraAgentOptionalPackagesInstalled(allInstalled, missing);

  secrets_ = d_.newSecretsController();
  if (!dirHasEntries(safeDir + "/current")) {
    if (auto s =
            secrets_->UpdateAndRestartAllOnChange(nodeName_, binarySha_, configSha_, startTime_);
        !s) {
      (void)logger.Errorf("Error while running update-secrets: %+v", s.error());
    }
  }

  runtime_ = d_.newContainerRuntimeController();
  kubelet_ = d_.newKubeletController();

  std::optional<Error> authErr;
  if (auto s = d_.authenticateRegistries(); !s) {
    authErr = s.error();
    (void)logger.Errorf("Error while authenticating containers repository: %+v", *authErr);
  }
  cri::RestartResult restart = runtime_->RestartGuarded();
  if (restart.Err) (void)logger.Errorf(kRestartGuardedLoopMessage, *restart.Err);
  conditions::UpdateNuvraAgentContainerEngineReady(restart.Restarted, restart.Err, authErr);

  lastKubeletSuccess_ = d_.now();
  return std::nullopt;
}

Duration agent::cycle() {
  config::Config& cfg = *config_;
  std::optional<Error> failed;

  metrics::AgentStatus().WithLabelValues({"running"}).Set(1);

  std::optional<Error> hostErr;
  if (auto s = d_.validateHostname(); !s) hostErr = s.error();
  conditions::UpdateNuvraAgentInstanceReady(agentSha_, savedSha_, fileStatusErr_, hashFileErr_,
                                            hostErr);

  std::optional<Error> authErr;
  if (auto s = d_.authenticateRegistries(); !s) {
    authErr = s.error();
    (void)logger.Errorf("Error while authenticating containers repository: %+v", *authErr);
  }

  nodeName_ = getKubernetesNodeName(&cfg, d_.kubeletNodeName).name;

  bool restarted = false;
  std::optional<Error> kubeletErr;
  if (!kubelet_->IsKubeletRunning()) {
    logger.Info("Configuring and (re-)starting kubelet");
    if (auto s = kubelet_->RestartKubelet(); !s) {
      kubeletErr = s.error();
      failed = util::AppendErrors(failed, *kubeletErr);
      (void)logger.Errorf("Error while running restart-kubelet: %+v", *kubeletErr);
    }
    restarted = true;
    lastKubeletSuccess_ = d_.now();
  }

  std::optional<Error> livenessErr;
  if (auto s = d_.isKubeletAlive(cfg); s) {
    lastKubeletSuccess_ = d_.now();
  } else {
    livenessErr = s.error();
    logger.Warnf("Error checking kubelet liveness: %v", *livenessErr);
    const communication::Time now = d_.now();
    if (since(now, lastKubeletSuccess_).ns > kKubeletLivenessGrace.ns) {
      logger.Info("Configuring and (re-)starting kubelet");
      if (auto r = kubelet_->RestartKubelet(); !r) {
        failed = util::AppendErrors(failed, r.error());
        (void)logger.Errorf("Error while running restart-kubelet: %+v", r.error());
      }
      lastKubeletSuccess_ = d_.now();
    }
  }
  conditions::UpdateNuvraAgentKubeletReady(restarted, kubeletErr);

  if (!livenessErr) {
    std::optional<Error> podsErr;
    if (auto s = d_.isKubeSystemPodsAlive(cfg); !s) podsErr = s.error();
    conditions::UpdateNuvraAgentKubernetesReady(podsErr);
  }

  cri::RestartResult restart = runtime_->RestartGuarded();
  if (restart.Err) {
    failed = util::AppendErrors(failed, *restart.Err);
    (void)logger.Errorf(kRestartGuardedLoopMessage, *restart.Err);
  }
  conditions::UpdateNuvraAgentContainerEngineReady(restart.Restarted, restart.Err, authErr);

  if (auto s = secrets_->UpdateAndRestartAllOnChange(nodeName_, binarySha_, configSha_, startTime_);
      !s) {
    failed = util::AppendErrors(failed, s.error());
    (void)logger.Errorf("Error while running update-secrets: %+v", s.error());
  }

  d_.reportConditions(cfg, nodeName_, binarySha_, startTime_);

  Duration period =
      failed ? cfg.GetDuration("node_monitor_min_period") : cfg.GetDuration("node_monitor_period");
  return Duration{period.ns + d_.jitterMillis() * Duration::kMillisecond};
}

void agent::run() {
  if (auto status = startup()) {
    // _Exit: the metrics server's thread may be serving and must not see
    // static objects destroyed under it; log lines are already written.
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  for (;;) d_.sleep(cycle());
}

}  // namespace nuvra::cmd
