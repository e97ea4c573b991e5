#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/pkg/communication/condition.h"

namespace nuvra::communication {

// The build of a component, one to one from its build information.
struct NuvraVersion {
  std::string Version;
  std::string BuildNumber;
  std::string BuildDate;
  std::string GitCommit;
  std::string GitBranch;
  std::string GitTreeState;
  std::string GoVersion;
  std::string Compiler;
  std::string Platform;

  friend bool operator==(const NuvraVersion&, const NuvraVersion&) = default;
};

// The status document of one component ("agent" or "seeder") of a node.
// Readers outside the node rely on its field names and order.
struct NuvraNodeStatus {
  std::string ClusterName;
  std::string Location;
  std::string NodeGroup;
  int64_t NodeOrdinal = 0;
  std::string NodeIdentifier;
  std::string NodeName;
  int64_t MasterNumber = 0;
  std::string BinarySha256;
  std::string ConfigSha256;
  std::map<std::string, std::string> ExtensionSha256;
  NuvraVersion Version;
  Time StartTime{};
  Time LastHeartbeatTime{};
  std::vector<NuvraCondition> Conditions;
  std::string AgentBinarySha256;
  std::string AgentConfigSha256;
  std::map<std::string, std::string> AgentExtensionSha256;

  friend bool operator==(const NuvraNodeStatus&, const NuvraNodeStatus&) = default;
};

// The YAML form: keys in field order, map keys sorted, every empty value
// left out except "nodeOrdinal", zero times left out too.
[[nodiscard]] Result<std::string> ToYAML(const NuvraNodeStatus& status);

// The compact JSON form: the same keys, except that the version's platform
// is "platform " (with its trailing blank), and both times always written
// (an unset one as 0001-01-01T00:00:00Z).
[[nodiscard]] Result<std::string> ToJSON(const NuvraNodeStatus& status);

}  // namespace nuvra::communication
