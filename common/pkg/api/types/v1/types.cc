/*
 * Turns NuvraNode, its components and its lists into compact JSON and back. Writing goes from the
 * public ToJSON overloads down through NodeJSON, ComponentJSON and the small helpers, which build
 * ordered_json so that keys keep the order of the assignments. Reading goes from Parse through
 * NodeFromJSONValue to ComponentFromJSON, and the first error ends the whole decode, so callers
 * get a complete object or an error. Both directions spell the keys as literals, so a new field
 * needs a line in the writer and one in the reader to survive a round trip.
 */
#include "common/pkg/api/types/v1/types.h"

#include <nlohmann/json.hpp>

#include "common/pkg/api/types/v1/register.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/kubernetes/json.h"

namespace nuvra::v1 {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Two levels are needed: CAT expands __LINE__ to its number first, then CAT2 pastes it. With a
// single level the variable would be named try___LINE__ everywhere, and a second use in one scope
// would not compile.
#define NUVRA_V1_CAT2(a, b) a##b
#define NUVRA_V1_CAT(a, b) NUVRA_V1_CAT2(a, b)
// Evaluates expr once, returns its error from the enclosing function, or else moves the value into
// lhs. It expands to several statements, so it needs braces under an if or for, and two uses may
// not share a source line in one scope. The lhs is evaluated after the error check, so a failed
// decode leaves the target untouched.
#define NUVRA_TRY(lhs, expr)                                                                       \
  auto NUVRA_V1_CAT(try_, __LINE__) = (expr);                                                      \
  if (!NUVRA_V1_CAT(try_, __LINE__)) return std::unexpected(NUVRA_V1_CAT(try_, __LINE__).error()); \
  lhs = std::move(*NUVRA_V1_CAT(try_, __LINE__))

// A list of pairs that each start with a text becomes a JSON object, with the keys in the order
// given here.
ordered_json VersionJSON(const NuvraComponentVersion& v) {
  return ordered_json{
      {"version", v.Version},     {"buildNumber", v.BuildNumber}, {"buildDate", v.BuildDate},
      {"gitCommit", v.GitCommit}, {"gitBranch", v.GitBranch},     {"gitTreeState", v.GitTreeState},
      {"goVersion", v.GoVersion}, {"compiler", v.Compiler},       {"platform", v.Platform}};
}

// The two times are written even when unset, where they show as null; the three texts are left out
// when empty. A command with type "restart", uuid "u-1" and nothing else therefore has four keys.
ordered_json CommandJSON(const NuvraComponentCommandStatus& c) {
  ordered_json j = ordered_json::object();
  if (!c.Type.empty()) j["type"] = c.Type;
  if (!c.UUID.empty()) j["uuid"] = c.UUID;
  j["createTime"] = kubernetes::TimeToJSON(c.CreateTime);
  j["lastTransitionTime"] = kubernetes::TimeToJSON(c.LastTransitionTime);
  if (!c.Status.empty()) j["status"] = c.Status;
  return j;
}

// The assignment order is the key order in the output, so moving a line changes the text that
// readers see. Fields behind an empty() check are left out when empty; the others appear even as
// "" or null, because readers count on those keys.
ordered_json ComponentJSON(const NuvraComponent& c) {
  ordered_json j = ordered_json::object();
  j["clusterName"] = c.ClusterName;
  j["location"] = c.Location;
  j["nodeGroup"] = c.NodeGroup;
  j["nodeOrdinal"] = c.NodeOrdinal;
  j["nodeName"] = c.NodeName;
  j["nodeIdentifier"] = c.NodeIdentifier;
  j["version"] = VersionJSON(c.Version);
  j["startTime"] = kubernetes::TimeToJSON(c.StartTime);
  j["lastHeartbeatTime"] = kubernetes::TimeToJSON(c.LastHeartbeatTime);
  j["binarySha256"] = c.BinarySha256;
  j["configSha256"] = c.ConfigSha256;
  if (!c.ExtensionSha256.empty()) j["extensionSha256"] = c.ExtensionSha256;
  j["masterNumber"] = c.MasterNumber;
  // An empty list leaves the key out altogether, rather than writing [].
  if (!c.Conditions.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& cond : c.Conditions) list.push_back(kubernetes::ToJSON(cond));
    j["conditions"] = list;
  }
  if (!c.Commands.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& cmd : c.Commands) list.push_back(CommandJSON(cmd));
    j["commands"] = list;
  }
  if (!c.AgentBinarySha256.empty()) j["agentBinarySha256"] = c.AgentBinarySha256;
  if (!c.AgentConfigSha256.empty()) j["agentConfigSha256"] = c.AgentConfigSha256;
  if (!c.AgentExtensionSha256.empty()) j["agentExtensionSha256"] = c.AgentExtensionSha256;
  return j;
}

ordered_json NodeJSON(const NuvraNode& n) {
  ordered_json out = ordered_json::object();
  if (!n.APIVersion.empty()) out["apiVersion"] = n.APIVersion;
  if (!n.Kind.empty()) out["kind"] = n.Kind;
  // The cast narrows the node to its metadata part, so the comparison and the ToJSON call ignore
  // the type fields and the components. Metadata equal to a default-made one counts as empty.
  const auto& meta = static_cast<const kubernetes::ObjectMeta&>(n);
  if (meta != kubernetes::ObjectMeta{}) out["metadata"] = kubernetes::ToJSON(meta);
  ordered_json components = ordered_json::object();
  // The map iterates in name order, so "agent" is written before "seeder" whatever the order of
  // insertion.
  for (const auto& [name, c] : n.Components) components[name] = ComponentJSON(c);
  out["components"] = components;
  return out;
}

Result<NuvraComponentVersion> VersionFromJSON(const json& j) {
  NuvraComponentVersion v;
  NUVRA_TRY(v.Version, kubernetes::TextMember(j, "version"));
  NUVRA_TRY(v.BuildNumber, kubernetes::TextMember(j, "buildNumber"));
  NUVRA_TRY(v.BuildDate, kubernetes::TextMember(j, "buildDate"));
  NUVRA_TRY(v.GitCommit, kubernetes::TextMember(j, "gitCommit"));
  NUVRA_TRY(v.GitBranch, kubernetes::TextMember(j, "gitBranch"));
  NUVRA_TRY(v.GitTreeState, kubernetes::TextMember(j, "gitTreeState"));
  NUVRA_TRY(v.GoVersion, kubernetes::TextMember(j, "goVersion"));
  NUVRA_TRY(v.Compiler, kubernetes::TextMember(j, "compiler"));
  NUVRA_TRY(v.Platform, kubernetes::TextMember(j, "platform"));
  return v;
}

// An absent key gives the zero time without an error. On a value that is not an object, find also
// returns end(), so a null item reads as having no times.
Result<Time> TimeMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return Time{};
  return kubernetes::TimeFromJSON(*it);
}

// Decodes one entry of "components". Plain texts and times go through the member helpers, which
// return their error directly, while the nested object and the two lists go through f, which keeps
// the error until it is asked for. That is why f.ok() is checked at two points in between.
Result<NuvraComponent> ComponentFromJSON(const json& j) {
  if (!j.is_object()) {
    return std::unexpected(Error("component is not an object", ErrorKind::kInvalid));
  }
  using kubernetes::TextMember;
  NuvraComponent c;
  NUVRA_TRY(c.ClusterName, TextMember(j, "clusterName"));
  NUVRA_TRY(c.Location, TextMember(j, "location"));
  NUVRA_TRY(c.NodeGroup, TextMember(j, "nodeGroup"));
  NUVRA_TRY(c.NodeOrdinal, TextMember(j, "nodeOrdinal"));
  NUVRA_TRY(c.NodeName, TextMember(j, "nodeName"));
  NUVRA_TRY(c.NodeIdentifier, TextMember(j, "nodeIdentifier"));
  // Objects and lists of another type, or holding items of another type,
  // are errors that name them.
  const ::nuvra::json::Fields f(j, "NuvraComponent");
  // A null version is skipped and leaves all nine texts empty. If the lookup itself failed, f is
  // no longer ok, the block is skipped as well, and the check below returns the error.
  if (const auto version = f.Object("version"); f.ok() && !version.json().is_null()) {
    NUVRA_TRY(c.Version, VersionFromJSON(version.json()));
  }
  if (!f.ok()) return std::unexpected(f.status().error());
  NUVRA_TRY(c.StartTime, TimeMember(j, "startTime"));
  NUVRA_TRY(c.LastHeartbeatTime, TimeMember(j, "lastHeartbeatTime"));
  NUVRA_TRY(c.BinarySha256, TextMember(j, "binarySha256"));
  NUVRA_TRY(c.ConfigSha256, TextMember(j, "configSha256"));
  NUVRA_TRY(c.ExtensionSha256, kubernetes::TextMapMember(j, "extensionSha256"));
  NUVRA_TRY(c.MasterNumber, TextMember(j, "masterNumber"));
  for (const ::nuvra::json::Fields& item : f.Objects("conditions")) {
    kubernetes::NodeCondition cond;
    // A null item is decoded as an empty object, so it still takes its place in the list.
    NUVRA_TRY(cond, kubernetes::NodeConditionFromJSON(item.json().is_null() ? json::object()
                                                                            : item.json()));
    c.Conditions.push_back(std::move(cond));
  }
  for (const ::nuvra::json::Fields& item : f.Objects("commands")) {
    const json& cmdJSON = item.json();
    NuvraComponentCommandStatus cmd;
    NUVRA_TRY(cmd.Type, TextMember(cmdJSON, "type"));
    NUVRA_TRY(cmd.UUID, TextMember(cmdJSON, "uuid"));
    NUVRA_TRY(cmd.CreateTime, TimeMember(cmdJSON, "createTime"));
    NUVRA_TRY(cmd.LastTransitionTime, TimeMember(cmdJSON, "lastTransitionTime"));
    NUVRA_TRY(cmd.Status, TextMember(cmdJSON, "status"));
    c.Commands.push_back(std::move(cmd));
  }
  // Objects() hands back only items to loop over, so a problem with either list shows up in f
  // alone. This check has to follow both loops; without it a malformed list would pass as a
  // decoded one.
  if (!f.ok()) return std::unexpected(f.status().error());
  NUVRA_TRY(c.AgentBinarySha256, TextMember(j, "agentBinarySha256"));
  NUVRA_TRY(c.AgentConfigSha256, TextMember(j, "agentConfigSha256"));
  NUVRA_TRY(c.AgentExtensionSha256, kubernetes::TextMapMember(j, "agentExtensionSha256"));
  return c;
}

Result<NuvraNode> NodeFromJSONValue(const json& j) {
  if (!j.is_object())
    return std::unexpected(Error("NuvraNode is not an object", ErrorKind::kInvalid));
  NuvraNode n;
  // Assigning through the base reference fills only the type fields and leaves the rest of the
  // node as it was; the metadata below is filled the same way.
  NUVRA_TRY(static_cast<kubernetes::TypeMeta&>(n), kubernetes::TypeMetaFromJSON(j));
  if (auto it = j.find("metadata"); it != j.end()) {
    NUVRA_TRY(static_cast<kubernetes::ObjectMeta&>(n), kubernetes::ObjectMetaFromJSON(*it));
  }
  // A null "components" counts as absent and gives an empty map, but any other type that is not an
  // object, such as [], is an error.
  if (auto it = j.find("components"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected(Error("components is not an object", ErrorKind::kInvalid));
    }
    for (const auto& [name, value] : it->items()) {
      // A null component is dropped before the map is touched, so {"agent":null} leaves no "agent"
      // entry. ComponentFromJSON would reject the null and fail the whole node.
      if (value.is_null()) continue;
      NUVRA_TRY(n.Components[name], ComponentFromJSON(value));
    }
  }
  return n;
}

// Replaces the parser's own error with a fixed text of kind kInvalid. The leading :: is needed
// because plain json names the nlohmann type in this namespace and hides nuvra::json.
Result<json> Parse(std::string_view text) {
  auto j = ::nuvra::json::Parse(text);
  if (!j) return std::unexpected(Error("invalid JSON", ErrorKind::kInvalid));
  return j;
}

}  // namespace

// Splits APIVersion, so "core.nuvra.example/v1" gives that group and version "v1". If it cannot be
// parsed, group and version are empty and only Kind is kept; the caller gets no error.
kubernetes::GroupVersionKind NuvraNode::GetGroupVersionKind() const {
  auto gv = kubernetes::ParseGroupVersion(APIVersion);
  return gv ? gv->WithKind(Kind) : kubernetes::GroupVersionKind{"", "", Kind};
}

std::unique_ptr<NuvraNode> NuvraNode::DeepCopyObject() const {
  // Every member is a value, so a copy shares nothing.
  return std::make_unique<NuvraNode>(*this);
}

kubernetes::GroupVersionKind NuvraNodeList::GetGroupVersionKind() const {
  auto gv = kubernetes::ParseGroupVersion(APIVersion);
  return gv ? gv->WithKind(Kind) : kubernetes::GroupVersionKind{"", "", Kind};
}

// Items holds nodes by value, so the copy constructor duplicates each of them.
std::unique_ptr<NuvraNodeList> NuvraNodeList::DeepCopyObject() const {
  return std::make_unique<NuvraNodeList>(*this);
}

// dump() without arguments writes one line with no added spaces. It throws on text that is not
// valid UTF-8, so the node's strings must be UTF-8.
std::string ToJSON(const NuvraNode& node) { return NodeJSON(node).dump(); }

std::string ToJSON(const NuvraComponent& component) { return ComponentJSON(component).dump(); }

std::string ToJSON(const NuvraNodeList& list) {
  ordered_json out = ordered_json::object();
  if (!list.APIVersion.empty()) out["apiVersion"] = list.APIVersion;
  if (!list.Kind.empty()) out["kind"] = list.Kind;
  const auto& meta = static_cast<const kubernetes::ListMeta&>(list);
  if (meta != kubernetes::ListMeta{}) out["metadata"] = kubernetes::ToJSON(meta);
  ordered_json items = ordered_json::array();
  // Each item carries its own apiVersion and kind when set; "items" is written as [] for an empty
  // list.
  for (const auto& item : list.Items) items.push_back(NodeJSON(item));
  out["items"] = items;
  return out.dump();
}

Result<NuvraNode> NuvraNodeFromJSON(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  return NodeFromJSONValue(*j);
}

Result<NuvraNodeList> NuvraNodeListFromJSON(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(Error("list is not an object", ErrorKind::kInvalid));
  NuvraNodeList list;
  NUVRA_TRY(static_cast<kubernetes::TypeMeta&>(list), kubernetes::TypeMetaFromJSON(*j));
  if (auto it = j->find("metadata"); it != j->end()) {
    NUVRA_TRY(static_cast<kubernetes::ListMeta&>(list), kubernetes::ListMetaFromJSON(*it));
  }
  const ::nuvra::json::Fields f(*j, "NuvraNodeList");
  for (const ::nuvra::json::Fields& item : f.Objects("items")) {
    NuvraNode n;
    // NodeFromJSONValue refuses anything but an object, so a null item is swapped for {} and
    // becomes an empty node. This differs from a null component, which is dropped.
    NUVRA_TRY(n, NodeFromJSONValue(item.json().is_null() ? json::object() : item.json()));
    list.Items.push_back(std::move(n));
  }
  // Returning through f gives an error noted while reading "items" a way out; returning the list
  // directly would lose it.
  return f.Finish(std::move(list));
}

#undef NUVRA_TRY
#undef NUVRA_V1_CAT
#undef NUVRA_V1_CAT2

}  // namespace nuvra::v1
