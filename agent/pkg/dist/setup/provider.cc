/*
 * Chooses a platform provider from the detected host facts and carries out Linux setup steps: the
 * root check, turning swap off, and configuring Docker or containerd. Both runtimes go through one
 * sequence that computes driver settings, writes the configuration, reloads units, restarts the
 * service and probes it, stopping at the first error. Host files are addressed below a
 * configurable root, while most shell commands run through the provider's stored context. The
 * helpers at the end build package lists and classify command results.
 */
#include "agent/pkg/dist/setup/provider.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/containerd_config.h"
#include "agent/pkg/dist/cri/docker_config_files.h"
#include "agent/pkg/dist/setup/debian.h"
#include "agent/pkg/dist/setup/fedora.h"
#include "agent/pkg/dist/setup/suse.h"
#include "agent/pkg/dist/system/runtime_settings.h"
#include "agent/pkg/utils/strings.h"

namespace nuvra::setup {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("setup-controller");
  return logger;
}

// Falls back to one config from config::New(), built once and kept, when none is current, so
// callers get a reference and need no null check.
const config::Config& currentConfig() {
  static const std::shared_ptr<config::Config> empty = config::New();
  const std::shared_ptr<config::Config> current = config::Current();
  return current != nullptr ? *current : *empty;
}

namespace {

// The record form of the host facts: every field value in declaration
// order, separated by blanks, inside braces.
std::string platformRecord(const system::Platform& p) {
  return Sprintf("{%s %s %s %s %s %s %s %s %s %v}", p.Os, p.OsKernel, p.OsMachine, p.Architecture,
                 p.OsDistroBasedOn, p.OsDistro, p.OsPseudoname, p.OsRevision, p.OsInit, p.OsRHeL8);
}

}  // namespace

// Both the OS and the distribution's base must match. A Linux host with another base falls out of
// the inner tests and ends in the same error as a non-Linux host.
Result<std::unique_ptr<PlatformProvider>> GetPlatformProvider(const exe::Context& ctx,
                                                              const HostAccess& host) {
  system::Platform platform = system::GetHostPlatform(ctx);
  if (platform.Os == "linux") {
    if (platform.OsDistroBasedOn == "debian") {
      return std::unique_ptr<PlatformProvider>(
          newDebianPlatformProvider(ctx, std::move(platform), host));
    }
    if (platform.OsDistroBasedOn == "fedora") {
      return std::unique_ptr<PlatformProvider>(
          newFedoraPlatformProvider(ctx, std::move(platform), host));
    }
    if (platform.OsDistroBasedOn == "suse") {
      return std::unique_ptr<PlatformProvider>(
          newSusePlatformProvider(ctx, std::move(platform), host));
    }
  }
  // The record can still be printed here because platform is moved from only in branches that
  // return.
  return std::unexpected(Error("Unsupported platform: " + platformRecord(platform)));
}

// The service controller is built on a new context of its own, so service calls do not go through
// ctx_, unlike the Execute calls below.
LinuxPlatformProvider::LinuxPlatformProvider(exe::Context ctx, system::Platform platform,
                                             HostAccess host)
    : osa_(utils::Safe(&host.files)),
      ctx_(std::move(ctx)),
      platform_(std::move(platform)),
      systemController_(system::NewServiceController(exe::NewContext())),
      host_(std::move(host)) {}

// Plain concatenation with no separator added, so p must start with a slash: root "/mnt" and
// "/etc/fstab" give "/mnt/etc/fstab", and an empty root leaves the path as it is.
std::string LinuxPlatformProvider::hostPath(std::string_view p) const {
  return host_.root + std::string(p);
}

const config::Config& LinuxPlatformProvider::cfg() const { return currentConfig(); }

void LinuxPlatformProvider::AssertRootUser() {
  // getpwuid returns null both for a failed lookup and for a missing entry. Only errno tells them
  // apart, so a stale value has to be cleared first.
  errno = 0;
  const struct passwd* user = ::getpwuid(::getuid());
  if (user == nullptr) {
    const int err = errno;
    MustFail(err != 0 ? Error::Errno(err, "user: Current")
                      : Error(Sprintf("user: unknown userid %d", ::getuid())));
  }
  // This tests the real user ID, not the effective one, so a process started by user 1000 with
  // effective ID 0 is still refused.
  if (std::to_string(user->pw_uid) == "0") return;
  MustFail(Error("Please run as root"));
}

// The file edits stop swap from coming back at boot, and swapoff ends it for the running system.
// The edits are best effort, so a host lacking either file still passes; only swapoff decides the
// result. In fstab, "/dev/sda2 swap swap defaults 0 0" gains a leading "#", and lines already
// commented out do not match, so a repeated run adds nothing.
Status LinuxPlatformProvider::DisableSwap() {
  // The paths are pasted into shell scripts, so they are quoted in case the root contains blanks
  // or shell characters.
  const std::string waagent = utils::QuoteArgumentForShell(hostPath("/etc/waagent.conf"));
  const std::string fstab = utils::QuoteArgumentForShell(hostPath("/etc/fstab"));
  (void)ctx_.Execute(exe::Bash{
      .Script = R"(sed -i 's/^\s*ResourceDisk.EnableSwap\s*=\s*y\s*/ResourceDisk.EnableSwap=n/' )" +
                waagent + " || true"});
  (void)ctx_.Execute(exe::Bash{
      .Script = R"(sed -i -E 's/^(\s*[^#\s]\S+\s+swap\s+swap\b.*)/#\1/' )" + fstab + " || true"});
  exe::Output off = ctx_.Execute(exe::Bash{.Script = "swapoff -a"});
  if (off.Err) return std::unexpected(Error("\n" + off.Stderr));
  return OkStatus();
}

// A failed stop is ignored because the configuration step force-restarts the service anyway, and
// that restart's error is returned.
Status LinuxPlatformProvider::InstallDockerExisting() {
  (void)systemController_.ServiceStop("docker");
  return setupNuvraDockerServiceConfiguration();
}

Status LinuxPlatformProvider::InstallContainerdExisting() {
  (void)systemController_.ServiceStop("containerd");
  return setupNuvraContainerdServiceConfiguration();
}

Status LinuxPlatformProvider::setupNuvraDockerServiceConfiguration() {
  return setupRuntimeServiceConfiguration(true);
}

Status LinuxPlatformProvider::setupNuvraContainerdServiceConfiguration() {
  return setupRuntimeServiceConfiguration(false);
}

// Shared by both runtimes; docker selects the writer, service name, probe and log texts. The
// drivers are computed before anything is written, so a storage driver error leaves the
// configuration untouched. Later failures return without undoing the files already written.
Status LinuxPlatformProvider::setupRuntimeServiceConfiguration(bool docker) {
  const config::Config& c = cfg();
  const std::string cgroupDriver = system::CalculateCgroupDriver(ctx_, c);
  auto storageDriver = system::CalculateDockerStorageDriver(ctx_, c);
  if (!storageDriver) {
    Logger().LogErrorf("Cannot calculate docker storage driver: %v", storageDriver.error());
    return std::unexpected(storageDriver.error());
  }
  const bool nvidia = system::NvidiaCheckSoftwareSetupNeeded(ctx_, c, false);

  std::unique_ptr<cri::ConfigController> writer;
  // A hook in host_ replaces the standard writer when one is set.
  if (docker) {
    writer = host_.dockerConfig ? host_.dockerConfig(ctx_)
                                : std::make_unique<cri::DockerConfigController>(ctx_);
  } else {
    writer = host_.containerdConfig ? host_.containerdConfig(ctx_)
                                    : std::make_unique<cri::ContainerdConfigController>(ctx_);
  }
  // Whether anything changed does not matter: the runtime is restarted
  // either way.
  if (cri::UpdateResult updated = writer->UpdateConfigs(cgroupDriver, *storageDriver, nvidia);
      updated.Err) {
    Logger().LogErrorf(docker ? "Cannot update docker configuration: %v"
                              : "Cannot update containerd configuration: %v",
                       *updated.Err);
    return std::unexpected(*updated.Err);
  }
  // The reload must come before the restart, or the service manager could start the runtime from
  // unit definitions it read before the update.
  if (auto s = systemController_.DaemonReload(); !s) {
    Logger().LogErrorf(docker ? "Cannot reload docker daemon: %v" : "Cannot reload containerd: %v",
                       s.error());
    return s;
  }
  const char* service = docker ? "docker" : "containerd";
  if (auto s = systemController_.ServiceForceRestart(service); !s) {
    Logger().LogErrorf(docker ? "Cannot start Docker: %v" : "Cannot start containerd: %v",
                       s.error());
    return s;
  }
  // A restart that succeeds does not prove that the daemon answers, so a client command has to
  // reach it before setup counts as done.
  exe::Output probe = ctx_.Execute(exe::Bash{.Script = docker ? "docker info" : "ctr version"});
  if (probe.Err) {
    Logger().Warnf(docker ? "Docker info call failed: %v" : "Ctr version call failed: %v",
                   probe.Stderr);
    return std::unexpected(*probe.Err);
  }
  return OkStatus();
}

// Removal is best effort and its results are dropped. The reload follows so that the deleted
// drop-in leaves the unit definition; the runtime is not restarted here, so a running daemon keeps
// its settings until its next start.
void LinuxPlatformProvider::cleanupNuvraDockerServiceConfiguration() {
  (void)osa_.OSRemove(hostPath(cri::kDockerDropInPath));
  (void)osa_.OSRemove(hostPath(cri::kNuvraDockerEnvFile));
  (void)systemController_.DaemonReload();
}

void LinuxPlatformProvider::cleanupNuvraContainerdServiceConfiguration() {
  (void)osa_.OSRemove(hostPath(cri::kContainerdNuvraConfigPath));
  (void)systemController_.DaemonReload();
}

Result<std::string> LinuxPlatformProvider::getDockerMajorVersion() {
  // Without pipefail a docker that cannot answer would pass as the version
  // "docker.".
  const std::string command =
      R"(set -o pipefail; docker version --format '{{.Server.Version}}' | awk -F. '{print "docker"$1"."$2}')";
  exe::Output out = ctx_.Execute(exe::Bash{.Script = command});
  if (out.Err) {
    return std::unexpected(Error(Sprintf(
        "getDockerMajorVersion() failed: command '%s' exited with error '%s'. stdout: '%s'. "
        "stderr: '%s'",
        command, *out.Err, out.Stdout, out.Stderr)));
  }
  return out.Stdout;
}

// Runs the caller's listing script with the Docker version string and returns what it prints.
// Failures are logged here and become nullopt, so the caller learns only that no version was
// found.
std::optional<std::string> LinuxPlatformProvider::nvidiaRuntimeForDocker(
    const std::string& listing) {
  auto docker = getDockerMajorVersion();
  if (!docker) {
    Logger().LogErrorf("Could not get docker version: '%+v'", docker.error());
    return std::nullopt;
  }
  // The Docker version is handed to the script as its argument, never
  // pasted into it.
  exe::Output out = ctx_.Execute(exe::Cmd{.Args = {"bash", "-c", listing, "bash", *docker}});
  if (out.Err) {
    Logger().LogErrorf(
        "Could not get nvidia-container-runtime version: command '%s' failed with error "
        "'%s'\nstdout: '%s'\nstderr: '%s'",
        listing, *out.Err, out.Stdout, out.Stderr);
    return std::nullopt;
  }
  return out.Stdout;
}

std::vector<std::string> LinuxPlatformProvider::nvidiaPackages(std::string runtime) {
  std::vector<std::string> packages = {"cuda-drivers", std::move(runtime)};
  exe::Output kernel = ctx_.Execute(exe::Cmd{.Args = {"uname", "-r"}});
  // Without a kernel release the names would end in a bare dash, so both kernel packages are left
  // out. Release 5.14.0-70.x86_64 gives "kernel-devel-5.14.0-70.x86_64" and the matching headers
  // package.
  if (!kernel.Stdout.empty()) {
    packages.push_back("kernel-devel-" + kernel.Stdout);
    packages.push_back("kernel-headers-" + kernel.Stdout);
  }
  return packages;
}

// Separates a command that finished, even with a failing status or by a signal, from one that
// timed out or failed in another way. The timeout test comes first so that a timed-out command
// whose text starts with "signal: " does not count as finished.
bool ranToEnd(const exe::Output& out) {
  if (!out.Err) return true;
  if (out.Err->Is(ErrorKind::kTimeout)) return false;
  const std::string& text = out.Err->text();
  return text.starts_with("exit status ") || text.starts_with("signal: ");
}

// Filters packages, then appends additions unfiltered, so an addition survives even if it matches
// an exclude pattern. Order is kept and duplicates are not removed.
std::vector<std::string> augmentPackages(const std::vector<std::string>& packages,
                                         const std::vector<std::string>& excludePatterns,
                                         const std::vector<std::string>& additions) {
  const utils::RegexpSlice excludes = utils::ToRegexpSlice(excludePatterns);
  // A bad pattern only causes a warning; filtering goes on with the patterns held in the result.
  if (excludes.err) Logger().Warnf("Invalid package exclude patterns: %v", *excludes.err);
  std::vector<std::string> out;
  for (const std::string& p : packages) {
    bool excluded = false;
    for (const auto& re : excludes.patterns) {
      // The match is unanchored: "docker" drops both "docker-ce" and "python3-docker", while
      // "^docker" drops only the first.
      if (RE2::PartialMatch(p, *re)) {
        excluded = true;
        break;
      }
    }
    if (!excluded) out.push_back(p);
  }
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

}  // namespace nuvra::setup
