// What a crash of an earlier agent left half done among the node's files.

#include <algorithm>

#include "agent/cmd/agent.h"
#include "agent/cmd/cmd.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cri/containerd_config.h"
#include "agent/pkg/dist/cri/docker_config.h"
#include "agent/pkg/dist/cri/docker_config_files.h"
#include "agent/pkg/dist/kubelet/manifests.h"
#include "agent/pkg/dist/secrets/secrets.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/path.h"
#include "platform/fs/replace_files.h"

namespace nuvra::cmd {
// Builds the list in a fixed order and then folds repeats, so a path keeps the place where it
// first appeared. With a var_lib_dir of "/var/lib", the component "kubelet" gives
// {"/var/lib/kubelet", false}.
std::vector<NodeFileDir> nodeFileDirs(const config::Config& cfg) {
  const std::string varLib = cfg.VarLibDir();
  std::vector<NodeFileDir> dirs = {
      {cfg.SafeConfigDir(), true},
      {cfg.GetString("nuvra^fixed^cluster_config_dir"), true},
      {fs::Join(varLib, "nuvra"), true},
      {cri::kContainerdConfigDir, true},
      {fs::Dir(cri::kDockerNuvraDaemonJSON), true},
      {fs::Dir(cri::kDockerDropInPath), false},
      {fs::Dir(cri::kNuvraDockerEnvFile), false},
  };
  // The kubelet's directory also holds the registry credentials; the
  // kubelet's pods lie below it, which are not swept.
  for (const std::string& component : kubelet::kubeconfigComponents(cfg)) {
    dirs.push_back({fs::Join(varLib, component), false});
  }
  for (const char* file : cri::kSysVDockerEnvFiles) dirs.push_back({fs::Dir(file), false});
  std::vector<NodeFileDir> unique;
  for (NodeFileDir& d : dirs) {
    // A setting that yields an empty path names no directory, so it must not reach the sweep.
    if (d.Path.empty()) continue;
    // Paths are compared as text, so two spellings of one directory would stay two entries.
    auto same = std::find_if(unique.begin(), unique.end(),
                             [&](const NodeFileDir& u) { return u.Path == d.Path; });
    if (same == unique.end()) {
      unique.push_back(std::move(d));
    } else {
      // The wider sweep wins: a path listed once with true and once with false is swept with its
      // subdirectories, whichever came first.
      same->Recursive = same->Recursive || d.Recursive;
    }
  }
  return unique;
}

void finishInterruptedWrites(const config::Config& cfg, fs::Fs& files,
                             const std::vector<NodeFileDir>& dirs) {
  const std::string safeDir = cfg.SafeConfigDir();
  // Half-done replacements are finished before the sweep below starts, since nodeFileDirs lists
  // the safe directory among those to be swept.
  for (const std::string& dir :
       {fs::Join(safeDir, secrets::kCurrentDir), fs::Join(safeDir, "instance")}) {
    // A failure is logged and the loop goes on, so one bad directory does not keep the others from
    // being handled.
    if (auto s = fs::FinishReplaceFiles(files, dir); !s) {
      logger.LogErrorf("Error finishing an interrupted replacement of the files in %v: %v", dir,
                       s.error());
    }
  }
  for (const NodeFileDir& dir : dirs) {
    std::vector<std::string> removed;
    auto s = fs::RemoveAtomicWriteTemps(files, dir.Path, dir.Recursive, &removed);
    // The list is read before the status is checked, so files deleted ahead of a failure are still
    // logged.
    for (const std::string& path : removed) {
      logger.Infof("Removed %v, left behind by an interrupted write", path);
    }
    if (!s) {
      logger.LogErrorf("Error removing what interrupted writes left in %v: %v", dir.Path,
                       s.error());
    }
  }
}

}  // namespace nuvra::cmd
