/*
 * Drives apt-get on Debian and Ubuntu hosts by building argument vectors and running them through
 * the execution context. The runtime installers share one order: clear Docker's service
 * configuration, purge rival packages, add the key and source line where the edition needs them,
 * refresh apt's lists, install, then write the service configuration. Every list refresh goes
 * through updateListOfPackages, which falls back to Ubuntu's end-of-life archive. That state lives
 * in files on the host, not in the object, so it outlasts the agent's run. Files are opened
 * through hostPath, while text that apt reads names plain paths.
 */
#include "agent/pkg/dist/setup/debian.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/options.h"
#include "agent/pkg/timeutil/timeutil.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/strings.h"
#include "base/must.h"
#include "base/strings.h"
#include "common/pkg/util/errors.h"
#include "platform/texttemplate/template.h"

namespace nuvra::setup {
namespace {

// Joins distribution and code name, as in "ubuntu" and "wily" to "ubuntu-wily". The result must
// match the spelling in isLegacyRelease and also serves as the suite name in the legacy Docker
// source line.
constexpr const char* kReleaseKeyDelimiter = "-";

// Captures the leading major and minor number: "18.04.5 LTS" gives "18.04". A revision without a
// dot does not match, and the caller then keeps its default.
const RE2& ubuntuRevisionRegexp() {
  static const RE2 re(R"(^(\d+\.\d+)([^0-9]|$))");
  return re;
}

// The NVIDIA container toolkit's three repositories for one distribution
// release; "$(ARCH)" is apt's own.
const texttemplate::Template& nvidiaDockerListTemplate() {
  // Built and parsed once, on the first call; RepoDir is the one value that changes between
  // executions.
  static const texttemplate::Template tmpl = [] {
    texttemplate::Template t("nvidiaDockerList");
    std::string text;
    for (const char* component :
         {"libnvidia-container", "nvidia-container-runtime", "nvidia-docker"}) {
      // The newline goes before each entry but the first, so the finished list has three lines and
      // no trailing newline.
      if (!text.empty()) text += "\n";
      // The lone "/" at the end marks a flat repository: apt takes it as an exact path and expects
      // no components after it.
      text += std::string("deb [signed-by=") + kNvidiaContainerToolkitKeyring + "] " +
              kNvidiaContainerToolkitRepository + "/" + component + "/{{html .RepoDir}}/$(ARCH) /";
    }
    // The text is made of constants alone, so a parse error can come from an edit of this function
    // but not from host data.
    Must(t.Parse(text));
    return t;
  }();
  return tmpl;
}

// apt-get with the given arguments, never asking questions. Names and
// patterns stay single arguments: nothing of them reaches a shell.
std::vector<std::string> aptGet(std::initializer_list<std::string_view> args) {
  // Without a shell there is no VAR=value prefix, so env sets the variable. Debconf would
  // otherwise prompt and hold up an unattended run until the timeout.
  std::vector<std::string> out = {"env", "DEBIAN_FRONTEND=noninteractive", "apt-get"};
  // Copies the views into owned strings. A caller may therefore pass a temporary, such as the
  // Dir::Etc::SourceList argument, which dies at the end of its expression.
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The dry run and the real install share this builder and differ by "-s" alone, so what the dry
// run reports holds for the same request. The dpkg option lets a package overwrite files that
// belong to another one.
std::vector<std::string> aptInstall(bool simulate, const std::vector<std::string>& packages) {
  std::vector<std::string> args = aptGet(
      {"install", "-o", "Dpkg::Options::=--force-overwrite", "-y", "--no-install-recommends"});
  if (simulate) args.push_back("-s");
  args.insert(args.end(), packages.begin(), packages.end());
  return args;
}

std::vector<std::string> configList(const config::Config& cfg, std::string_view key) {
  return cfg.GetStringSlice(key);
}

}  // namespace

std::unique_ptr<PlatformProvider> newDebianPlatformProvider(const exe::Context& ctx,
                                                            system::Platform platform,
                                                            const HostAccess& host) {
  return std::make_unique<DebianPlatformProvider>(ctx, std::move(platform), host);
}

// The comparison is exact and case-sensitive: "Ubuntu-wily" is not found, so callers lower-case
// both parts first. A match selects the old repository in InstallDockerCE and a refusal in
// InstallContainerdCE.
bool isLegacyRelease(std::string_view releaseKey) {
  for (std::string_view legacy :
       {"ubuntu-precise", "ubuntu-utopic", "ubuntu-vivid", "ubuntu-wily"}) {
    if (releaseKey == legacy) return true;
  }
  return false;
}

// Reads names out of lines like "E: Unable to locate package nosuch". A name reported twice is
// returned twice; other apt errors yield an empty result.
std::vector<std::string> missingPackages(std::string_view aptStderr) {
  static const RE2 re(R"(Unable to locate package\s+(\S+)(\s|$))");
  std::vector<std::string> out;
  // A view that FindAndConsume moves past each match, which is what ends the loop. RE2 accepts
  // fewer outputs than groups, so name receives the first group and the second is not stored.
  re2::StringPiece input(aptStderr.data(), aptStderr.size());
  std::string name;
  while (RE2::FindAndConsume(&input, re, &name)) out.push_back(name);
  return out;
}

std::string eolSourceList(std::string_view sourceList) {
  static const RE2 mirror(R"(://[a-zA-Z0-9.\-]*(archive|security)\.ubuntu\.com)");
  std::string out(sourceList);
  RE2::GlobalReplace(&out, mirror, std::string("://") + kUbuntuEOLArchiveHost);
  return out;
}

// ---- packages ----

Status DebianPlatformProvider::installPackage(bool strict,
                                              const std::vector<std::string>& packages) {
  // An exclude pattern may have emptied the list; that counts as success and starts no process.
  if (packages.empty()) return OkStatus();
  std::vector<std::string> install = packages;
  // One unknown name makes apt refuse the whole request, so the lenient mode asks first and leaves
  // those names out. Strict mode skips this and lets the real install fail.
  if (!strict) {
    exe::Output dry =
        ctx().ExecuteWithTimeout(exe::Cmd{.Args = aptInstall(true, packages)}, kPackageTimeout);
    // A dry run that fails for another reason names no packages. The full list then goes to the
    // real install, whose error is the one returned.
    if (dry.Err && !dry.Stderr.empty()) {
      const std::vector<std::string> missing = missingPackages(dry.Stderr);
      if (!missing.empty()) {
        Logger().Warnf("The fallowing packages are missing and will not be installed: %v", missing);
        // The set folds duplicates and erase_if removes every occurrence: {curl, nosuch, git,
        // nosuch} leaves {curl, git}, while the warning may show nosuch twice.
        const std::set<std::string> drop(missing.begin(), missing.end());
        std::erase_if(install, [&](const std::string& p) { return drop.contains(p); });
      }
    }
  }
  // Checked again because the dry run may have dropped everything; apt is then not started a
  // second time.
  if (install.empty()) return OkStatus();
  Logger().Debugf("Installing packages %v", install);
  exe::Output out = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = aptInstall(false, install), .CopyStreams = true}, kPackageTimeout);
  if (out.Err) return std::unexpected(*out.Err);
  return OkStatus();
}

// Patterns such as "^docker-ce.*" are regular expressions that apt itself matches against package
// names.
exe::Output DebianPlatformProvider::removePackage(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return {};
  std::vector<std::string> args = aptGet({"-y", "purge"});
  args.insert(args.end(), patterns.begin(), patterns.end());
  exe::Output out =
      ctx().ExecuteWithTimeout(exe::Cmd{.Args = args, .CopyStreams = true}, kPackageTimeout);
  // apt-get also exits with an error when a name is unknown, which is normal on a fresh host.
  // Clearing Err leaves it set just for a purge that did not run to its end.
  if (ranToEnd(out)) out.Err.reset();
  return out;
}

// Strict governs the two required groups. The configured purge, the list refresh and the optional
// packages cannot fail the call in either mode.
Status DebianPlatformProvider::InstallPackages(bool strict) {
  const config::Config& c = cfg();
  const std::vector<std::string> excludes = configList(c, "nuvra^setup^packages^exclude_regexp");
  (void)removePackage(configList(c, "nuvra^setup^packages^remove"));

  // Passes strict on to installPackage as well, so the lenient mode both drops unknown names and
  // turns a remaining error into a warning.
  auto required = [&](const std::vector<std::string>& packages) -> Status {
    Status s = installPackage(strict, packages);
    if (s) return s;
    if (strict) return s;
    Logger().Warnf("Error while installing packages: %v", s.error());
    return OkStatus();
  };
  // Comes before the refresh because apt may need certificates and the https transport to read its
  // sources at all.
  if (auto s = required(augmentPackages({"apt-transport-https", "ca-certificates"}, excludes, {}));
      !s) {
    return s;
  }
  // Lists left from an earlier refresh may still be good enough, so a failure is logged, even in
  // strict mode.
  if (auto s = updateListOfPackages(); !s) {
    Logger().Warnf("Error while updating apt caches: %v", s.error());
  }
  // ca-certificates is asked for again: with the lists now refreshed, apt can bring in a newer
  // version than the first group found.
  if (auto s = required(augmentPackages(
          {"ca-certificates", "conntrack", "e2fsprogs", "ebtables", "ethtool", "iptables", "ipset",
           "kmod", "nvme-cli", "curl", "socat", "util-linux", "gawk"},
          excludes, configList(c, "nuvra^setup^packages^install")));
      !s) {
    return s;
  }
  // One apt run for each package, so that one failure does not take the others with it.
  for (const std::string& p :
       augmentPackages({"openssh-client", "lsscsi", "glusterfs-client", "nfs-common", "open-iscsi",
                        "ceph-common", "cifs-utils", "git", "strongswan"},
                       excludes, {})) {
    // Strict here saves the dry run: with a single name, a missing package and a failed install
    // end in the same warning.
    if (auto s = installPackage(true, {p}); !s) {
      Logger().Warnf("Error while installing package %s: %v\nContinuing...", p, s.error());
    }
  }
  return OkStatus();
}

// The second command runs even if the first fails, and both errors are joined. Plain upgrade does
// not remove packages; dist-upgrade may, to settle changed dependencies.
Status DebianPlatformProvider::UpgradePackages() {
  exe::Output upgrade = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = aptGet({"-y", "upgrade"}), .CopyStreams = true}, kPackageTimeout);
  exe::Output distUpgrade = ctx().ExecuteWithTimeout(
      exe::Cmd{.Args = aptGet({"-y", "dist-upgrade"}), .CopyStreams = true}, kPackageTimeout);
  return util::ToStatus(util::AppendErrors(upgrade.Err, distUpgrade.Err));
}

void DebianPlatformProvider::UninstallPackages() {
  exe::Output purge = removePackage({"lxc-docker", "docker.io", "docker-ce", "docker-engine"});
  // Err is set here when the purge could not start or timed out. Docker may then still be
  // installed, so its defaults and source list are kept.
  if (purge.Err) {
    Logger().LogErrorf("Error while purging the docker packages: %v", *purge.Err);
    return;
  }
  (void)osa().OSRemove(hostPath("/etc/default/docker"));
  (void)osa().OSRemove(hostPath(kDockerSourceList));
}

// ---- package lists and the end-of-life archive ----

Status DebianPlatformProvider::UpdatePackages() { return updateListOfPackages(); }

// Works from two facts on disk: whether the original source list exists and whether the switch
// file does. An unswitched host tries its mirrors, then the archive; a switched one tries the
// archive, then the mirrors. The files change sides after a retry has succeeded, so a network
// outage alone does not flip them.
Status DebianPlatformProvider::updateListOfPackages() {
  Logger().Debug("Updating package list");
  const bool hasList = utils::FileExistsAndNotEmpty(&osa(), hostPath(kAptSourceList));
  if (!hasList) {
    // Without an original there is nothing to build the copy from or to return to, so leftovers of
    // an earlier switch go first and apt runs on its remaining sources.
    if (auto s = removeUbuntuEOLSourcesSwitchFiles(); !s) return s;
  }
  const bool switched = utils::FileExistsAndNotEmpty(&osa(), hostPath(kAptEOLSwitch));
  if (hasList && switched) {
    // Rebuilds the copy on every refresh, so edits to the original list reach apt while the switch
    // is in force.
    if (auto s = generateUbuntuEOLSourcesSwitchFiles(true, true); !s) return s;
  }
  // With nullptr apt follows its own configuration, the switch file included. A path is passed
  // with "-o", which outranks configuration files, so the retry can test one list without changing
  // the host's state.
  auto update = [&](const char* sourceList) {
    std::vector<std::string> args =
        sourceList == nullptr
            ? aptGet({"-y", "update"})
            : aptGet({"-o", "Dir::Etc::SourceList=" + hostPath(sourceList), "-y", "update"});
    return ctx().ExecuteWithTimeout(exe::Cmd{.Args = args, .CopyStreams = true}, kPackageTimeout);
  };
  exe::Output first = update(nullptr);
  // On a switched host this means the archive answered; the mirrors are not probed and the switch
  // stays.
  if (!first.Err) return OkStatus();
  if (!hasList) {
    return std::unexpected(Error::Wrap(
        *first.Err, Sprintf("Error updating packages (will not re-try with old-releases "
                            "repositories because there is no original source list file %q)",
                            kAptSourceList)));
  }
  // A warning and no exit: a Debian list holds no Ubuntu mirror, so its copy equals the original
  // and the retry repeats the same sources.
  if (!platform().OsDistro.starts_with("Ubuntu")) {
    Logger().Warnf("Will try EOL package repos even though the distribution is not Ubuntu (%q)",
                   platform().OsDistro);
  }
  // The first try read the archive, so the original list is tried by name. If that works, the
  // switch is undone; if not, both errors are returned and the switch stays.
  if (switched) {
    exe::Output retry = update(kAptSourceList);
    if (retry.Err) return util::ToStatus(util::AppendErrors(first.Err, retry.Err));
    return removeUbuntuEOLSourcesSwitchFiles();
  }
  // Writes the copy but not yet the switch. Should the retry fail, the copy remains without effect
  // and apt keeps reading the original list.
  if (auto s = generateUbuntuEOLSourcesSwitchFiles(true, false); !s) return s;
  exe::Output retry = update(kAptSourceListEOL);
  if (retry.Err) return util::ToStatus(util::AppendErrors(first.Err, retry.Err));
  return generateUbuntuEOLSourcesSwitchFiles(false, true);
}

// The two files can be written separately because the caller tests the copy before committing to
// it. When both are asked for, the copy comes first, so the switch does not name a list that could
// not be written.
Status DebianPlatformProvider::generateUbuntuEOLSourcesSwitchFiles(bool writeList,
                                                                   bool writeSwitch) {
  if (writeList) {
    Logger().Debugf("Generating %q from %q", kAptSourceListEOL, kAptSourceList);
    auto list = osa().IoutilReadFile(hostPath(kAptSourceList));
    if (!list) {
      return std::unexpected(
          Error::Wrap(list.error(), Sprintf("Failed to read %q", kAptSourceList)));
    }
    if (auto s = utils::MkdirAllWriteFile(&osa(), hostPath(kAptSourceListEOL), eolSourceList(*list),
                                          0644);
        !s) {
      return std::unexpected(
          Error::Wrap(s.error(), Sprintf("Failed to write %q", kAptSourceListEOL)));
    }
  }
  if (writeSwitch) {
    // The content names the plain path, not the hostPath one, because apt on the host reads it.
    if (auto s = utils::MkdirAllWriteFile(
            &osa(), hostPath(kAptEOLSwitch),
            Sprintf("Dir::Etc { SourceList \"%s\";};", kAptSourceListEOL), 0644);
        !s) {
      return std::unexpected(Error::Wrap(s.error(), Sprintf("Failed to write %q", kAptEOLSwitch)));
    }
  }
  return OkStatus();
}

Status DebianPlatformProvider::removeUbuntuEOLSourcesSwitchFiles() {
  // The switch goes before the copy: if it cannot be removed, the list it points to is still
  // there. A switch that does not exist counts as removed, so repeated calls succeed.
  if (auto s = osa().OSRemove(hostPath(kAptEOLSwitch)); !s && !s.error().Is(ErrorKind::kNotExist)) {
    return std::unexpected(Error::Wrap(s.error(), "Error while updating packages"));
  }
  (void)osa().OSRemove(hostPath(kAptSourceListEOL));
  return OkStatus();
}

// ---- repositories ----

Status DebianPlatformProvider::writeAptSource(const char* path, const std::string& content) {
  // hostPath is applied here, so callers pass the plain /etc/apt path.
  return utils::WriteFile(hostPath(path), content, 0644);
}

// The key comes before the source line: if the import fails, no source naming an absent keyring is
// left behind. Both arguments must be lower case, since they become parts of the address and the
// suite, as in "linux/debian bookworm stable".
Status DebianPlatformProvider::enableCERepository(const std::string& distribution,
                                                  const std::string& codeName) {
  // Skipping counts as success; the caller then installs from whatever sources the host already
  // has.
  if (SetupOptions().SkipNonStandardPackageRepositories) return OkStatus();
  if (auto s =
          addGpgKeyFromURL(std::string(kDockerCERepository) + "/linux/" + distribution + "/gpg",
                           kDockerCEKeyFingerprint, kDockerCEKeyring);
      !s) {
    return s;
  }
  return writeAptSource(kDockerSourceList, std::string("deb [arch=amd64 signed-by=") +
                                               kDockerCEKeyring + "] " + kDockerCERepository +
                                               "/linux/" + distribution + " " + codeName +
                                               " stable");
}

// ---- runtimes ----

Status DebianPlatformProvider::InstallDockerOS() {
  cleanupNuvraDockerServiceConfiguration();
  (void)removePackage({"^docker-engine.*", "^docker-ce.*", "^lxc-docker.*"});
  const config::Config& c = cfg();
  // Lenient, so a configured extra package that apt does not know is dropped with a warning.
  if (auto s = installPackage(
          false,
          augmentPackages({"docker.io"}, configList(c, "nuvra^setup^docker^os^exclude_regexp"),
                          configList(c, "nuvra^setup^docker^os^install")));
      !s) {
    return s;
  }
  return setupNuvraDockerServiceConfiguration();
}

// Chooses between two generations of Docker packages by release key. The purge in each branch
// spares the package that branch installs, and the distribution's docker.io goes in both.
Status DebianPlatformProvider::InstallDockerCE() {
  cleanupNuvraDockerServiceConfiguration();
  const std::string distribution = AsciiLower(platform().OsDistro);
  const std::string codeName = AsciiLower(platform().OsPseudoname);
  const std::string releaseKey = distribution + kReleaseKeyDelimiter + codeName;
  const bool skipRepositories = SetupOptions().SkipNonStandardPackageRepositories;

  std::vector<std::string> packages;
  if (isLegacyRelease(releaseKey)) {
    (void)removePackage({"^docker-ce.*", "^docker\\.io.*", "^lxc-docker.*"});
    if (!skipRepositories) {
      if (auto s =
              addGpgKeyFromKeyServer(kKeyServer, kLegacyDockerKeyFingerprint, kLegacyDockerKeyring);
          !s) {
        return s;
      }
      // releaseKey is the suite here, giving "repo ubuntu-wily main", whereas the CE repository
      // uses the bare code name.
      if (auto s = writeAptSource(kDockerSourceList,
                                  std::string("deb [signed-by=") + kLegacyDockerKeyring + "] " +
                                      kLegacyDockerRepository + "/repo " + releaseKey + " main");
          !s) {
        return s;
      }
    }
    packages = {"bridge-utils", "docker-engine"};
  } else {
    (void)removePackage({"^docker-engine.*", "^docker\\.io.*", "^lxc-docker.*"});
    // Needs no check of skipRepositories, because enableCERepository makes it itself.
    if (auto s = enableCERepository(distribution, codeName); !s) return s;
    packages = {"docker-ce"};
  }
  // apt does not see the packages of a new source until its lists are refreshed. With repositories
  // skipped no source was added, so the refresh is left out too.
  if (!skipRepositories) {
    if (auto s = updateListOfPackages(); !s) {
      Logger().Warnf("Error while updating apt caches: %v", s.error());
    }
  }
  const config::Config& c = cfg();
  if (auto s = installPackage(
          false, augmentPackages(packages, configList(c, "nuvra^setup^docker^ce^exclude_regexp"),
                                 configList(c, "nuvra^setup^docker^ce^install")));
      !s) {
    return s;
  }
  return setupNuvraDockerServiceConfiguration();
}

// Logs and returns the same error, and leaves the host untouched.
Status DebianPlatformProvider::InstallDockerEE() {
  return std::unexpected(
      Logger().Errorf("Docker EE is not supported out of the box yet, use 'custom'"));
}

Status DebianPlatformProvider::InstallContainerdOS() {
  // Docker's service configuration is cleared although containerd follows, because the host may
  // have run Docker before.
  cleanupNuvraDockerServiceConfiguration();
  (void)removePackage({"^docker-engine.*", "^docker-ce.*", "^lxc-docker.*"});
  const config::Config& c = cfg();
  if (auto s = installPackage(
          false,
          augmentPackages({"containerd"}, configList(c, "nuvra^setup^containerd^os^exclude_regexp"),
                          configList(c, "nuvra^setup^containerd^os^install")));
      !s) {
    return s;
  }
  return setupNuvraContainerdServiceConfiguration();
}

// containerd.io comes from the Docker CE repository, hence the shared key and source line. The
// purge pattern "^containerd.*" also matches containerd.io, so an installed copy is removed and
// installed afresh.
Status DebianPlatformProvider::InstallContainerdCE() {
  cleanupNuvraDockerServiceConfiguration();
  const std::string distribution = AsciiLower(platform().OsDistro);
  const std::string codeName = AsciiLower(platform().OsPseudoname);
  const std::string releaseKey = distribution + kReleaseKeyDelimiter + codeName;
  // Tested before the purge, so a refused release keeps its packages; Docker's service
  // configuration has already been cleared by then.
  if (isLegacyRelease(releaseKey)) {
    return std::unexpected(Error("No containerd support in " + releaseKey));
  }
  (void)removePackage({"^docker-engine.*", "^docker\\.io.*", "^lxc-docker.*", "^containerd.*"});
  if (auto s = enableCERepository(distribution, codeName); !s) return s;
  if (!SetupOptions().SkipNonStandardPackageRepositories) {
    if (auto s = updateListOfPackages(); !s) {
      Logger().Warnf("Error while updating apt caches: %v", s.error());
    }
  }
  const config::Config& c = cfg();
  if (auto s = installPackage(
          false, augmentPackages({"containerd.io"},
                                 configList(c, "nuvra^setup^containerd^ce^exclude_regexp"),
                                 configList(c, "nuvra^setup^containerd^ce^install")));
      !s) {
    return s;
  }
  return setupNuvraContainerdServiceConfiguration();
}

// ---- NVIDIA ----

Status DebianPlatformProvider::InstallNvidia() {
  const std::string distro = AsciiLower(platform().OsDistro);
  if (!SetupOptions().SkipNonStandardPackageRepositories) {
    // Stands for other distributions and for an Ubuntu revision that does not parse.
    std::string cudaName = "ubuntu1804";
    std::string revision;
    if (distro == "ubuntu" &&
        RE2::PartialMatch(platform().OsRevision, ubuntuRevisionRegexp(), &revision) &&
        !revision.empty()) {
      // "18.04.5 LTS" was captured as "18.04" and becomes "1804", giving "ubuntu1804".
      std::erase(revision, '.');
      Logger().Debugf("Ubuntu revision string: %v", revision);
      cudaName = "ubuntu" + revision;
    }
    const std::string cudaBase =
        std::string(kCudaRepository) + "/compute/cuda/repos/" + cudaName + "/x86_64";
    (void)addGpgKeyFromURL(cudaBase + "/7fa2af80.pub", kCudaKeyFingerprint, kCudaKeyring);
    // Reached whether or not the key import above succeeded; failing to write the source list does
    // end the call.
    if (auto s = writeAptSource(kCudaSourceList, std::string("deb [signed-by=") + kCudaKeyring +
                                                     "] " + cudaBase + " /");
        !s) {
      return s;
    }
    (void)addGpgKeyFromURL(std::string(kNvidiaContainerToolkitRepository) + "/nvidia-docker/gpgkey",
                           kNvidiaContainerToolkitKeyFingerprint, kNvidiaContainerToolkitKeyring);
    // Debian's repositories are named by the major release alone.
    const std::string& release = platform().OsRevision;
    const std::string repoDir =
        distro == "debian" ? distro + release.substr(0, 1) : distro + release;
    auto list = nvidiaDockerListTemplate().Execute(Value(Value::Map{{"RepoDir", Value(repoDir)}}));
    if (!list) return std::unexpected(list.error());
    if (auto s = writeAptSource(kNvidiaDockerSourceList, *list); !s) return s;
    // One refresh covers both new lists, so it has to follow the second write.
    if (auto s = updateListOfPackages(); !s) {
      Logger().Warnf("Error while updating apt caches: %v", s.error());
    }
  }
  // Runs after the refresh because nvidiaContainerRuntime asks apt-cache, which reads the lists
  // just fetched.
  return installPackage(false, nvidiaPackages(nvidiaContainerRuntime()));
}

// Field 3 of a madison row is the version. The rows are sorted newest first and grep takes the
// first one containing "$1" as fixed text, so dots are literal: for Docker 19.03.12 that is
// 2.0.0+docker19.03.12-1, even if 3.1.4-1 is on offer.
std::string DebianPlatformProvider::nvidiaContainerRuntime() {
  std::optional<std::string> version = nvidiaRuntimeForDocker(
      "apt-cache madison nvidia-container-runtime | awk '{print $3}' |sort -Vr| grep -m1 -F -e "
      "\"$1\"");
  return version ? "nvidia-container-runtime=" + *version : "nvidia-container-runtime";
}

// ---- image preparation, time and network ----

Status DebianPlatformProvider::prepareForImage() {
  exe::Output clean = ctx().Execute(exe::Cmd{.Args = {"apt-get", "clean", "-y"}});
  exe::Output remove = ctx().Execute(exe::Bash{
      .Script = "rm -rf " + utils::QuoteArgumentForShell(hostPath("/var/cache/debconf")) + "/* " +
                utils::QuoteArgumentForShell(hostPath("/var/lib/apt/lists")) + "/* || true"});
  return util::ToStatus(util::AppendErrors(clean.Err, remove.Err));
}

// The initiator file is written even if the cleanup failed, and both errors are joined.
Status DebianPlatformProvider::PrepareImage() {
  Status prepared = prepareForImage();
  // Each copy of the image makes an initiator name of its own on its first
  // start (the iscsid drop-in).
  Status iscsi =
      utils::WriteFile(hostPath("/etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n", 0644);
  return util::ToStatus(util::AppendErrors(prepared, iscsi));
}

// Each step runs whatever became of the one before, and failures are only logged. The
// configuration precedes the restart so that the service loads it; enabling covers later boots.
void DebianPlatformProvider::SetupTimeSync(const std::vector<std::string>& ntpServers) {
  if (auto s = timeutil::SetupTimesyncd(platform().OsDistro, ntpServers, host().time); !s) {
    Logger().Infof("Failed to configure systemd-timesyncd service: %v", s.error());
  }
  if (auto s = systemController().ServiceForceRestart("systemd-timesyncd"); !s) {
    Logger().Infof("Failed to restart systemd-timesyncd: %v", s.error());
  }
  if (auto s = systemController().ServiceEnable("systemd-timesyncd"); !s) {
    Logger().Infof("Failed to enable systemd-timesyncd: %v", s.error());
  }
}

// Reports success without touching the host.
Status DebianPlatformProvider::SetupNetwork() { return OkStatus(); }

}  // namespace nuvra::setup
