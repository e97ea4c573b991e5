#include "agent/pkg/etcd/etcd.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/platform.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/registry_login.h"
#include "ormel/ormel.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::etcd {
namespace {

const log::Logger logger = log::New("etcd-controller");

constexpr const char* kImageKey = "nuvra^docker_image^etcd";
constexpr const char* kClusterConfigDirKey = "nuvra^fixed^cluster_config_dir";
constexpr const char* kSnapshotName = "snap.db";

// The etcd commands work on masters only; "is_master" is compared as text.
bool onMaster(const config::Config* cfg) {
  if (cfg != nullptr && cfg->GetString("is_master") == "true") return true;
  logger.LogError("Node is not a master");
  return false;
}

std::string manifestPath(const config::Config& cfg) {
  return cfg.GetString(kClusterConfigDirKey) + "/manifests/etcd.manifest";
}

Error malformed(std::string_view what) { return Error("etcd manifest: " + std::string(what)); }

const Value* textField(const Value& entry, std::string_view name) {
  const Value* v = entry.IsMap() ? entry.Find(name) : nullptr;
  return v != nullptr && v->IsString() ? v : nullptr;
}

// The description from the parsed pod; an error for a manifest of another
// shape than a pod's (the caller reports it like an unreadable one), none
// when there is no etcd container.
Result<std::optional<exe::DockerRun>> describe(const ormel::Ormel& pod, const std::string& image) {
  const Value containers = pod.Get("spec.containers");
  if (!containers.IsList()) return std::unexpected(malformed("spec.containers is not a list"));
  const Value* etcd = nullptr;
  for (const Value& c : containers.AsList()) {
    if (!c.IsMap()) return std::unexpected(malformed("a container is not a map"));
    const Value* name = textField(c, "name");
    if (name != nullptr && name->AsString() == "etcd") etcd = &c;
  }
  if (etcd == nullptr) return std::optional<exe::DockerRun>();

  exe::DockerRun run;
  run.AutoRm = true;
  run.Image = image;
  run.Network = "host";

  std::map<std::string, std::string> env = {
      {"DATA_DIRECTORY", ""}, {"ETCDCTL_CACERT", ""}, {"ETCDCTL_CERT", ""}, {"ETCDCTL_KEY", ""}};
  if (const Value* list = etcd->Find("env"); list != nullptr) {
    if (!list->IsList()) return std::unexpected(malformed("env is not a list"));
    for (const Value& e : list->AsList()) {
      const Value* name = textField(e, "name");
      if (name == nullptr) return std::unexpected(malformed("an env entry has no name"));
      auto slot = env.find(name->AsString());
      if (slot == env.end()) continue;
      const Value* value = textField(e, "value");
      if (value == nullptr) {
        return std::unexpected(malformed("env " + name->AsString() + " has no text value"));
      }
      slot->second = value->AsString();
    }
  }
  run.Options = {"-e", "ETCDCTL_API=3"};
  for (const auto& [name, value] : env) {
    run.Options.push_back("-e");
    run.Options.push_back(name + "=" + value);
  }

  // Only the manifest's own volumes: the host's /tmp is shared with every
  // process of the host, and ":Z" would relabel it for this one container
  // on an SELinux host. A snapshot goes through a private directory of its
  // own (MustBackup).
  run.Volume.clear();
  const Value volumes = pod.Get("spec.volumes");
  if (!volumes.IsNull() && !volumes.IsList()) {
    return std::unexpected(malformed("spec.volumes is not a list"));
  }
  if (const Value* mounts = etcd->Find("volumeMounts"); mounts != nullptr) {
    if (!mounts->IsList()) return std::unexpected(malformed("volumeMounts is not a list"));
    for (const Value& m : mounts->AsList()) {
      const Value* name = textField(m, "name");
      const Value* path = textField(m, "mountPath");
      if (name == nullptr || path == nullptr) {
        return std::unexpected(malformed("a volume mount has no name or mount path"));
      }
      std::optional<std::string> hostPath;
      if (volumes.IsList()) {
        for (const Value& v : volumes.AsList()) {
          const Value* vname = textField(v, "name");
          if (vname == nullptr || vname->AsString() != name->AsString()) continue;
          const Value* host = v.Find("hostPath");
          const Value* hpath = host != nullptr ? textField(*host, "path") : nullptr;
          if (hpath == nullptr) {
            return std::unexpected(malformed("volume " + vname->AsString() + " has no host path"));
          }
          hostPath = hpath->AsString();
        }
      }
      if (!hostPath) {
        logger.LogErrorf(
            "Etcd manifest seem to be incorrect: the volume for mount point %s is missing",
            name->AsString());
      }
      run.Volume.push_back(hostPath.value_or("") + ":" + path->AsString());
    }
  }
  return std::optional<exe::DockerRun>(std::move(run));
}

// A private directory (0700) for the snapshot, removed with its content
// when the backup ends.
class SnapshotDir {
 public:
  SnapshotDir() {
    std::error_code ec;
    std::string tmpl =
        fs::Join(std::filesystem::temp_directory_path(ec).string(), "nuvra-etcd-backup-XXXXXX");
    if (ec) tmpl = "/tmp/nuvra-etcd-backup-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~SnapshotDir() {
    if (!path_.empty()) (void)fs::Os().RemoveAll(path_);
  }
  SnapshotDir(const SnapshotDir&) = delete;
  SnapshotDir& operator=(const SnapshotDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::optional<exe::DockerRun> newEtcdctlCommandTemplate(const std::string& manifestPath,
                                                        const std::string& image) {
  std::unique_ptr<ormel::Ormel> pod = ormel::New();
  pod->SetConfigFile(manifestPath);
  pod->SetConfigType("yaml");
  if (auto st = pod->MergeInConfig(); !st) {
    logger.LogErrorf("Cannot parse etcd config (%v)", st.error());
    return std::nullopt;
  }
  auto run = describe(*pod, image);
  if (!run) {
    logger.LogErrorf("Cannot parse etcd config (%v)", run.error());
    return std::nullopt;
  }
  if (!*run) logger.LogError("Cannot find etcd container in etcd pod config");
  return *run;
}

int Controller::runEtcdctl(const std::vector<std::string>& extraVolumes,
                           const std::vector<std::string>& args) const {
  constexpr int kNotRun = 1;
  auto cfg = config::Current();
  if (!onMaster(cfg.get())) return kNotRun;
  std::optional<exe::DockerRun> run =
      newEtcdctlCommandTemplate(manifestPath(*cfg), cfg->GetString(kImageKey));
  if (!run) {
    logger.LogError("Cannot prepare environment for etcdctl");
    return kNotRun;
  }
  run->Volume.insert(run->Volume.end(), extraVolumes.begin(), extraVolumes.end());
  run->RunCmd = {"etcdctl"};
  run->RunCmd.insert(run->RunCmd.end(), args.begin(), args.end());

  // On a containerd master there is no docker command line; the etcd
  // image is in containerd's Kubernetes namespace.
  const system::ContainerRuntime* runtime =
      system::LookupContainerRuntime(cfg->ContainerRuntimeName());
  exe::Output out;
  if (runtime != nullptr && !runtime->IsDocker()) {
    out = ctx_.ExecuteWithoutTimeout(utils::CtrRunFromDockerRun(*run));
  } else {
    out = ctx_.ExecuteWithoutTimeout(*run);
  }
  logger.Infof("Command stdout:\n%s", out.Stdout);
  logger.Infof("Command stderr:\n%s", out.Stderr);
  if (out.Err) logger.LogErrorf("Cannot run etcdctl in docker: %v", *out.Err);
  // The container run ends with etcdctl's own status, which scripts test.
  return exe::ExitStatus(out).value_or(kNotRun);
}

int Controller::RunEtcdctl(const std::vector<std::string>& args) const {
  return runEtcdctl({}, args);
}

bool Controller::MustBackup(const std::string& file) const {
  // The snapshot goes to a directory only this run knows, so that a
  // failed run can never hand over an older or foreign file as the backup.
  SnapshotDir dir;
  if (dir.Path().empty()) {
    logger.LogErrorf("Cannot create a directory for the snapshot: %v",
                     Error::Errno(errno, "mkdtemp"));
    return false;
  }
  const std::string snapshot = fs::Join(dir.Path(), kSnapshotName);
  // etcdctl's snapshot save waits for an unreachable member for ever, while
  // its health check gives up after its own time limits.
  if (runEtcdctl({}, {"endpoint", "health"}) != 0) return false;
  if (runEtcdctl({dir.Path() + ":" + dir.Path() + ":Z"}, {"snapshot", "save", snapshot}) != 0) {
    return false;
  }
  if (auto st = utils::RenameFile(snapshot, file); !st) {
    logger.LogErrorf("Error moving snapshot to final destination: %v", st.error());
    return false;
  }
  return true;
}

bool Controller::MustRestore(const std::string& file) const {
  auto cfg = config::Current();
  if (!onMaster(cfg.get())) return false;
  const std::string target = system::GetEtcdDiskPath(*cfg) + "/etcd/restore.db";
  // A staged snapshot that the pod has not used yet stays; staging another
  // over it would leave the operator believing the new one is scheduled.
  auto staged = fs::Os().Exists(target);
  if (!staged) {
    logger.LogErrorf("Cannot copy restore snapshot to destination: (%v)\n", staged.error());
    return false;
  }
  if (*staged) {
    logger.LogErrorf(
        "Cannot stage %s for restore: the snapshot %s is already staged and not yet restored; "
        "remove it first to stage another one",
        file, target);
    return false;
  }
  exe::Cmd cp;
  cp.Args = {"cp", "--no-clobber", "--", file, target};
  exe::Output out = ctx_.Execute(cp);
  if (out.Err) {
    logger.LogErrorf("Cannot copy restore snapshot to destination: (%v)\n%s", *out.Err, out.Stderr);
    (void)fs::Os().RemoveAll(target);
    return false;
  }
  logger.Infof("Scheduled database restore from %s", file);
  logger.Info("Restart the nuvra/kubernetes services");
  logger.Info(
      "Cluster will be inoperational unless you restore all other nodes from the same file");
  return true;
}

}  // namespace nuvra::etcd
