// The kubelet's service and the sequence that re-establishes everything
// the kubelet depends on before starting it again.

#include "agent/pkg/dist/kubelet/kubelet.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/binaries.h"
#include "agent/pkg/dist/kubelet/current_master.h"
#include "agent/pkg/dist/kubelet/flags.h"
#include "agent/pkg/dist/kubelet/log.h"
#include "agent/pkg/dist/repository/repository.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/system/host_tools.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/utils/strings.h"
#include "base/base64.h"
#include "base/unicode.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::kubelet {
namespace {

// A name server line whose address starts with 127.
const RE2& loopbackExpression() {
  static const RE2 re(R"((\n|^)\s*nameserver\s+127\.)");
  return re;
}

// An unreadable resolver file counts as empty.
std::string readOrEmpty(const std::string& path) {
  auto text = fs::Os().ReadFile(path);
  return text ? *text : std::string();
}

// Paths are spliced into Bash scripts; quoting keeps a path with spaces or shell characters one
// argument.
std::string q(const std::string& s) { return utils::QuoteArgumentForShell(s); }

}  // namespace

system::Controller Controller::serviceController() const {
  // A fresh context, not ctx_, so a run function set on ctx_ does not apply to service operations.
  return system::Controller(exe::Context());
}

bool Controller::IsKubeletRunning() const {
  // An error from the status query also reads as not running.
  return serviceController().ServiceStatus(kKubeletService).has_value();
}

Status Controller::StopKubelet() const {
  (void)serviceController().ServiceStop(kKubeletService);
  return {};
}

Status Controller::authenticateRegistries() const {
  return repository::Controller().AuthenticateRegistries();
}

void Controller::setupTimeSync(const config::Config& cfg) const {
  auto provider = setup::GetPlatformProvider(ctx_);
  if (!provider) {
    // Time sync is one step of many; a host family without a provider
    // still gets its kubelet.
    Logger().LogErrorf("Cannot set up time synchronisation: %v", provider.error());
    return;
  }
  (*provider)->SetupTimeSync(cfg.GetStringSlice("ntp_servers"));
}

void Controller::setSelinuxState(const config::Config& cfg) const {
  std::string value = cfg.GetString("nuvra^selinux^runtime_state");
  if (value != "osdefault" && value != "permissive" && value != "enforcing") {
    Logger().Warnf("Invalid selinux.runtime_state value %s, reverting to permissive", value);
    // After this the value is one of three known words, which is why it can go into the setenforce
    // script unquoted.
    value = "permissive";
  }
  if (value == "osdefault") {
    Logger().Info("Not touching current selinux state");
    return;
  }
  Logger().Infof("Setting runtime selinux state to %s", value);
  // Hosts without SELinux have no setenforce, or refuse it: nothing to do.
  (void)ctx_.Execute(exe::Bash{.Script = "setenforce " + value});
}

Status Controller::disableSwapAndCheck() const {
  exe::Output out = ctx_.Execute(exe::Bash{.Script = "swapoff -a"});
  if (out.Err) {
    Logger().LogErrorf("Cannot disable swap: %v", *out.Err);
    Logger().Infof("swapoff stderr:\n%s", out.Stderr);
    return std::unexpected(Error::Wrap(*out.Err, out.Stderr));
  }
  auto swaps = fs::Os().ReadFile(fs::Join(rootDir_, "proc/swaps"));
  if (!swaps) return std::unexpected(swaps.error());
  // /proc/swaps starts with a header line, and each active device adds one. Counting starts at 1
  // and adds the newlines left after trimming: the header alone gives 1 and passes, the header and
  // one device give 2 and fail. Untrimmed, the header's own final newline would already give 2.
  const std::string content(TrimSpace(*swaps));
  int64_t lines = 1;
  for (char c : content) lines += c == '\n' ? 1 : 0;
  if (lines < 2) return {};
  Logger().LogErrorf("Cannot disable swap for unknown reason.  /proc/swaps content:\n%s", content);
  return std::unexpected(
      Errorf("Cannot disable swap for unknown reason. /proc/swaps contained %v lines", lines));
}

Status Controller::updateResolverFile(const config::Config& cfg, const std::string& k) const {
  const std::string etcResolv = fs::Join(rootDir_, "etc/resolv.conf");
  const std::string systemdResolv = fs::Join(rootDir_, "run/systemd/resolve/resolv.conf");
  std::string source = etcResolv;
  if (cfg.GetString("nuvra^features^dns_resolution") == "auto") {
    // A loopback address in the host's file usually means a local stub resolver, which a pod with
    // its own network namespace cannot reach. The systemd file, which lists the real upstream
    // servers, is taken only when it has content; otherwise the host's file stays the source and
    // its loopback lines are commented out below.
    if (RE2::PartialMatch(readOrEmpty(etcResolv), loopbackExpression()) &&
        !readOrEmpty(systemdResolv).empty()) {
      source = systemdResolv;
    }
  }
  // The cluster's own DNS server must not appear as an upstream, or it could forward queries to
  // itself. QuoteMeta makes the dots of the address literal.
  const RE2 clusterDNS(R"((\n|^)\s*nameserver\s+)" +
                       RE2::QuoteMeta(cfg.GetString("cluster^network^dnsip")));
  const std::string text = readOrEmpty(source);
  std::string target = source;
  auto matches = [&](const std::string& s) {
    return RE2::PartialMatch(s, loopbackExpression()) || RE2::PartialMatch(s, clusterDNS);
  };
  // Without a match the link points at the source itself, so later changes by the host show
  // through; a fixed copy stays as it is until the next call.
  if (matches(text)) {
    std::string fixed;
    for (size_t start = 0;;) {
      const size_t end = text.find('\n', start);
      const std::string piece =
          text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (matches(piece)) fixed += "#";
      fixed += piece + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    target = fs::Join(k, "resolv.fixed.conf");
    if (auto s = fs::Os().WriteFile(target, fixed, 0644); !s) return s;
  }
  const std::string link = fs::Join(k, "resolv.conf");
  // Whatever is at the link's place goes first: given an existing directory, ln would put the new
  // link inside it. If it is a link, rm removes only the link, not its target.
  exe::Output out = ctx_.Execute(
      exe::Bash{.Script = "rm -rf " + q(link) + " && ln -sf " + q(target) + " " + q(link)});
  if (out.Err) return std::unexpected(*out.Err);
  return {};
}

Status Controller::RestartKubelet() const {
  // The shared pointer keeps this configuration alive for the whole sequence, even if another one
  // becomes current meanwhile.
  std::shared_ptr<config::Config> current = config::Current();
  // Nothing is stopped without a configuration to start it again from.
  if (current == nullptr) {
    return std::unexpected(Error("Cannot restart kubelet: no configuration is loaded"));
  }
  config::Config& cfg = *current;
  const system::Controller services = serviceController();
  (void)services.ServiceStop(kKubeletService);

  setSelinuxState(cfg);
  // A module that fails to load is only logged, and the sequence goes on.
  if (auto s = system::LoadKernelModules(ctx_, cfg); !s) {
    Logger().LogErrorf("Loading kernel modules: %v", s.error());
  }
  Logger().Infof("Starting '%s'", "kubelet");
  Logger().Info("Updating k8s configuration files...");

  if (auto s = setCurrentMasterAddresses(cfg); !s) return s;

  const std::string k = fs::Join(cfg.VarLibDir(), "kubelet");
  if (auto s = fs::Os().MkdirAll(k, 0755); !s) return s;
  auto bash = [this](const std::string& script) -> Result<std::string> {
    exe::Output out = ctx_.Execute(exe::Bash{.Script = script});
    if (out.Err) return std::unexpected(*out.Err);
    return out.Stdout;
  };
  // The kubelet's directory is its own shared mount point, so that the
  // volumes it mounts below reach the containers' namespaces.
  auto mounted = bash("findmnt " + q(k) + " &>/dev/null && echo -n true || echo -n false");
  // The script answers through its output, since the final echo makes it succeed in both cases; an
  // error here means that the script itself could not run. The -n leaves no newline to upset the
  // comparison below.
  if (!mounted) return std::unexpected(mounted.error());
  if (*mounted == "false") {
    // Done only when the directory is not a mount point yet, otherwise each restart would stack
    // another mount on it.
    if (auto s = bash("mount --bind " + q(k) + " " + q(k)); !s) return std::unexpected(s.error());
  }
  if (auto s = bash("mount --bind -o remount,exe,suid,dev " + q(k)); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = bash("mount --make-shared " + q(k)); !s) return std::unexpected(s.error());

  std::map<std::string, config::FlagMap> flagMaps = cfg.GetFlagMaps();

  const std::string safeDir = cfg.SafeConfigDir();
  const std::string instance = fs::Join(safeDir, "instance");
  (void)fs::Os().MkdirAll(instance, 0700);
  (void)fs::Os().Chmod(instance, 0700);
  auto ca = fs::Os().ReadFile(fs::Join(safeDir, "current/ca.crt"));
  if (!ca) return std::unexpected(ca.error());
  // Trimmed so that exactly one newline separates the cluster CA from the first extra certificate.
  std::string bundle(TrimSpace(*ca));
  for (const std::string& cert : cfg.CollectExtrasKubernetesAPIServerServingCerts().AllCerts) {
    bundle += "\n" + cert;
  }
  // In one step: the API server and the kubeconfigs read it whenever they
  // start, also after a crash of this agent in the middle of the write.
  fs::AtomicWriteOptions bundleMode;
  bundleMode.perm = 0644;
  if (auto s = fs::WriteFileAtomic(fs::Join(instance, "ca.crt"), bundle, bundleMode); !s) return s;

  // Changes flagMaps in place, so it has to run before the map is moved into the generator.
  addAPIServerServingCertFlags(cfg, flagMaps);
  auto generated = generateFlagsAndConfigs(cfg, std::move(flagMaps));
  if (!generated) return std::unexpected(generated.error());
  // The kubeconfigs get the same bundle that was just written to instance/ca.crt, so both trust
  // the same certificates.
  if (auto s = updateManifestsAddonsConfigs(cfg, generated->Flags, generated->Nvidia,
                                            generated->Configs, Base64Encode(bundle));
      !s) {
    return s;
  }

  setupTimeSync(cfg);
  if (auto s = updateResolverFile(cfg, k); !s) return s;

  // With "|| true" a refused remount does not stop the sequence; only a script that cannot be run
  // does. The same holds for the next mount.
  if (auto s = bash("mount -o remount,rw /sys/fs/cgroup || true"); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = bash("mount --make-rshared /sys/fs/cgroup || true"); !s) {
    return std::unexpected(s.error());
  }
  (void)services.ServiceForceRestart("iscsid");

  for (const std::string& dir : {fs::Join(cfg.NuvraDir(), "bin"), fs::Join(rootDir_, kCNIBinDir)}) {
    if (auto s = fs::Os().MkdirAll(dir, 0755); !s) return s;
  }
  Logger().Info("RestartKubelet auth docker repos");
  // Not fatal, because the binaries may come from an archive or from an image that needs no
  // credentials.
  if (auto s = authenticateRegistries(); !s) {
    Logger().LogErrorf("could not authenticate Docker registries, cause: %v", s.error());
  }
  // The kubelet's directory k doubles as the client configuration directory for the image run.
  if (auto s = extractKubeletAndCNI(cfg, k); !s) {
    Logger().LogErrorf("could not extract kubelet: %v", s.error());
    return s;
  }
  // Creates the lock as a regular file if it is missing; a container runtime that bind-mounts a
  // missing path may create a directory there instead.
  if (auto s = bash("touch " + q(fs::Join(rootDir_, "run/xtables.lock"))); !s) {
    return std::unexpected(s.error());
  }
  // By default the kubelet refuses to start with swap on, so the sequence ends here with a clear
  // error instead.
  if (auto s = disableSwapAndCheck(); !s) return s;
  if (cfg.GetBool("is_master")) {
    if (auto s = prepareServerCertificatesOnMaster(cfg); !s) return s;
  }
  // Written before the restart below, so that the service starts with the flags generated in this
  // pass.
  if (auto s = writeKubeletEnvironmentFile(cfg, generated->Flags["kubelet"]); !s) return s;
  return services.ServiceForceRestart(kKubeletService);
}

}  // namespace nuvra::kubelet
