/*
 * Prepares a SUSE host by running zypper through the execution context and steering services
 * through the system controller. Package work funnels through installPackage and removePackage,
 * and the standard set and both distribution runtimes first pass their lists through
 * augmentPackages with exclusions and additions from the configuration. A runtime install is
 * ordered: the old service configuration and packages go, the new package comes, then its service
 * configuration is written. Tolerated failures are logged or discarded where they happen; the rest
 * come back as a Status.
 */
#include "agent/pkg/dist/setup/suse.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <set>

#include "agent/pkg/config/config.h"
#include "agent/pkg/timeutil/timeutil.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/strings.h"
#include "common/pkg/util/errors.h"

namespace nuvra::setup {
namespace {

// zypper with the names as arguments of their own: nothing of them reaches
// a shell.
std::vector<std::string> zypper(std::initializer_list<std::string_view> args,
                                const std::vector<std::string>& names = {}) {
  // The global option -n has to stand before the subcommand; it keeps zypper from waiting at a
  // prompt. With {"remove", "--name"} and {"ntp"} the result is: zypper -n remove --name ntp.
  std::vector<std::string> out = {"zypper", "-n"};
  out.insert(out.end(), args.begin(), args.end());
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

std::vector<std::string> configList(const config::Config& cfg, std::string_view key) {
  return cfg.GetStringSlice(key);
}

// A file exists when its status can be read, whatever its kind or size.
bool exists(const std::string& path) {
  // stat follows symbolic links, so a dangling link counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<PlatformProvider> newSusePlatformProvider(const exe::Context& ctx,
                                                          system::Platform platform,
                                                          const HostAccess& host) {
  return std::make_unique<SusePlatformProvider>(ctx, std::move(platform), host);
}

std::vector<std::string> zypperMissingPackages(std::string_view zypperStderr) {
  // Compiled once, on the first call. FindAndConsume moves input past each match, which ends the
  // loop: "Package 'a' not found.\nPackage 'b-1' not found." yields a, then b-1. A name reported
  // twice is returned twice.
  static const RE2 re(R"(Package\s+'(\S+)'\s+not found)");
  std::vector<std::string> out;
  re2::StringPiece input(zypperStderr.data(), zypperStderr.size());
  std::string name;
  while (RE2::FindAndConsume(&input, re, &name)) out.push_back(name);
  return out;
}

// ---- packages ----

Status SusePlatformProvider::installPackage(bool strict, const std::vector<std::string>& packages) {
  if (packages.empty()) return OkStatus();
  std::vector<std::string> install = packages;
  // zypper rejects a whole install over one unknown name, so the dry run finds such names first.
  // For {curl, nosuch, git} with nosuch reported missing, the real call gets curl and git. A dry
  // run that fails without naming a missing package changes nothing: the full list goes on, and
  // the real install reports the error.
  if (!strict) {
    exe::Output dry = ctx().ExecuteWithTimeout(
        exe::Cmd{.Args = zypper({"install", "--name", "--no-recommends", "--dry-run"}, packages)},
        kPackageTimeout);
    if (dry.Err && !dry.Stderr.empty()) {
      const std::vector<std::string> missing = zypperMissingPackages(dry.Stderr);
      if (!missing.empty()) {
        Logger().Warnf("The fallowing packages are missing and will not be installed: %v", missing);
        const std::set<std::string> drop(missing.begin(), missing.end());
        std::erase_if(install, [&](const std::string& p) { return drop.contains(p); });
      }
    }
  }
  // Dropping names can empty the list; that is success, and zypper is not started without names.
  if (install.empty()) return OkStatus();
  Logger().Infof("Installing packages %v", install);
  exe::Output out = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = zypper({"install", "--name", "--no-recommends"}, install),
               .CopyStreams = true},
      kPackageTimeout);
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

Status SusePlatformProvider::removePackage(const std::vector<std::string>& names) {
  if (names.empty()) return OkStatus();
  Logger().Infof("Removing packages: %v", names);
  exe::Output out = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = zypper({"remove", "--name"}, names), .CopyStreams = true}, kPackageTimeout);
  // Not the test installPackage uses: a zypper that finished with a failing status is accepted
  // here, so names that are not installed do no harm.
  if (ranToEnd(out)) return OkStatus();
  return std::unexpected(*out.Err);
}

Status SusePlatformProvider::InstallPackages(bool strict) {
  const config::Config& c = cfg();
  // The exclusions apply to both package lists below. Removal comes before installation, so a name
  // configured for both ends up requested again, and its failure does not stop the setup.
  const std::vector<std::string> excludes = configList(c, "nuvra^setup^packages^exclude_regexp");
  (void)removePackage(configList(c, "nuvra^setup^packages^remove"));
  // The base set goes to zypper in one call, and strict matters only here: it skips the dry run
  // and makes a failure final.
  if (auto s = installPackage(
          strict, augmentPackages({"bridge-utils", "ca-certificates", "e2fsprogs", "ebtables",
                                   "ethtool", "iptables", "ipset", "kmod", "curl", "socat",
                                   "util-linux", "nvme-cli", "gawk"},
                                  excludes, configList(c, "nuvra^setup^packages^install")));
      !s) {
    if (strict) return s;
    Logger().Warnf("Error while installing packages: %v", s.error());
  }
  // One call for each name, so an unavailable package costs only itself. Passing true skips the
  // dry run; the failure is logged as a warning and does not reach the caller, even under strict.
  for (const std::string& p :
       augmentPackages({"openssh", "lsscsi", "glusterfs-client", "nfs-common", "open-iscsi",
                        "ceph-common", "cifs-utils", "git", "strongswan"},
                       excludes, {})) {
    if (auto s = installPackage(true, {p}); !s) {
      Logger().Warnf("Error while installing package %s: %v\nContinuing...", p, s.error());
    }
  }
  return OkStatus();
}

Status SusePlatformProvider::UpdatePackages() {
  exe::Output out = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = zypper({"refresh"}), .CopyStreams = true}, kPackageTimeout);
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

Status SusePlatformProvider::UpgradePackages() {
  exe::Output out = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = zypper({"update"}), .CopyStreams = true}, kPackageTimeout);
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

void SusePlatformProvider::UninstallPackages() { (void)removePackage({"docker"}); }

// ---- runtimes ----

Status SusePlatformProvider::installOSRuntime(bool docker) {
  // Both runtimes start from the same cleared state: docker, docker-engine and runc are removed
  // even when containerd is wanted. Installing before this step would let the removal undo it.
  cleanupNuvraDockerServiceConfiguration();
  (void)removePackage({"docker", "docker-engine", "runc"});
  const config::Config& c = cfg();
  // Serves as both the package name and the configuration key segment: with docker false, the
  // additions come from nuvra^setup^containerd^os^install.
  const char* kind = docker ? "docker" : "containerd";
  if (auto s = installPackage(
          false, augmentPackages({kind},
                                 configList(c, std::string("nuvra^setup^") + kind +
                                                   "^os^exclude_regexp"),
                                 configList(c, std::string("nuvra^setup^") + kind + "^os^install")));
      !s) {
    return s;
  }
  return docker ? setupNuvraDockerServiceConfiguration()
                : setupNuvraContainerdServiceConfiguration();
}

Status SusePlatformProvider::InstallDockerOS() { return installOSRuntime(true); }

Status SusePlatformProvider::InstallContainerdOS() { return installOSRuntime(false); }

// Errorf logs the message and also yields the error to return, so the refusal is reported without
// running a command.
Status SusePlatformProvider::InstallDockerCE() {
  return std::unexpected(
      Logger().Errorf("Docker CE is not supported out of the box yet, use 'custom'"));
}

Status SusePlatformProvider::InstallDockerEE() {
  return std::unexpected(
      Logger().Errorf("Docker EE is not supported out of the box yet, use 'custom'"));
}

Status SusePlatformProvider::InstallContainerdCE() {
  // The containerd of the Docker CE repository, unsupported the same way.
  return std::unexpected(
      Logger().Errorf("Docker CE is not supported out of the box yet, use 'custom'"));
}

Status SusePlatformProvider::InstallNvidia() {
  return std::unexpected(Logger().Errorf("NVIDIA Driver is not supported out of the box yet"));
}

// ---- image preparation, time and network ----

Status SusePlatformProvider::prepareForImage() {
  exe::Output clean = ctx().Execute(exe::Cmd{.Args = zypper({"clean", "-a"})});
  exe::Output cache = ctx().Execute(exe::Bash{
      .Script = "rm -rf " + utils::QuoteArgumentForShell(hostPath("/var/cache/zypp")) + "/* " +
                utils::QuoteArgumentForShell(hostPath("/var/lib/apt/zypper")) + "/* || true"});
  return util::ToStatus(util::AppendErrors(clean.Err, cache.Err));
}

Status SusePlatformProvider::PrepareImage() {
  Status prepared = prepareForImage();
  // Written even when the cleaning failed; both errors are joined afterwards.
  Status iscsi =
      utils::WriteFile(hostPath("/etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n", 0644);
  return util::ToStatus(util::AppendErrors(prepared, iscsi));
}

void SusePlatformProvider::SetupTimeSync(const std::vector<std::string>& ntpServers) {
  const system::Controller& services = systemController();
  // The competing services are stopped and disabled before one is chosen, so that two do not
  // adjust the clock together. Results are discarded because a host need not have all three.
  for (const char* s : {"ntpd", "chronyd", "systemd-timesyncd"}) (void)services.ServiceStop(s);
  for (const char* s : {"ntpd", "chronyd", "systemd-timesyncd"}) (void)services.ServiceDisable(s);

  // The configuration file decides, and chrony wins when both files exist. Each step below only
  // warns on failure, so the service is started even if configuring it failed, and there is no
  // falling back to timesyncd.
  if (exists(host().time.chronyConf)) {
    if (auto s = timeutil::SetupChrony(platform().OsDistro, ntpServers, host().time); !s) {
      Logger().Warnf("Cannot configure chronyd service: %v", s.error());
    }
    if (auto s = services.ServiceEnable("chronyd"); !s) {
      Logger().Warnf("Cannot enable chronyd service: %v", s.error());
    }
    if (auto s = services.ServiceStart("chronyd"); !s) {
      Logger().Warnf("Cannot start chronyd service: %v", s.error());
    }
    return;
  }
  if (exists(host().time.timesyncdConf)) {
    if (auto s = timeutil::SetupTimesyncd(platform().OsDistro, ntpServers, host().time); !s) {
      Logger().Warn("Cannot configure systemd-timesyncd service");
    }
    if (auto s = services.ServiceEnable("systemd-timesyncd"); !s) {
      Logger().Warnf("Cannot enable systemd-timesyncd service: %v", s.error());
    }
    if (auto s = services.ServiceStart("systemd-timesyncd"); !s) {
      Logger().Warnf("Cannot start systemd-timesyncd service: %v", s.error());
    }
    return;
  }
  Logger().Warn(
      "SetupTimeSync failed: neither systemd-timesyncd nor chronyd is presented in the system");
}

// In the script, '"'"' closes the shell quote, adds a literal single quote and reopens it, so sed
// sees CLOUD_NETCONFIG_MANAGE = 'yes' with its quotes and turns it into 'no'. The glob stays
// unquoted to expand, and || true covers hosts without ifcfg-eth files. The edit has to precede
// the restart, whose result is the only one returned.
Status SusePlatformProvider::SetupNetwork() {
  (void)ctx().Execute(exe::Bash{
      .Script =
          R"(sed -i 's/^\s*CLOUD_NETCONFIG_MANAGE\s*=\s*'"'"'yes'"'"'\s*/CLOUD_NETCONFIG_MANAGE='"'"'no'"'"'/' )" +
          utils::QuoteArgumentForShell(hostPath("/etc/sysconfig/network")) +
          "/ifcfg-eth* || true"});
  return systemController().ServiceRestart("network");
}

}  // namespace nuvra::setup
