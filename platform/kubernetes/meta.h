#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The object records of the API that the clients of this system read and
// write, with the JSON forms the API server uses (json.h).
namespace nuvra::kubernetes {

// A point in time at whole seconds, UTC. The default value (the Unix epoch)
// stands for "unset" and is written as null.
using Time = std::chrono::sys_seconds;
inline bool IsZero(Time t) { return t == Time{}; }
// "2006-01-02T15:04:05Z".
std::string FormatTime(Time t);
// RFC 3339 with optional fraction (dropped) and a "Z" or numeric offset.
[[nodiscard]] Result<Time> ParseTime(std::string_view text);

struct TypeMeta {
  std::string APIVersion;
  std::string Kind;
  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

// The subset of object metadata that this system reads or writes. Empty
// members are left out of the JSON form, except creationTimestamp, which is
// written as null when unset, as the standard clients do.
struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  int64_t Generation = 0;
  Time CreationTimestamp{};
  std::optional<Time> DeletionTimestamp;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<std::string> Finalizers;

  const std::string& GetName() const { return Name; }
  void SetName(std::string name) { Name = std::move(name); }
  const std::string& GetNamespace() const { return Namespace; }
  const std::map<std::string, std::string>& GetLabels() const { return Labels; }
  void SetLabels(std::map<std::string, std::string> labels) { Labels = std::move(labels); }
  const std::map<std::string, std::string>& GetAnnotations() const { return Annotations; }
  void SetAnnotations(std::map<std::string, std::string> a) { Annotations = std::move(a); }
  const std::string& GetResourceVersion() const { return ResourceVersion; }
  const std::string& GetUID() const { return UID; }

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

struct ListMeta {
  std::string ResourceVersion;
  std::string Continue;
  std::optional<int64_t> RemainingItemCount;
  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

// A condition of a Node's status. Reason and message are left out when
// empty; the times are always written (null when unset).
struct NodeCondition {
  std::string Type;
  std::string Status;
  Time LastHeartbeatTime{};
  Time LastTransitionTime{};
  std::string Reason;
  std::string Message;
  friend bool operator==(const NodeCondition&, const NodeCondition&) = default;
};

// A Node as far as this system reads it: metadata and status conditions.
struct Node {
  TypeMeta Type;
  ObjectMeta Metadata;
  std::vector<NodeCondition> Conditions;  // status.conditions
};

// The API's answer object for failures and for some deletions.
struct APIStatus {
  std::string Status;  // "Success" or "Failure"
  std::string Message;
  std::string Reason;  // "NotFound", "AlreadyExists", "Invalid"...
  int Code = 0;
};

[[nodiscard]] Result<Node> NodeFromJSON(std::string_view json);
// The JSON form of a status document, or nullopt when the text is not one.
std::optional<APIStatus> APIStatusFromJSON(std::string_view json);

}  // namespace nuvra::kubernetes
