/*
 * Takes nuvra off a host: it stops services and containers, unmounts what lies below the working
 * directories and deletes files, with a shorter run for the seeder. Both MustUninstall methods
 * begin with start(), which settles the platform and asserts the root user before anything is
 * touched. Configured paths come from the current configuration or a built-in fallback, are
 * checked in the form the host knows them, and only then get host_.root put in front. Directory
 * trees are emptied through open descriptors and stay on one mount. After start(), failures are
 * logged or dropped, so one stubborn file or service does not hold up the rest.
 */
#include "agent/pkg/dist/uninstall/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "agent/pkg/config/assets.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/host_tools.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/mount.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/must.h"
#include "platform/fs/path.h"

namespace nuvra::uninstall {
namespace {

// The container removal may take long on a busy node.
constexpr Duration kContainerRemovalTimeout{3600 * Duration::kSecond};

system::Controller services() { return system::NewServiceController(exe::NewContext()); }

// The runtime the node uses: the one selected in this process, else the
// configured one, else docker.
const system::ContainerRuntime& nodeRuntime() {
  if (const system::ContainerRuntime* runtime = system::GetContainerRuntime()) return *runtime;
  if (const std::shared_ptr<config::Config> cfg = config::Current()) {
    if (const auto* runtime = system::LookupContainerRuntime(cfg->ContainerRuntimeName())) {
      return *runtime;
    }
  }
  return system::DockerRuntime();
}

// Directories of the system itself, whatever a configuration says.
bool isSystemDirectory(const std::string& cleaned) {
  // Second-level and deeper directories need naming here one by one, since the rule below covers
  // only the first level.
  static const std::set<std::string> deeper = {"/var/lib",
                                               "/var/log",
                                               "/var/cache",
                                               "/var/run",
                                               "/var/tmp",
                                               "/var/spool",
                                               "/var/mail",
                                               "/var/opt",
                                               "/var/local",
                                               "/usr/bin",
                                               "/usr/sbin",
                                               "/usr/lib",
                                               "/usr/lib64",
                                               "/usr/libexec",
                                               "/usr/local",
                                               "/usr/local/bin",
                                               "/usr/local/sbin",
                                               "/usr/local/lib",
                                               "/usr/share",
                                               "/usr/include",
                                               "/usr/src",
                                               "/etc/systemd",
                                               "/etc/systemd/system",
                                               "/etc/init",
                                               "/etc/default",
                                               "/etc/sysconfig",
                                               "/lib/systemd",
                                               "/usr/lib/systemd",
                                               "/run/systemd",
                                               "/etc/ssl",
                                               "/etc/pki"};
  // Every directory right below the root is the system's.
  if (cleaned.find('/', 1) == std::string::npos) return true;
  // The match is exact, not by prefix: "/var/lib" is refused while "/var/lib/kubelet" passes.
  return deeper.contains(cleaned);
}

// Both arguments must be cleaned. The added slash keeps "/opt/nuvra2" from counting as inside
// "/opt/nuvra"; "/" already ends in one, and "//" would match no cleaned path.
bool within(const std::string& cleaned, const std::string& base) {
  return cleaned == base || cleaned.starts_with(base == "/" ? base : base + "/");
}

// What makes path unsafe to remove, as a noun phrase, or "".
std::string unsafeBecause(const std::string& path) {
  if (path.empty()) return "an empty path";
  if (!path.starts_with("/")) return "the relative path " + path;
  // The tests below compare exact strings, so they need the cleaned form; a trailing slash would
  // otherwise get "/usr/" past them.
  const std::string cleaned = fs::Clean(path);
  // isSystemDirectory would refuse "/" as well; testing it first only gives the plainer phrase.
  if (cleaned == "/") return "/";
  if (isSystemDirectory(cleaned)) return "the system directory " + cleaned;
  return "";
}

Error errnoError(int err, const std::string& op, const std::string& path) {
  return Error::Errno(err, op + " " + path);
}

// flags: AT_SYMLINK_NOFOLLOW for a name, AT_EMPTY_PATH for dirfd itself.
struct statx statAt(int dirfd, const char* name, int flags, int* err) {
  struct statx st {};
  *err = 0;
  // AT_NO_AUTOMOUNT keeps a mere look at a name from mounting something there. A kernel that does
  // not know STATX_MNT_ID leaves its bit out of stx_mask, which sameMount relies on. The result
  // means something only when *err is 0.
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &st) != 0) {
    *err = errno;
  }
  return st;
}

// Whether a and b lie on one mount. Without mount ids (kernels before 5.8)
// the device tells at least another file system apart.
bool sameMount(const struct statx& a, const struct statx& b) {
  // A bind mount of the same file system shares its device numbers but has its own mount id, so
  // ids decide whenever both results carry them.
  if ((a.stx_mask & b.stx_mask & STATX_MNT_ID) != 0) return a.stx_mnt_id == b.stx_mnt_id;
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

// Empties the directory open at dirfd, staying on top's mount. What lies
// on another mount (a mount point, a bind mount) is left with everything
// in it and reported.
void removeContents(int dirfd, const std::string& path, const struct statx& top,
                    std::optional<Error>& firstErr) {
  // Only the first error is kept, and the walk goes on after it, so one entry that cannot be
  // removed does not save its siblings.
  auto note = [&](Error e) {
    if (!firstErr) firstErr = std::move(e);
  };
  // closedir closes the descriptor it was given, but dirfd is still needed for the calls below, so
  // the listing runs on a duplicate. The two share one read offset, hence the rewind before
  // reading.
  UniqueFd listFd(::dup(dirfd));
  if (!listFd.valid()) return note(errnoError(errno, "dup", path));
  DIR* dir = ::fdopendir(listFd.get());
  // When fdopendir fails the descriptor is still listFd's to close. Only after success does the
  // DIR own it, and the release then prevents a second close.
  if (dir == nullptr) return note(errnoError(errno, "opendir", path));
  (void)listFd.Release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  // All names are gathered before the first removal, because POSIX leaves open what readdir
  // returns for entries removed while the directory is being read.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // A broken listing is noted, yet the names read so far are still removed.
  if (errno != 0) note(errnoError(errno, "readdir", path));
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    int err = 0;
    // Not following links means a symlink is judged as itself and unlinked below; its target is
    // never entered.
    const struct statx st = statAt(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, &err);
    // An entry that vanished meanwhile is already what the caller wants, so ENOENT is no error
    // here or in the calls below.
    if (err == ENOENT) continue;
    if (err != 0) {
      note(errnoError(err, "stat", child));
      continue;
    }
    // This comes before the type test so that a single file with a mount on it is left alone too.
    if (!sameMount(st, top)) {
      note(Error(child + " is on another mount; left in place"));
      continue;
    }
    if (!S_ISDIR(st.stx_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        note(errnoError(errno, "unlinkat", child));
      }
      continue;
    }
    // If the name became a symlink since the stat, O_NOFOLLOW makes the open fail instead of
    // leading the walk out of the tree.
    UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno != ENOENT) note(errnoError(errno, "open", child));
      continue;
    }
    // What was opened is checked again: a mount may have come between.
    const struct statx opened = statAt(sub.get(), "", AT_EMPTY_PATH, &err);
    if (err != 0) {
      note(errnoError(err, "stat", child));
      continue;
    }
    if (!sameMount(opened, top)) {
      note(Error(child + " is on another mount; left in place"));
      continue;
    }
    // top is handed down unchanged, so every level is compared with the mount where the removal
    // began, not with its parent's.
    removeContents(sub.get(), child, top, firstErr);
    // If something below was left in place this fails with ENOTEMPTY, but note() already holds the
    // earlier error that explains it.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(errnoError(errno, "unlinkat", child));
    }
  }
}

// The names in dir, sorted; none when it cannot be read.
std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads do not throw. A failed open skips the loop, and a failed increment
  // ends it with the names read up to then.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  // Directory order is arbitrary; sorting makes the order of removals and the names in the log
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// lstat's file type of p; 0 when p cannot be looked at.
mode_t fileType(const std::string& p) {
  struct stat st {};
  // lstat reports a symlink as S_IFLNK, so a link to a directory does not pass for a directory.
  // The 0 equals neither S_IFDIR nor S_IFREG, so callers can compare without a separate error
  // check.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Removes the file (never a directory) at host.root+path; a missing file is
// nothing to remove.
void removeOwnFile(const log::Logger& logger, const HostAccess& host, const std::string& path) {
  const std::string target = host.root + path;
  if (fileType(target) == S_IFDIR) {
    logger.Warnf("remove path: %s\n       %s", path,
                 "a directory, not a file of nuvra; left in place");
    return;
  }
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    logger.Warnf("remove path: %s\n       %s", path, Error::Errno(errno, "remove " + path).text());
  }
}

// The longest list of kept names a WARN line spells out.
constexpr size_t kKeptNamesShown = 20;

}  // namespace

// Returns the full refusal text for the log, or "" when the path may be removed. It expects the
// path without host.root: with a prefix, "/etc" would look like an ordinary deep directory.
std::string unsafeToRemove(const std::string& path, const std::optional<std::string>& base) {
  if (std::string why = unsafeBecause(path); !why.empty()) return "refusing to remove " + why;
  const std::string cleaned = fs::Clean(path);
  if (base) {
    // The base is checked as well because a path built from a bad base can look harmless. With an
    // empty nuvra directory, "/bin/kubectl" passes the first test, and only the empty base gets it
    // refused.
    if (std::string why = unsafeBecause(*base); !why.empty()) {
      return "refusing to remove " + cleaned + ": its base is " + why;
    }
    if (!within(cleaned, fs::Clean(*base))) {
      return "refusing to remove " + cleaned + ": it lies outside " + fs::Clean(*base);
    }
  }
  return "";
}

// Deletes whatever is at path, which already includes any root prefix. It does not judge the path;
// removeAll calls unsafeToRemove first. A missing path is success, and the error returned is the
// first one met, though the rest of the tree was still tried.
Status removeTree(const std::string& path) {
  int err = 0;
  const struct statx top = statAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, &err);
  if (err == ENOENT) return OkStatus();
  if (err != 0) return std::unexpected(errnoError(err, "stat", path));
  // A file or a symlink at path itself is just unlinked; the target of the link stays.
  if (!S_ISDIR(top.stx_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(errnoError(errno, "unlink", path));
    }
    return OkStatus();
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errnoError(errno, "open", path));
  // The mount of the opened directory is the reference for the whole walk. If path is itself a
  // mount point, its contents are removed and the rmdir at the end then fails with EBUSY.
  const struct statx opened = statAt(dir.get(), "", AT_EMPTY_PATH, &err);
  if (err != 0) return std::unexpected(errnoError(err, "stat", path));
  std::optional<Error> firstErr;
  removeContents(dir.get(), path, opened, firstErr);
  // An entry left behind would make rmdir fail too, with a less telling ENOTEMPTY, so the first
  // cause is returned instead.
  if (firstErr) return std::unexpected(*firstErr);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errnoError(errno, "rmdir", path));
  }
  return OkStatus();
}

// Logs a failure instead of returning it, so the caller's loop goes on to its next path.
void removeAll(const log::Logger& logger, const HostAccess& host, const std::string& path,
               const std::optional<std::string>& base) {
  // Nothing configured is nothing to remove.
  if (path.empty()) return;
  // The check must see the path before host.root is added, since the rules are about the host's
  // own layout.
  if (std::string why = unsafeToRemove(path, base); !why.empty()) {
    logger.Warnf("remove dir: %s\n       %s", path, why);
    return;
  }
  if (auto s = removeTree(host.root + fs::Clean(path)); !s) {
    logger.Warnf("remove dir: %s\n       %s", path, s.error().text());
  }
}

// Unlike removeAll this does not empty the directory: it deletes only files it can recognise, then
// lets rmdir decide whether anything else is left.
void removeConfigDir(const log::Logger& logger, const HostAccess& host, const std::string& dir,
                     const std::string& configFile) {
  if (dir.empty()) return;
  if (std::string why = unsafeToRemove(dir); !why.empty()) {
    logger.Warnf("remove dir: %s\n       %s", dir, why);
    return;
  }
  const std::string clean = fs::Clean(dir);
  // Being a set, it holds a name once even if the configuration file in use is daemon.yaml itself.
  std::set<std::string> own = {"daemon.yaml", "seeder.yaml", "daemon.sample.yaml"};
  if (!configFile.empty()) {
    std::error_code ec;
    const std::string file = fs::Clean(std::filesystem::absolute(configFile, ec).string());
    // The file in use counts only when it lies directly in dir: "/etc/nuvra/site.yaml" is added,
    // "/etc/nuvra/old/site.yaml" is not. A relative configFile is resolved against the working
    // directory first.
    if (!ec && fs::Dir(file) == clean) own.insert(fs::Base(file));
  }
  for (const std::string& name : own) removeOwnFile(logger, host, clean + "/" + name);

  const std::string extensions = clean + "/extensions";
  // A symlink named "extensions" fails this test, so the archives behind it are not touched.
  if (fileType(host.root + extensions) == S_IFDIR) {
    for (const std::string& name : entryNames(host.root + extensions)) {
      const std::string archive = extensions + "/" + name;
      // Both the name and the type must fit: a directory or symlink with an archive's name stays,
      // and so does any other file. The rmdir after the loop then fails harmlessly and the
      // leftovers are listed below.
      if (config::IsExtensionArchiveName(name) && fileType(host.root + archive) == S_IFREG) {
        removeOwnFile(logger, host, archive);
      }
    }
    (void)::rmdir((host.root + extensions).c_str());
  }

  // rmdir removes only an empty directory, so it doubles as the test for foreign files.
  if (::rmdir((host.root + clean).c_str()) == 0 || errno == ENOENT) return;
  // POSIX lets rmdir report a directory with entries as either of these two; other errors are real
  // failures.
  if (errno != ENOTEMPTY && errno != EEXIST) {
    logger.Warnf("remove dir: %s\n       %s", dir, Error::Errno(errno, "rmdir " + clean).text());
    return;
  }
  std::vector<std::string> kept;
  for (const std::string& name : entryNames(host.root + clean)) {
    // The contents are named rather than the directory, so the reader sees which files held it
    // back.
    if (name == "extensions" && fileType(host.root + extensions) == S_IFDIR) {
      for (const std::string& sub : entryNames(host.root + extensions)) {
        kept.push_back("extensions/" + sub);
      }
      continue;
    }
    kept.push_back(name);
  }
  std::string shown;
  for (size_t i = 0; i < kept.size() && i < kKeptNamesShown; ++i) {
    shown += (i == 0 ? "" : ", ") + kept[i];
  }
  // With 23 kept names, the first 20 are spelled out and " and 3 more" follows.
  if (kept.size() > kKeptNamesShown) {
    shown += Sprintf(" and %d more", static_cast<int64_t>(kept.size() - kKeptNamesShown));
  }
  logger.Warnf("Kept the configuration directory %s: it holds what nuvra did not put there: %s",
               clean, shown);
}

// For a single file or an empty directory. A missing path is logged as a warning here, whereas
// removeAll passes over it in silence.
void remove(const log::Logger& logger, const HostAccess& host, const std::string& path) {
  if (std::string why = unsafeToRemove(path); !why.empty()) {
    logger.Warnf("remove path: %s\n       %s", path, why);
    return;
  }
  const std::string target = host.root + fs::Clean(path);
  // The leading colons pick the C library's remove, which the function being defined would
  // otherwise hide.
  if (::remove(target.c_str()) != 0) {
    logger.Warnf("remove path: %s\n       %s", path, Error::Errno(errno, "remove " + path).text());
  }
}

// The fallback applies only when no configuration is loaded. With one loaded, its answer is
// returned as it is, even when empty, so callers must cope with an empty directory.
std::string Teardown::configString(std::string_view key, const char* fallback) {
  const std::shared_ptr<config::Config> cfg = config::Current();
  if (cfg == nullptr) return fallback;
  return cfg->GetString(key);
}

void Teardown::removeConfigDir() const {
  const std::shared_ptr<config::Config> cfg = config::Current();
  // The qualifier is needed because the method's own name hides the free function. An empty file
  // name means that only the fixed names are recognised.
  uninstall::removeConfigDir(logger_, host_, configString(config::kNuvraConfigDirKey, "/etc/nuvra"),
                             cfg != nullptr ? cfg->ConfigFileUsed() : std::string());
}

void Teardown::start(bool logPlatform) {
  auto provider = setup::GetPlatformProvider(ctx_);
  // The next statement reads *provider, so this relies on MustFail not returning.
  if (!provider) MustFail(provider.error());
  platformProvider_ = std::move(*provider);
  if (logPlatform) {
    logger_.Infof("Platform identified as %v", platformProvider_->GetPlatform().String());
  }
  platformProvider_->AssertRootUser();
}

// Results are dropped here and in the other service steps: a unit that is absent or already
// stopped must not end the uninstall.
void Teardown::stopNuvra() const {
  logger_.Info("Stopping nuvra services");
  const system::Controller s = services();
  (void)s.ServiceStop("nuvra");
  (void)s.ServiceStop("nuvra-kubelet");
  (void)s.ServiceDisable("nuvra");
  (void)s.ServiceDisable("nuvra-kubelet");
}

void Teardown::removeAllContainers() const {
  logger_.Info("Removing all containers");
  // The -a also lists stopped containers, and no filter is applied, so containers nuvra did not
  // start go too. With none present, docker rm gets no arguments and fails, which is ignored.
  if (nodeRuntime().IsDocker()) {
    (void)ctx_.ExecuteWithTimeout(exe::Bash{.Script = "docker rm -f $(docker ps -a -q) "},
                                  kContainerRemovalTimeout);
    return;
  }
  // Every task killed and deleted, then its container, in the namespace
  // the kubelet runs its pods in.
  (void)ctx_.ExecuteWithTimeout(
      exe::Bash{.Script = "for c in $(ctr -n k8s.io containers ls -q); do "
                          "ctr -n k8s.io tasks kill -s SIGKILL \"$c\"; "
                          "ctr -n k8s.io tasks delete -f \"$c\"; "
                          "ctr -n k8s.io containers delete \"$c\"; done"},
      kContainerRemovalTimeout);
}

void Teardown::stopDocker() const {
  // Despite the method's name, this is the service of whichever runtime nodeRuntime picks, not
  // necessarily docker's.
  const std::string& service = nodeRuntime().GetService();
  logger_.Infof("Stopping %s service", service);
  const system::Controller s = services();
  (void)s.ServiceStop(service);
  (void)s.ServiceDisable(service);
}

// Belongs after the unit files are deleted: until a reload, systemd keeps working from the
// definitions it has already read.
void Teardown::reloadServices() const {
  const system::Controller s = services();
  (void)s.DaemonReload();
  (void)s.ResetFailedStates();
}

// The order matters. nuvra's services stop first, since a running kubelet would start containers
// again; containers go while the runtime still runs to remove them; unmounting comes before
// deletion, because removeTree leaves other mounts in place.
void Controller::MustUninstall() {
  start(false);
  stopNuvra();
  removeAllContainers();
  stopDocker();

  const std::string varLibDir = configString(config::kVarLibDirKey, "/var/lib");
  // Only unmounted in this method; removeConfig reads the same key again and deletes the
  // directory.
  const std::string safeDir = configString(config::kSafeConfigDirKey, "/srv/kubernetes");
  logger_.Info("Unmounting tmpfs");
  // Unmounting below "/" or a system directory would take the host's own
  // file systems away.
  if (std::string why = unsafeBecause(safeDir); !why.empty()) {
    logger_.Warnf("unmount %q: refusing to unmount below %s", safeDir, why);
  } else {
    (void)system::RemoveDirTmpfs(ctx_, host_.root + fs::Clean(safeDir),
                                 host_.root + system::kFstabPath);
  }
  // The check is on the joined path: "/var/lib" gives "/var/lib/kubelet", which passes, while an
  // empty setting gives "/kubelet", which is refused as lying right below the root.
  const std::string kubeletDir = varLibDir + "/kubelet";
  if (std::string why = unsafeBecause(kubeletDir); !why.empty()) {
    logger_.Warnf("unmount %q: refusing to unmount below %s", kubeletDir, why);
  } else if (auto s = utils::RecursiveUnmount(ctx_, host_.root + fs::Clean(kubeletDir)); !s) {
    logger_.Warnf("unmount %q: %v", kubeletDir, s.error());
  }
  // The packages setup installed, the container runtime among them, stay.
  logger_.Info("Uninstall packages");
  removeConfig();
  reloadServices();
}

void Controller::removeConfig() const {
  logger_.Info("Removing nuvra files");
  // These paths are fixed, so they skip the checks made for configured ones. Results are ignored
  // because a host need not have all of them.
  for (const char* unit :
       {"/etc/systemd/system/nuvra.service", "/etc/systemd/system/nuvra-kubelet.service",
        "/etc/systemd/system/docker.service.d/70-nuvra-override.conf",
        "/etc/systemd/system/iscsid.service.d/70-nuvra-override.conf",
        "/etc/logrotate.d/allvarlogs", "/etc/logrotate.d/docker-containers",
        "/etc/network/if-pre-up.d/nuvra", "/etc/sysctl.d/70-nuvra-settings.conf"}) {
    (void)::unlink((host_.root + unit).c_str());
  }
  const std::string nuvraDir = configString(config::kNuvraDirKey, "/opt/nuvra");
  // The leading slashes only join the parts: "/tmp" here means "/opt/nuvra/tmp" by default, not
  // the host's. Passing nuvraDir as the base enforces that, and nuvraDir itself is not removed.
  for (const char* rel : {"/bin/hyperkube", "/bin/kubectl", "/bin/kube-scheduler",
                          "/bin/kube-proxy", "/bin/kube-controller-manager", "/bin/kubelet",
                          "/bin/safe-format-and-mount.sh", "/bin/nuvra", "/var/lib", "/tmp"}) {
    removeAll(logger_, host_, nuvraDir + rel, nuvraDir);
  }
  // These may be configured anywhere, so there is no base to hold them to; just the general
  // refusals apply, and an empty setting is skipped.
  for (const std::string& dir : {configString(config::kEtcdStoragePathKey, "/mnt/master-pd"),
                                 configString("nuvra^fixed^cluster_config_dir", "/etc/kubernetes"),
                                 configString(config::kSafeConfigDirKey, "/srv/kubernetes")}) {
    removeAll(logger_, host_, dir);
  }
  removeConfigDir();
}

// Leaves containers, the runtime and mounts alone, as they are not the seeder's to take down.
void SeederController::MustUninstall() {
  start(true);
  stopSeeder();
  removeConfig();
}

void SeederController::stopSeeder() const {
  logger_.Info("Stopping seeder services");
  const system::Controller s = services();
  (void)s.ServiceStop("nuvra-seeder");
  (void)s.ServiceDisable("nuvra-seeder");
}

// Removes single files only, so the configuration directory and the nuvra directory stay for
// whatever else uses them.
void SeederController::removeConfig() const {
  logger_.Info("Removing nuvra seeder files");
  const std::string nuvraDir = configString(config::kNuvraDirKey, "/opt/nuvra");
  const std::string configDir = configString(config::kNuvraConfigDirKey, "/etc/nuvra");
  remove(logger_, host_, "/etc/systemd/system/nuvra-seeder.service");
  // Both the systemd unit and the init file are tried on each host, so the one that is not there
  // leaves a warning in the log.
  remove(logger_, host_, "/etc/init/nuvra-seeder.conf");
  remove(logger_, host_, configDir + "/seeder.yaml");
  remove(logger_, host_, nuvraDir + "/bin/seeder");
}

}  // namespace nuvra::uninstall
