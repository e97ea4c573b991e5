#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/version/version.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/pkg/communication/status.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::config {
class Config;
}

// Status reporting: once per cycle the agent and the seeder build their
// component's status document and hand it to the secret store (masters'
// seeder), the Kubernetes API and a local status file. Reporting never
// fails a cycle: every step runs whatever the others did, and each failure
// is logged and forgotten until the next cycle reports again.
namespace nuvra::cmd {

// Archive or file name to lower-case hex SHA-256.
using DigestMap = std::map<std::string, std::string>;

// A built status document.
struct StatusDocument {
  // The YAML form; empty when encoding failed.
  std::string YAML;
  // The document itself, the caller's own: its conditions are copies.
  communication::NuvraNodeStatus Status;
  // Why YAML is empty.
  std::optional<Error> Err;
};

// What building a document takes from outside the process. Empty members
// mean the real ones: the system clock and the stamped build information.
struct StatusSources {
  const Clock* clock = nullptr;
  std::function<version::Info()> buildInfo;
};

// Which component a report is of: its condition type prefix, its name
// ("agent" or "seeder") and the annotation key its status goes under.
struct StatusComponent {
  std::string_view prefix;
  std::string_view name;
  std::string_view annotationKey;
};

// What a component's document carries beside its configuration and
// conditions.
struct StatusValues {
  std::string_view nodeName;
  std::string_view binarySha;
  communication::Time start{};
  std::string_view agentBinarySha;
  std::string_view agentConfigSha;
  DigestMap agentExtensionSha;
};

// Builds the document of a component from the configuration (null: none;
// only its identity fields and digests are read), the caller's values and
// a snapshot of the process-wide condition registry.
StatusDocument GenerateStatus(config::Config* cfg, std::string_view nodeName,
                              std::string_view binarySha, communication::Time start,
                              std::string_view agentBinarySha, std::string_view agentConfigSha,
                              const DigestMap& agentExtensionSha);

// The same over the given registry. The masters' secrets cycle builds the
// agent's master status object with it.
StatusDocument generateStatus(config::Config* cfg, const StatusValues& values,
                              const conditions::ConditionRegistry& registry,
                              const StatusSources& sources = {});

// The Kubernetes step of reporting: (configuration or null, component, node
// name, document). It logs its own failures at DEBUG and returns nothing.
using KubernetesStatusReporter =
    std::function<void(config::Config*, const StatusComponent& component, std::string_view nodeName,
                       const communication::NuvraNodeStatus& status)>;

// What reporting takes from outside the process; empty members are the
// real ones.
struct StatusReportEnv {
  StatusSources sources;
  KubernetesStatusReporter kubernetes;
  // The directory whose "nuvra" subdirectory takes the status file while
  // there is no configuration.
  std::string defaultVarLibDir = "/var/lib";
};

// The real Kubernetes step: the Node object's status, or the NuvraNode
// resource when the Node cannot take it. Does nothing without a
// configuration.
void reportStatusToKubernetes(config::Config* cfg, std::string_view prefix,
                              std::string_view component, std::string_view annotationKey,
                              std::string_view nodeName,
                              const communication::NuvraNodeStatus& status);

// One cycle's report of a component ("agent" or "seeder"): builds the
// document from the process-wide registry, then puts its YAML into the
// secret store (a master's seeder only: a store is given, "is_master" is
// true and "node_ordinal" is 0 or more), hands it to the Kubernetes API,
// and writes the local status file <var_lib_dir>/nuvra/status-<component>.yaml.
// Store and file failures are logged at ERROR, Kubernetes failures at DEBUG.
void reportConditions(config::Config* cfg, object_store::ObjectStore* store,
                      const StatusComponent& component, const StatusValues& values);

// The same with the given surroundings and registry.
void reportConditionsWith(const StatusReportEnv& env, const conditions::ConditionRegistry& registry,
                          config::Config* cfg, object_store::ObjectStore* store,
                          const StatusComponent& component, const StatusValues& values);

// The master status object's key of a component, "data/master/status-master-
// <component>-<ordinal>.yaml"; nullopt for a negative ordinal.
std::optional<std::string> masterStatusKey(std::string_view component, int64_t ordinal);

// The local status file of a component: <varLibDir>/nuvra/status-<component>.yaml.
std::string statusFilePath(std::string_view varLibDir, std::string_view component);

// Replaces path with data in one step, so that readers never see a part of
// a document: missing parent directories are made with mode 0755, the
// file gets mode 0644 whatever the umask, and a failure leaves the old file.
[[nodiscard]] Status writeStatusFile(const std::string& path, std::string_view data);

}  // namespace nuvra::cmd
