#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/kubernetes/meta.h"
#include "platform/kubernetes/scheme.h"

// The cluster-scoped custom resource NuvraNode (group core.nuvra.example,
// version v1) in which a node's components keep their status while the
// Node object cannot take it. Outside readers (the cluster's controller)
// rely on the JSON keys, their order and which of them are always written.
namespace nuvra::v1 {

using kubernetes::Time;

// The build of a component; all nine texts are always written.
struct NuvraComponentVersion {
  std::string Version;
  std::string BuildNumber;
  std::string BuildDate;
  std::string GitCommit;
  std::string GitBranch;
  std::string GitTreeState;
  std::string GoVersion;
  std::string Compiler;
  std::string Platform;
  friend bool operator==(const NuvraComponentVersion&, const NuvraComponentVersion&) = default;
};

// A command's state, kept for writers and readers outside this system.
struct NuvraComponentCommandStatus {
  std::string Type;
  std::string UUID;
  Time CreateTime{};
  Time LastTransitionTime{};
  std::string Status;
  friend bool operator==(const NuvraComponentCommandStatus&,
                         const NuvraComponentCommandStatus&) = default;
};

// One component's record ("agent", "seeder").
struct NuvraComponent {
  std::string ClusterName;
  std::string Location;
  std::string NodeGroup;
  std::string NodeOrdinal;
  std::string NodeName;
  std::string NodeIdentifier;
  NuvraComponentVersion Version;
  Time StartTime{};
  Time LastHeartbeatTime{};
  std::string BinarySha256;
  std::string ConfigSha256;
  std::map<std::string, std::string> ExtensionSha256;
  std::string MasterNumber;
  std::vector<kubernetes::NodeCondition> Conditions;  // merged by "type"
  std::vector<NuvraComponentCommandStatus> Commands;  // merged by "uuid"
  std::string AgentBinarySha256;
  std::string AgentConfigSha256;
  std::map<std::string, std::string> AgentExtensionSha256;
  friend bool operator==(const NuvraComponent&, const NuvraComponent&) = default;
};

// The object: type information and object metadata embedded, so their
// fields and accessors (Name, GetName, SetLabels, Kind...) are the object's.
struct NuvraNode : kubernetes::TypeMeta, kubernetes::ObjectMeta {
  std::map<std::string, NuvraComponent> Components;

  kubernetes::GroupVersionKind GetGroupVersionKind() const;
  // A copy that shares nothing with this object.
  std::unique_ptr<NuvraNode> DeepCopyObject() const;
  friend bool operator==(const NuvraNode&, const NuvraNode&) = default;
};

struct NuvraNodeList : kubernetes::TypeMeta, kubernetes::ListMeta {
  std::vector<NuvraNode> Items;

  const kubernetes::ListMeta& GetListMeta() const { return *this; }
  kubernetes::GroupVersionKind GetGroupVersionKind() const;
  std::unique_ptr<NuvraNodeList> DeepCopyObject() const;
  friend bool operator==(const NuvraNodeList&, const NuvraNodeList&) = default;
};

// Compact JSON: "apiVersion", "kind" (each left out when empty), "metadata"
// (left out when empty) and "components" (always, {} when none).
std::string ToJSON(const NuvraNode& node);
std::string ToJSON(const NuvraNodeList& list);
std::string ToJSON(const NuvraComponent& component);
[[nodiscard]] Result<NuvraNode> NuvraNodeFromJSON(std::string_view json);
[[nodiscard]] Result<NuvraNodeList> NuvraNodeListFromJSON(std::string_view json);

}  // namespace nuvra::v1
