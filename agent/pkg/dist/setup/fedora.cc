/*
 * Sets up Red Hat-family machines by building yum, dnf and shell commands and running them through
 * the execution context. Package installs mostly pass through installPackage and yumInstall,
 * removals through removePackage. The runtime installs clear old service configuration and
 * packages first, prepare repositories, install, and write the service configuration last.
 * InstallPackages brings in yum-utils and chrony, which supply the yum-config-manager command and
 * chronyd service used by later steps, so it belongs before them. Steps whose result is cast to
 * void are best effort, while the others return their error as a Status.
 */
#include "agent/pkg/dist/setup/fedora.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/debian.h"
#include "agent/pkg/dist/setup/options.h"
#include "agent/pkg/timeutil/timeutil.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/strings.h"
#include "common/pkg/util/errors.h"

namespace nuvra::setup {
namespace {

// yum with the names as arguments of their own: nothing of them reaches a
// shell.
std::vector<std::string> yumInstall(bool strict, const std::vector<std::string>& packages) {
  // The asterisks reach yum literally and yum expands them itself: all configured repositories are
  // enabled for this one command, disabled ones included. With skip_if_unavailable a repository
  // that cannot be reached is passed over instead of failing the install. With obsoletes=0 yum
  // does not swap a requested package for another that declares it obsolete.
  std::vector<std::string> args = {"yum",
                                   "install",
                                   "-y",
                                   "--setopt=obsoletes=0",
                                   "--enablerepo=*",
                                   "--setopt=*.skip_if_unavailable=true"};
  // Options have to be in place before the names are appended. This one lets yum leave out
  // packages with dependency problems and go on with the rest.
  if (strict) args.push_back("--skip-broken");
  args.insert(args.end(), packages.begin(), packages.end());
  return args;
}

std::vector<std::string> configList(const config::Config& cfg, std::string_view key) {
  return cfg.GetStringSlice(key);
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    // The separator goes in front of every name but the first, so {"a", "b"} gives "a b" and an
    // empty list gives an empty string.
    if (!out.empty()) out += " ";
    out += n;
  }
  return out;
}

}  // namespace

std::unique_ptr<PlatformProvider> newFedoraPlatformProvider(const exe::Context& ctx,
                                                            system::Platform platform,
                                                            const HostAccess& host) {
  return std::make_unique<FedoraPlatformProvider>(ctx, std::move(platform), host);
}

std::string cudaYumRepo() {
  // One base serves both the package URL and the key URL, so the two cannot drift apart. The path
  // is the rhel7 one whatever the platform.
  const std::string base = std::string(kCudaRepository) + "/compute/cuda/repos/rhel7/x86_64";
  return "[cuda]\nname=cuda\nbaseurl=" + base + "\nenabled=1\ngpgcheck=1\ngpgkey=" + base +
         "/7fa2af80.pub";
}

// Builds one yum section per component, separated by a blank line. For nvidia-docker the base is
// the repository root plus /nvidia-docker; packages are then read from base/centos7/x86_64 and the
// key from base/gpgkey.
std::string nvidiaDockerYumRepo() {
  std::string out;
  for (const char* component :
       {"libnvidia-container", "nvidia-container-runtime", "nvidia-docker"}) {
    if (!out.empty()) out += "\n\n";
    const std::string base = std::string(kNvidiaContainerToolkitRepository) + "/" + component;
    out += std::string("[") + component + "]\nname=" + component + "\nbaseurl=" + base +
           "/centos7/x86_64\nrepo_gpgcheck=1\ngpgcheck=0\nenabled=1\ngpgkey=" + base +
           "/gpgkey\nsslverify=1\nsslcacert=/etc/pki/tls/certs/ca-bundle.crt";
  }
  return out;
}

// ---- packages ----

Status FedoraPlatformProvider::installPackage(bool strict,
                                              const std::vector<std::string>& packages) {
  // Yum rejects an install without names, so an empty list counts as success and no process is
  // started.
  if (packages.empty()) return OkStatus();
  Logger().Infof("Installing packages: %s", join(packages));
  exe::Output out = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = yumInstall(strict, packages), .CopyStreams = true}, kPackageTimeout);
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

// Removes the named packages in a single yum call. Names may be yum globs such as docker-ce*,
// which arrive unexpanded because no shell is involved. An empty list returns a default Output
// without running yum.
exe::Output FedoraPlatformProvider::removePackage(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::vector<std::string> args = {"yum", "remove", "-y"};
  args.insert(args.end(), names.begin(), names.end());
  exe::Output out =
      ctx().ExecuteWithTimeout(exe::Cmd{.Args = args, .CopyStreams = true}, kPackageTimeout);
  // Once ranToEnd accepts the output its error is dropped, so callers see Err only for the runs it
  // does not accept. The captured output is still returned.
  if (ranToEnd(out)) out.Err.reset();
  return out;
}

// Removes the configured packages, installs the base set in one yum call, then tries the optional
// ones one by one. Strict affects only the base set: its failure is returned when strict and
// logged otherwise. Removal and optional packages never change the result.
Status FedoraPlatformProvider::InstallPackages(bool strict) {
  const config::Config& c = cfg();
  const std::vector<std::string> excludes = configList(c, "nuvra^setup^packages^exclude_regexp");
  (void)removePackage(configList(c, "nuvra^setup^packages^remove"));

  std::vector<std::string> base = {"yum-utils",
                                   "ca-certificates",
                                   "conntrack-tools",
                                   "e2fsprogs",
                                   "ebtables",
                                   "ethtool",
                                   "iptables",
                                   "ipset",
                                   "kmod",
                                   "curl",
                                   "socat",
                                   "util-linux",
                                   "iptables-services",
                                   "device-mapper-persistent-data",
                                   "lvm2",
                                   "net-tools",
                                   "nvme-cli",
                                   "chrony",
                                   "gawk",
                                   "libseccomp"};
  // The RHEL 8 family goes without bridge-utils; every other platform gets it added before the
  // exclusions and configured extras are applied.
  if (!platform().OsRHeL8) base.emplace_back("bridge-utils");
  if (auto s = installPackage(
          strict, augmentPackages(base, excludes, configList(c, "nuvra^setup^packages^install")));
      !s) {
    if (strict) return s;
    Logger().Warnf("Error while installing packages: %v", s.error());
  }
  // Each optional package gets a yum call of its own, so one that is missing, say glusterfs-fuse,
  // does not hold back the others. The configured exclusions apply here too, but the configured
  // extras were already handed in with the base set.
  for (const std::string& p :
       augmentPackages({"pciutils", "openssh-clients", "lsscsi", "glusterfs-fuse", "nfs-utils",
                        "iscsi-initiator-utils", "ceph-common", "cifs-utils", "git", "strongswan"},
                       excludes, {})) {
    if (auto s = installPackage(true, {p}); !s) {
      Logger().Warnf("Error while installing package %s: %v\nContinuing...", p, s.error());
    }
  }
  return OkStatus();
}

Status FedoraPlatformProvider::UpdatePackages() {
  exe::Output out = updateListOfPackages();
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

// Refreshes the yum metadata. On Azure the rhui-azure packages are updated first, with only the
// Microsoft repositories enabled, because they carry the certificate needed to reach the other
// repositories.
exe::Output FedoraPlatformProvider::updateListOfPackages() {
  if (cfg().GetString("nuvra_cloud_provider^type") == "azure") {
    exe::Output cert = ctx().Execute(exe::Bash{
        .Script =
            R"(yum update -y rhui-azure-\* --disablerepo='*' --enablerepo='*microsoft*' || true)"});
    // The script ends in "|| true", so a failed yum update does not show up here. An error means
    // the shell itself could not be run properly, and then the cache refresh is not attempted.
    if (cert.Err) {
      Logger().LogErrorf("Faild to update yum certificate (package rhui-azure-*): '%v'", *cert.Err);
      return cert;
    }
  }
  // If the fast form fails for whatever reason, the plain makecache runs and its exit status
  // becomes the result.
  return ctx().Execute(exe::Bash{.Script = "yum makecache fast -y || yum makecache -y"});
}

Status FedoraPlatformProvider::UpgradePackages() {
  // Without package names yum upgrades everything installed, under the same time limit as an
  // install.
  exe::Output out = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = {"yum", "upgrade", "-y"}, .CopyStreams = true}, kPackageTimeout);
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

// Both steps are best effort and nothing is reported to the caller. The repository is disabled,
// not deleted.
void FedoraPlatformProvider::UninstallPackages() {
  (void)removePackage({"docker*"});
  (void)ctx().Execute(exe::Cmd{.Args = {"yum-config-manager", "--disable", "docker-ce.repo"}});
}

// ---- runtimes ----

void FedoraPlatformProvider::enableCERepository() {
  // With this option set no repository is enabled or added, so the CE packages must come from
  // repositories the machine already has.
  if (SetupOptions().SkipNonStandardPackageRepositories) return;
  for (const char* repo : {"extras", "*server-extras", "*server-extras-rpms"}) {
    (void)ctx().Execute(exe::Cmd{.Args = {"yum-config-manager", "--enable", repo}});
  }
  (void)ctx().Execute(
      exe::Cmd{.Args = {"yum-config-manager", "--add-repo",
                        std::string(kDockerCERepository) + "/linux/centos/docker-ce.repo"}});
}

// Installs the distribution's own docker package. Old service configuration and the CE packages go
// first, and the new service configuration is written only after an install has succeeded.
Status FedoraPlatformProvider::InstallDockerOS() {
  if (platform().OsRHeL8) {
    Logger().Info("RHeL 8 detected, not installing OS docker");
    return std::unexpected(Error("No OS docker in RHeL 8 based distros"));
  }
  cleanupNuvraDockerServiceConfiguration();
  (void)removePackage({"docker-engine", "docker-ce*"});
  if (!SetupOptions().SkipNonStandardPackageRepositories) {
    for (const char* repo :
         {"extras", "*server-extras", "*server-*-extras*", "*server-extras-rpms"}) {
      (void)ctx().Execute(exe::Cmd{.Args = {"yum-config-manager", "--enable", repo}});
    }
  }
  const config::Config& c = cfg();
  const std::vector<std::string> packages =
      augmentPackages({"docker"}, configList(c, "nuvra^setup^docker^os^exclude_regexp"),
                      configList(c, "nuvra^setup^docker^os^install"));
  (void)ctx().Execute(exe::Cmd{.Args = {"rm", "-rf", hostPath(kDockerDaemonJSONRpmNew)}});
  Status installed = installPackage(false, packages);
  // On Amazon distributions docker may be offered through amazon-linux-extras instead of plain
  // yum. The second attempt replaces the first result entirely, so its success clears the earlier
  // error.
  if (!installed && platform().OsDistro.starts_with("Amazon")) {
    Logger().Debugf("Regular OS-default docker installation did not work: %v", installed.error());
    exe::Output extras = ctx().ExecuteWithTimeout(
        exe::Cmd{.Args = {"amazon-linux-extras", "install", "-y", "docker"}, .CopyStreams = true},
        kPackageTimeout);
    installed = extras.Err ? Status(std::unexpected(*extras.Err)) : OkStatus();
  }
  if (!installed) return installed;
  return setupNuvraDockerServiceConfiguration();
}

// Shared path for docker-ce (docker true) and containerd.io (docker false). The flag selects the
// package, the configuration to clean and set up, the packages to remove and the version locks to
// drop. A failed install returns before any new service configuration is written.
Status FedoraPlatformProvider::installCERuntime(bool docker) {
  const char* package = docker ? "docker-ce" : "containerd.io";
  if (docker) {
    cleanupNuvraDockerServiceConfiguration();
  } else {
    cleanupNuvraContainerdServiceConfiguration();
  }
  std::vector<std::string> remove = {"yum",           "remove",         "-y",           "docker",
                                     "docker-common", "docker-selinux", "docker-engine"};
  // An installed containerd.io is removed only when it is the package being installed; the docker
  // path leaves it in place.
  if (!docker) remove.emplace_back("containerd.io");
  (void)ctx().ExecuteWithTimeout(exe::Cmd{.Args = remove, .CopyStreams = true}, kPackageTimeout);
  // Repositories come before the metadata refresh and the install, which could not find the
  // package otherwise. The version locks are dropped next, since a lock would hold yum to the
  // pinned version.
  enableCERepository();
  (void)ctx().Execute(exe::Bash{.Script = docker ? "yum versionlock delete docker-ce || true"
                                                 : "yum versionlock delete docker-ce containerd.io "
                                                   "|| true"});
  (void)ctx().Execute(exe::Cmd{.Args = {"rm", "-rf", hostPath(kDockerDaemonJSONRpmNew)}});
  // On RHEL 8 dnf is called directly: --nobest accepts an older candidate when the newest cannot
  // be resolved, and --allowerasing lets it remove conflicting packages. Other platforms use the
  // common yum path.
  if (platform().OsRHeL8) {
    (void)updateListOfPackages();
    exe::Output dnf = ctx().Execute(
        exe::Cmd{.Args = {"dnf", "install", package, "--nobest", "-y", "--allowerasing"},
                 .CopyStreams = true});
    if (dnf.Err) {
      return std::unexpected(Logger().Errorf("Error installing docker-ce:\n%s\n", dnf.Stderr));
    }
  } else if (auto s = installPackage(false, {package}); !s) {
    return s;
  }
  // The daemon.json handling below concerns docker alone, so containerd finishes here.
  if (!docker) return setupNuvraContainerdServiceConfiguration();
  // A configuration the package shipped beside an existing daemon.json
  // takes its place.
  const std::string rpmNew = hostPath(kDockerDaemonJSONRpmNew);
  // Any leftover .rpmnew file was deleted before the install, so one found now came from this
  // install. When there is none the test fails and the script exits non-zero, which is normal and
  // the reason its result is ignored. The move precedes the service configuration step.
  const std::string daemonJSON = hostPath("/etc/docker/daemon.json");
  (void)ctx().Execute(exe::Bash{.Script = "[ -f " + utils::QuoteArgumentForShell(rpmNew) +
                                          " ] && mv -f " + utils::QuoteArgumentForShell(rpmNew) +
                                          " " + utils::QuoteArgumentForShell(daemonJSON)});
  return setupNuvraDockerServiceConfiguration();
}

Status FedoraPlatformProvider::InstallDockerCE() { return installCERuntime(true); }

Status FedoraPlatformProvider::InstallContainerdCE() { return installCERuntime(false); }

Status FedoraPlatformProvider::InstallDockerEE() {
  return std::unexpected(
      Logger().Errorf("Docker EE is not supported out of the box yet, use 'custom'"));
}

Status FedoraPlatformProvider::InstallContainerdOS() {
  return std::unexpected(Error("No OS containerd in RHeL 7/8 based distros"));
}

// ---- NVIDIA ----

Status FedoraPlatformProvider::InstallNvidia() {
  // The repository files must be on disk before the final install looks for packages in them, so a
  // failed write ends the method. With the option set, only repositories already configured are
  // used.
  if (!SetupOptions().SkipNonStandardPackageRepositories) {
    if (auto s = utils::WriteFile(hostPath(kCudaYumRepo), cudaYumRepo(), 0644); !s) return s;
    if (auto s = utils::WriteFile(hostPath(kNvidiaDockerYumRepo), nvidiaDockerYumRepo(), 0644);
        !s) {
      return s;
    }
    exe::Output epel = ctx().Execute(exe::Cmd{.Args = {"yum-config-manager", "--enable", "epel"}});
    // The command's output is checked as well as its error, because yum-config-manager can succeed
    // without matching any repository. If epel is not named there, epel-release is installed by
    // name, and failing that from kEpelReleasePackage.
    if (epel.Err || epel.Stdout.find("epel") == std::string::npos) {
      if (auto s = installPackage(false, {"epel-release"}); !s) {
        (void)installPackage(false, {kEpelReleasePackage});
      }
    }
  }
  return installPackage(false, nvidiaPackages(nvidiaContainerRuntime()));
}

std::string FedoraPlatformProvider::nvidiaContainerRuntime() {
  // The $1 in single quotes is awk's first column; the one in double quotes is the shell's own
  // argument, matched as fixed text. Names are sorted highest version first and grep stops at the
  // first hit: if 1.4.0 and 2.0.0 both match, 2.0.0 is taken. With no result the unversioned name
  // is used.
  std::optional<std::string> version = nvidiaRuntimeForDocker(
      "yum search --showduplicates nvidia-container-runtime | awk '{print $1}' | sort -Vr| grep "
      "-m1 -F -e \"$1\"");
  return version ? *version : "nvidia-container-runtime";
}

// ---- image preparation, time and network ----

Status FedoraPlatformProvider::prepareForImage() {
  // All three cleanups run even when an earlier one fails, and their errors are combined at the
  // end. A failed rm is hidden by "|| true", so those two report only trouble running the shell.
  exe::Output clean = ctx().Execute(exe::Bash{.Script = "yum clean all --enablerepo='*'"});
  exe::Output yumCache = ctx().Execute(exe::Bash{
      .Script = "rm -rf " + utils::QuoteArgumentForShell(hostPath("/var/cache/yum")) + " || true"});
  exe::Output dnfCache = ctx().Execute(exe::Bash{
      .Script = "rm -rf " + utils::QuoteArgumentForShell(hostPath("/var/cache/dnf")) + " || true"});
  return util::ToStatus(util::AppendErrors(clean.Err, yumCache.Err, dnfCache.Err));
}

Status FedoraPlatformProvider::PrepareImage() {
  Status prepared = prepareForImage();
  // Overwrites the initiator name so that machines started from the image do not share one:
  // GenerateName=yes asks the iSCSI service to create a name when it starts. The file is written
  // even if the cache cleanup failed.
  Status iscsi =
      utils::WriteFile(hostPath("/etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n", 0644);
  return util::ToStatus(util::AppendErrors(prepared, iscsi));
}

void FedoraPlatformProvider::SetupTimeSync(const std::vector<std::string>& ntpServers) {
  // Configuration comes before the restart so that chronyd starts with the new servers. Each
  // failure is only logged and the next step still runs, so the service is enabled for boot even
  // if the restart failed.
  if (auto s = timeutil::SetupChrony(platform().OsDistro, ntpServers, host().time); !s) {
    Logger().Infof("Failed to configure chrony service: %v", s.error());
  }
  if (auto s = systemController().ServiceForceRestart("chronyd"); !s) {
    Logger().Infof("Failed to restart chrony: %v", s.error());
  }
  if (auto s = systemController().ServiceEnable("chronyd"); !s) {
    Logger().Infof("Failed to enable chrony: %v", s.error());
  }
}

Status FedoraPlatformProvider::SetupNetwork() { return OkStatus(); }

}  // namespace nuvra::setup
