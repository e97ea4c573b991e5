#include "agent/pkg/dist/uninstall/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/setup/provider.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/host_tools.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/mount.h"
#include "base/fd.h"
#include "base/must.h"
#include "platform/fs/path.h"

namespace nuvra::uninstall {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::New("uninstall-controller");
  return l;
}

// The container removal may take long on a busy node.
constexpr Duration kContainerRemovalTimeout{3600 * Duration::kSecond};

std::string configString(std::string_view key, const char* fallback) {
  const std::shared_ptr<config::Config> cfg = config::Current();
  if (cfg == nullptr) return fallback;
  return cfg->GetString(key);
}

system::Controller services() { return system::NewServiceController(exe::NewContext()); }

const system::ContainerRuntime& nodeRuntime() {
  const system::ContainerRuntime* runtime = system::GetContainerRuntime();
  return runtime != nullptr ? *runtime : system::DockerRuntime();
}

// Directories of the system itself, whatever a configuration says.
bool isSystemDirectory(const std::string& cleaned) {
  static const std::set<std::string> deeper = {
      "/var/lib",       "/var/log",   "/var/cache",     "/var/run",  "/var/tmp",   "/var/spool",
      "/var/mail",      "/var/opt",   "/var/local",     "/usr/bin",  "/usr/sbin",  "/usr/lib",
      "/usr/lib64",     "/usr/libexec", "/usr/local",   "/usr/local/bin", "/usr/local/sbin",
      "/usr/local/lib", "/usr/share", "/usr/include",   "/usr/src",  "/etc/systemd",
      "/etc/systemd/system", "/etc/init", "/etc/default", "/etc/sysconfig", "/lib/systemd",
      "/usr/lib/systemd", "/run/systemd", "/etc/ssl", "/etc/pki"};
  // Every directory right below the root is the system's.
  if (cleaned.find('/', 1) == std::string::npos) return true;
  return deeper.contains(cleaned);
}

bool within(const std::string& cleaned, const std::string& base) {
  return cleaned == base || cleaned.starts_with(base == "/" ? base : base + "/");
}

Error errnoError(int err, const std::string& op, const std::string& path) {
  return Error::Errno(err, op + " " + path);
}

struct statx entryStat(int dirfd, const char* name, int* err) {
  struct statx st {};
  *err = 0;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID,
              &st) != 0) {
    *err = errno;
  }
  return st;
}

// Empties the directory open at dirfd, on mount mntId only. A directory of
// another mount (a mount point, a bind mount) is left with everything in
// it and reported.
void removeContents(int dirfd, const std::string& path, uint64_t mntId,
                    std::optional<Error>& firstErr) {
  auto note = [&](Error e) {
    if (!firstErr) firstErr = std::move(e);
  };
  UniqueFd listFd(::dup(dirfd));
  if (!listFd.valid()) return note(errnoError(errno, "dup", path));
  DIR* dir = ::fdopendir(listFd.get());
  if (dir == nullptr) return note(errnoError(errno, "opendir", path));
  (void)listFd.Release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    int err = 0;
    const struct statx st = entryStat(dirfd, name.c_str(), &err);
    if (err == ENOENT) continue;
    if (err != 0) {
      note(errnoError(err, "stat", child));
      continue;
    }
    if (S_ISDIR(st.stx_mode)) {
      if (st.stx_mnt_id != mntId) {
        note(Error(child + " is on another mount; left in place"));
        continue;
      }
      UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        note(errnoError(errno, "open", child));
        continue;
      }
      removeContents(sub.get(), child, mntId, firstErr);
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(errnoError(errno, "unlinkat", child));
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      note(errnoError(errno, "unlinkat", child));
    }
  }
}

}  // namespace

std::string unsafeToRemove(const std::string& path, const std::string& base) {
  if (path.empty()) return "refusing to remove an empty path";
  if (!path.starts_with("/")) return "refusing to remove the relative path " + path;
  const std::string cleaned = fs::Clean(path);
  if (cleaned == "/") return "refusing to remove /";
  if (isSystemDirectory(cleaned)) return "refusing to remove the system directory " + cleaned;
  if (!base.empty()) {
    if (std::string why = unsafeToRemove(base); !why.empty()) return why;
    if (!within(cleaned, fs::Clean(base))) {
      return "refusing to remove " + cleaned + ": it lies outside " + fs::Clean(base);
    }
  }
  return "";
}

Status removeTree(const std::string& path) {
  int err = 0;
  const struct statx top = entryStat(AT_FDCWD, path.c_str(), &err);
  if (err == ENOENT) return OkStatus();
  if (err != 0) return std::unexpected(errnoError(err, "stat", path));
  if (!S_ISDIR(top.stx_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(errnoError(errno, "unlink", path));
    }
    return OkStatus();
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errnoError(errno, "open", path));
  std::optional<Error> firstErr;
  removeContents(dir.get(), path, top.stx_mnt_id, firstErr);
  if (firstErr) return std::unexpected(*firstErr);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errnoError(errno, "rmdir", path));
  }
  return OkStatus();
}

void removeAll(const HostAccess& host, const std::string& path, const std::string& base) {
  // Nothing configured is nothing to remove.
  if (path.empty()) return;
  if (std::string why = unsafeToRemove(path, base); !why.empty()) {
    logger().Warnf("remove dir: %s\n       %s", path, why);
    return;
  }
  if (auto s = removeTree(host.root + fs::Clean(path)); !s) {
    logger().Warnf("remove dir: %s\n       %s", path, s.error().text());
  }
}

void remove(const HostAccess& host, const std::string& path) {
  if (std::string why = unsafeToRemove(path); !why.empty()) {
    logger().Warnf("remove path: %s\n       %s", path, why);
    return;
  }
  const std::string target = host.root + fs::Clean(path);
  if (::remove(target.c_str()) != 0) {
    logger().Warnf("remove path: %s\n       %s",
                   path, Error::Errno(errno, "remove " + path).text());
  }
}

void stopNuvra() {
  logger().Info("Stopping nuvra services");
  const system::Controller s = services();
  (void)s.ServiceStop("nuvra");
  (void)s.ServiceStop("nuvra-kubelet");
  (void)s.ServiceDisable("nuvra");
  (void)s.ServiceDisable("nuvra-kubelet");
}

void removeAllContainers(const exe::Context& ctx) {
  logger().Info("Removing all containers");
  if (nodeRuntime().IsDocker()) {
    (void)ctx.ExecuteWithTimeout(exe::Bash{.Script = "docker rm -f $(docker ps -a -q) "},
                                 kContainerRemovalTimeout);
    return;
  }
  // Every task killed and deleted, then its container, in the namespace
  // the kubelet runs its pods in.
  (void)ctx.ExecuteWithTimeout(
      exe::Bash{.Script = "for c in $(ctr -n k8s.io containers ls -q); do "
                          "ctr -n k8s.io tasks kill -s SIGKILL \"$c\"; "
                          "ctr -n k8s.io tasks delete -f \"$c\"; "
                          "ctr -n k8s.io containers delete \"$c\"; done"},
      kContainerRemovalTimeout);
}

void stopRuntime() {
  const std::string& service = nodeRuntime().GetService();
  logger().Infof("Stopping %s service", service);
  const system::Controller s = services();
  (void)s.ServiceStop(service);
  (void)s.ServiceDisable(service);
}

namespace {

std::unique_ptr<setup::PlatformProvider> commonStart(const exe::Context& ctx, bool seeder) {
  auto provider = setup::GetPlatformProvider(ctx);
  if (!provider) MustFail(provider.error());
  if (seeder) logger().Infof("Platform identified as %v", (*provider)->GetPlatform().String());
  (*provider)->AssertRootUser();
  return std::move(*provider);
}

}  // namespace

void Controller::MustUninstall() const {
  const auto provider = commonStart(ctx_, false);
  stopNuvra();
  removeAllContainers(ctx_);
  stopRuntime();

  const std::string nuvraDir = configString("nuvra^fixed^nuvra_dir", "/opt/nuvra");
  const std::string configDir = configString("nuvra^fixed^nuvra_config_dir", "/etc/nuvra");
  const std::string varLibDir = configString("nuvra^fixed^var_lib_dir", "/var/lib");
  const std::string clusterDir =
      configString("nuvra^fixed^cluster_config_dir", "/etc/kubernetes");
  const std::string safeDir = configString("nuvra^fixed^safe_config_dir", "/srv/kubernetes");
  const std::string etcdDir = configString("etcd_storage^path", "/mnt/master-pd");

  logger().Info("Unmounting tmpfs");
  if (unsafeToRemove(safeDir).empty()) {
    (void)system::RemoveDirTmpfs(ctx_, host_.root + fs::Clean(safeDir),
                                 host_.root + system::kFstabPath);
  }
  const std::string kubeletDir = varLibDir + "/kubelet";
  if (unsafeToRemove(kubeletDir).empty()) {
    if (auto s = utils::RecursiveUnmount(ctx_, host_.root + fs::Clean(kubeletDir)); !s) {
      logger().Warnf("unmount %q: %v", kubeletDir, s.error());
    }
  }
  logger().Info("Uninstall packages");

  logger().Info("Removing nuvra files");
  for (const char* unit :
       {"/etc/systemd/system/nuvra.service", "/etc/systemd/system/nuvra-kubelet.service",
        "/etc/systemd/system/docker.service.d/70-nuvra-override.conf",
        "/etc/systemd/system/iscsid.service.d/70-nuvra-override.conf",
        "/etc/logrotate.d/allvarlogs", "/etc/logrotate.d/docker-containers",
        "/etc/network/if-pre-up.d/nuvra", "/etc/sysctl.d/70-nuvra-settings.conf"}) {
    (void)::unlink((host_.root + unit).c_str());
  }
  for (const char* rel : {"/bin/hyperkube", "/bin/kubectl", "/bin/kube-scheduler", "/bin/kube-proxy",
                          "/bin/kube-controller-manager", "/bin/kubelet",
                          "/bin/safe-format-and-mount.sh", "/bin/nuvra", "/var/lib", "/tmp"}) {
    removeAll(host_, nuvraDir + rel, nuvraDir);
  }
  for (const std::string& dir : {etcdDir, clusterDir, safeDir, configDir}) removeAll(host_, dir);

  const system::Controller s = services();
  (void)s.DaemonReload();
  (void)s.ResetFailedStates();
}

void SeederController::MustUninstall() const {
  const auto provider = commonStart(ctx_, true);
  logger().Info("Stopping seeder services");
  const system::Controller s = services();
  (void)s.ServiceStop("nuvra-seeder");
  (void)s.ServiceDisable("nuvra-seeder");

  const std::string nuvraDir = configString("nuvra^fixed^nuvra_dir", "/opt/nuvra");
  const std::string configDir = configString("nuvra^fixed^nuvra_config_dir", "/etc/nuvra");
  logger().Info("Removing nuvra seeder files");
  remove(host_, "/etc/systemd/system/nuvra-seeder.service");
  remove(host_, "/etc/init/nuvra-seeder.conf");
  remove(host_, configDir + "/seeder.yaml");
  remove(host_, nuvraDir + "/bin/seeder");
}

}  // namespace nuvra::uninstall
