#include "agent/cmd/status_report.h"

#include <chrono>
#include <exception>
#include <utility>

#include "agent/cmd/cmd.h"
#include "agent/cmd/kubernetes_report.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/utils/digest.h"
#include "base/format.h"
#include "base/random.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/path.h"

namespace nuvra::cmd {
namespace {

communication::Time Now(const StatusSources& sources) {
  const Clock& clock = sources.clock != nullptr ? *sources.clock : SystemClock();
  return std::chrono::time_point_cast<communication::Time::duration>(clock.Now());
}

}  // namespace

StatusDocument generateStatus(config::Config* cfg, const StatusValues& values,
                              const conditions::ConditionRegistry& registry,
                              const StatusSources& sources) {
  StatusDocument doc;
  communication::NuvraNodeStatus& s = doc.Status;

  const version::Info v = sources.buildInfo ? sources.buildInfo() : version::Get();
  s.Version = {v.Version,      v.BuildNumber, v.BuildDate, v.GitCommit, v.GitBranch,
               v.GitTreeState, v.GoVersion,   v.Compiler,  v.Platform};

  s.ConfigSha256 = cfg != nullptr ? cfg->ConfigFileSha256() : std::string(utils::kEmptySha256);
  if (cfg != nullptr) s.ExtensionSha256 = cfg->ExtensionFilesSha256();

  s.LastHeartbeatTime = Now(sources);

  s.NodeName = values.nodeName;
  s.BinarySha256 = values.binarySha;
  s.StartTime = values.start;
  s.AgentBinarySha256 = values.agentBinarySha;
  s.AgentConfigSha256 = values.agentConfigSha;
  s.AgentExtensionSha256 = values.agentExtensionSha;

  if (cfg != nullptr) {
    s.ClusterName = cfg->ClusterName();
    s.Location = cfg->Location();
    s.NodeGroup = cfg->NodeGroup();
    s.NodeOrdinal = cfg->NodeOrdinal();
    s.NodeIdentifier = cfg->NodeIdentifier();
    s.MasterNumber = cfg->MasterNumber();
  }

  // Copies in byte order of their types, so that documents of one node
  // compare line by line from cycle to cycle.
  s.Conditions = registry.Snapshot();

  if (auto yaml = communication::ToYAML(s); yaml) {
    doc.YAML = std::move(*yaml);
  } else {
    doc.Err = yaml.error();
  }
  return doc;
}

StatusDocument GenerateStatus(config::Config* cfg, std::string_view nodeName,
                              std::string_view binarySha, communication::Time start,
                              std::string_view agentBinarySha, std::string_view agentConfigSha,
                              const DigestMap& agentExtensionSha) {
  return generateStatus(
      cfg, {nodeName, binarySha, start, agentBinarySha, agentConfigSha, agentExtensionSha},
      conditions::conditionRegistry());
}

std::optional<std::string> masterStatusKey(std::string_view component, int64_t ordinal) {
  if (ordinal < 0) return std::nullopt;
  return Sprintf("data/master/status-master-%s-%d.yaml", component, ordinal);
}

std::string statusFilePath(std::string_view varLibDir, std::string_view component) {
  return fs::Join(varLibDir, Sprintf("nuvra/status-%s.yaml", component));
}

Status writeStatusFile(const std::string& path, std::string_view data) {
  // A relative path would land wherever the process happens to run.
  if (!path.starts_with("/")) {
    return std::unexpected(Errorf("the status file path %q is not absolute", path));
  }
  const std::string dir = fs::Dir(path);
  if (auto made = fs::Os().MkdirAll(dir, 0755); !made) return made;

  // The new content goes to a file beside the target and is renamed over
  // it, so that a reader or a crash never meets half a document.
  fs::AtomicWriteOptions options;
  // Readers outside the agent rely on 0644, whatever the umask.
  options.perm = 0644;
  options.tempName = [](std::string_view base) {
    return Sprintf("%s.tmp%d", base, rnd::Uint64() % 1000000000);
  };
  // A failed flush of the directory leaves a complete file in place, so it
  // is not reported.
  options.reportDirSyncError = false;
  return fs::WriteFileAtomic(path, data, std::move(options));
}

void reportStatusToKubernetes(config::Config* cfg, std::string_view prefix,
                              std::string_view component, std::string_view annotationKey,
                              std::string_view nodeName,
                              const communication::NuvraNodeStatus& status) {
  if (cfg == nullptr) return;
  const KubernetesReportConfig k8s = kubernetesReportConfigFrom(*cfg);
  reportConditionsToKubernetesAPI(&k8s, prefix, component, annotationKey, nodeName, status);
}

void reportConditionsWith(const StatusReportEnv& env, const conditions::ConditionRegistry& registry,
                          config::Config* cfg, object_store::ObjectStore* store,
                          const StatusComponent& componentOf, const StatusValues& values) {
  const std::string_view component = componentOf.name;
  StatusDocument doc = generateStatus(cfg, values, registry, env.sources);
  // Without its YAML there is nothing to write; the Kubernetes step below
  // serialises the document on its own and still runs.
  if (doc.Err) logger.LogErrorf("Cannot encode %v status: %v", component, *doc.Err);
  const bool haveYAML = !doc.Err;

  if (haveYAML && cfg != nullptr && store != nullptr && cfg->IsMaster()) {
    if (auto key = masterStatusKey(component, cfg->NodeOrdinal()); key) {
      const auto modTime =
          std::chrono::time_point_cast<object_store::Time::duration>(Now(env.sources));
      if (auto put = store->PutObject(*key, doc.YAML, modTime); !put) {
        logger.LogErrorf("Error writing file %v to the secret store: %v", *key, put.error());
      }
    }
  }

  if (cfg != nullptr) {
    // No answer of the API server may cost the cycle its local status file.
    try {
      if (env.kubernetes) {
        env.kubernetes(cfg, componentOf, values.nodeName, doc.Status);
      } else {
        reportStatusToKubernetes(cfg, componentOf.prefix, component, componentOf.annotationKey,
                                 values.nodeName, doc.Status);
      }
    } catch (const std::exception& e) {
      logger.Debugf("Error reporting %v status via Kubernetes API: %v", component,
                    std::string(e.what()));
    }
  }

  if (haveYAML) {
    const std::string varLibDir = cfg != nullptr ? cfg->VarLibDir() : env.defaultVarLibDir;
    const std::string path = statusFilePath(varLibDir, component);
    if (auto written = writeStatusFile(path, doc.YAML); !written) {
      logger.LogErrorf("Cannot write %v status to %q: %v", component, path, written.error());
    }
  }
}

void reportConditions(config::Config* cfg, object_store::ObjectStore* store,
                      const StatusComponent& component, const StatusValues& values) {
  reportConditionsWith(StatusReportEnv{}, conditions::conditionRegistry(), cfg, store, component,
                       values);
}

}  // namespace nuvra::cmd
