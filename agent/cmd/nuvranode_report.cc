/*
 * Publishes a node's status as a NuvraNode object through the Kubernetes API, or withdraws it. A
 * reporting call first makes sure the custom resource definition exists, then looks the object up
 * by the configured node identifier. When nodeReported is false, the component's record is written
 * by creating the object or merge-patching it. When it is true, the component's entry is removed,
 * or the whole object is deleted if no other component has a recent heartbeat. Components share
 * one object, so each write carries only the caller's own entry. Failures while reporting are
 * logged at debug level or dropped, and the caller gets no result.
 */
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/cmd/cmd.h"
#include "agent/cmd/kubernetes_report.h"
#include "agent/gen/templates/templates.h"
#include "common/pkg/api/types/v1/register.h"
#include "common/pkg/api/types/v1/types.h"
#include "platform/yaml/yaml.h"

namespace nuvra::cmd {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kCRDAsset = "templates/addons-fixed/000-crd.yaml";
constexpr auto kStaleComponentAge = std::chrono::seconds(120);

// Walks the parsed YAML tree recursively. ordered_json keeps map keys in insertion order, so the
// output follows the order in which the map is iterated.
ordered_json ValueToJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kFloat:
      return v.AsFloat();
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kList: {
      // Starting from an explicit array makes an empty list come out as [] and not as null; the
      // map case does the same with {}.
      ordered_json out = ordered_json::array();
      for (const auto& item : v.AsList()) out.push_back(ValueToJSON(item));
      return out;
    }
    case Value::Kind::kMap: {
      ordered_json out = ordered_json::object();
      for (const auto& [key, item] : v.AsMap()) out[key] = ValueToJSON(item);
      return out;
    }
  }
  return nullptr;
}

// An empty name addresses the collection, as the POST calls need. Callers that send a body set
// ContentType and Body themselves.
kubernetes::ResourceRequest Request(std::string verb, std::string_view resource,
                                    std::string_view name = "") {
  kubernetes::ResourceRequest r;
  r.Verb = std::move(verb);
  r.Resource = std::string(resource);
  r.Name = std::string(name);
  return r;
}

Result<std::shared_ptr<kubernetes::RESTClient>> ClientFor(const kubernetes::RestConfig& config,
                                                          const kubernetes::GroupVersion& gv) {
  registerNuvraNodeTypes();
  return kubernetes::UnversionedRESTClientFor(config, gv, "/apis");
}

v1::NuvraComponent ComponentRecord(const KubernetesReportConfig& config, std::string_view nodeName,
                                   const communication::NuvraNodeStatus& status) {
  v1::NuvraComponent c;
  c.ClusterName = status.ClusterName;
  c.Location = config.Location;
  c.NodeGroup = config.NodeGroup;
  c.NodeOrdinal = nodeOrdinalText(config.NodeOrdinal);
  c.NodeName = std::string(nodeName);
  c.NodeIdentifier = "";
  const auto& v = status.Version;
  // Filled by position, so the order here must match the field order of the target type.
  c.Version = {v.Version,      v.BuildNumber, v.BuildDate, v.GitCommit, v.GitBranch,
               v.GitTreeState, v.GoVersion,   v.Compiler,  v.Platform};
  // Both times are cut down to whole seconds: 10:00:05.9 becomes 10:00:05. A stored heartbeat can
  // thus look up to a second older than it was.
  c.StartTime = std::chrono::floor<std::chrono::seconds>(status.StartTime);
  c.LastHeartbeatTime = std::chrono::floor<std::chrono::seconds>(status.LastHeartbeatTime);
  c.BinarySha256 = status.BinarySha256;
  c.ConfigSha256 = status.ConfigSha256;
  c.MasterNumber = std::to_string(status.MasterNumber);
  for (const auto& cond : status.Conditions) c.Conditions.push_back(toNodeCondition(cond));
  return c;
}

}  // namespace

void registerNuvraNodeTypes() {
  // Both client constructors pass through here on every call; the once flag lets repeated or
  // concurrent calls register the types a single time.
  static std::once_flag once;
  std::call_once(once, [] { (void)v1::AddToScheme(kubernetes::SharedScheme()); });
}

Result<std::shared_ptr<kubernetes::RESTClient>> unversionedRESTClientForNuvraCR(
    const kubernetes::RestConfig& config) {
  return ClientFor(config, v1::SchemeGroupVersion());
}

Result<std::shared_ptr<kubernetes::RESTClient>> unversionedRESTClientForCRD(
    const kubernetes::RestConfig& config) {
  return ClientFor(config, {"apiextensions.k8s.io", "v1"});
}

// The embedded definition is YAML, while the create request is sent as JSON, hence the conversion.
Result<std::string> nuvraNodeCRDBody() {
  auto text = gen_templates::AssetString(kCRDAsset);
  if (!text) return std::unexpected(text.error());
  auto doc = yaml::ReadAny(*text);
  if (!doc) return std::unexpected(Error::Wrap(doc.error(), std::string(kCRDAsset)));
  return ValueToJSON(*doc).dump();
}

Status ensureNuvraNodeCRD(const kubernetes::RestConfig& config) {
  auto client = unversionedRESTClientForCRD(config);
  if (!client) return std::unexpected(client.error());
  auto found = (*client)->Do(Request("GET", "customresourcedefinitions", v1::CRDName));
  // A definition already in the cluster is accepted as it is, without comparing it with the
  // embedded one.
  if (found) return {};
  // Only a not-found answer leads to a create; any other lookup error is returned, since it does
  // not show that the definition is absent.
  if (!kubernetes::IsNotFound(found.error())) return std::unexpected(found.error());
  auto body = nuvraNodeCRDBody();
  if (!body) return std::unexpected(body.error());
  auto create = Request("POST", "customresourcedefinitions");
  create.ContentType = kubernetes::kJSONContentType;
  create.Body = std::move(*body);
  auto created = (*client)->Do(create);
  if (!created) return std::unexpected(created.error());
  return {};
}

void reportConditionsToNuvraNodeCRD(const kubernetes::RestConfig& restConfig,
                                    const KubernetesReportConfig& config,
                                    std::string_view component, std::string_view nodeName,
                                    const communication::NuvraNodeStatus& status,
                                    bool nodeReported) {
  const std::string& id = config.NodeIdentifier;
  if (id.empty()) {
    logger.Debug(
        "Nuvra node identifier is not defined, skipping condition reporting via "
        "NuvraNode CRD");
    return;
  }
  // A definition that cannot be made shows in the failures of the requests
  // below, which are logged.
  (void)ensureNuvraNodeCRD(restConfig);

  auto client = unversionedRESTClientForNuvraCR(restConfig);
  if (!client) {
    logger.Debugf(
        "Cannot create a Kubernetes REST client to report conditions via NuvraNode "
        "CRD: %v",
        client.error());
    return;
  }
  const kubernetes::RESTClient& rest = **client;

  std::optional<v1::NuvraNode> existing;
  auto found = rest.Do(Request("GET", v1::Plural, id));
  if (found) {
    // A reply of the wrong kind or one that cannot be decoded is turned into a lookup error, so
    // existing is set only from a fully decoded object.
    if (auto kind = rest.CheckKind(*found); !kind) {
      found = std::unexpected(kind.error());
    } else if (auto decoded = v1::NuvraNodeFromJSON(*found); !decoded) {
      found = std::unexpected(decoded.error());
    } else {
      existing = std::move(*decoded);
    }
  }
  if (!found) {
    logger.Debugf("Error response trying to find a NuvraNode CRD by name %q: %v", id,
                  found.error());
  }

  if (!nodeReported) {
    v1::NuvraNode object;
    object.APIVersion = v1::SchemeGroupVersion().String();
    object.Kind = std::string(v1::Kind);
    object.Name = id;
    const std::pair<std::string, std::string> identity[] = {
        {std::string(kLabelPrefix) + "location", config.Location},
        {std::string(kLabelPrefix) + "node-group", config.NodeGroup},
        {std::string(kLabelPrefix) + "node-ordinal", nodeOrdinalText(config.NodeOrdinal)},
        {std::string(kLabelPrefix) + "node-name", std::string(nodeName)},
    };
    // Kubernetes restricts the characters and length of label values, so the label gets an adapted
    // value while the annotation keeps the original text.
    for (const auto& [key, value] : identity) {
      object.Labels[key] = validKubernetesLabelValue(value);
      object.Annotations[key] = value;
    }
    object.Components[std::string(component)] = ComponentRecord(config, nodeName, status);
    std::string body = v1::ToJSON(object);
    // A merge patch leaves keys it does not mention alone, so other components' entries survive,
    // while this component's condition list is replaced as a whole. After any failed lookup the
    // create branch runs instead.
    if (existing) {
      auto patch = Request("PATCH", v1::Plural, id);
      patch.ContentType = kubernetes::kMergePatchType;
      patch.Body = std::move(body);
      if (auto r = rest.Do(patch); !r) {
        logger.Debugf("Error patching NuvraNode CRD object %q: %v", id, r.error());
      }
    } else {
      auto create = Request("POST", v1::Plural);
      create.ContentType = kubernetes::kJSONContentType;
      create.Body = std::move(body);
      if (auto r = rest.Do(create); !r) {
        logger.Debugf("Error creating NuvraNode CRD object %q: %v", id, r.error());
      }
    }
    return;
  }
  // With no decoded object, whether absent or unreadable, nothing is removed.
  if (!existing) return;

  const communication::Time now =
      std::chrono::time_point_cast<communication::Time::duration>(config.clock->Now());
  // With now at 12:00:00 the limit is 11:58:00: a heartbeat at exactly 11:58:00 still counts as
  // alive, one at 11:57:59 does not.
  communication::Time limit = now - kStaleComponentAge;
  bool others_alive = false;
  for (const auto& [name, record] : existing->Components) {
    // The caller's own record is the one being withdrawn, so its fresh heartbeat must not keep the
    // object in place.
    if (name == component) continue;
    if (record.LastHeartbeatTime >= limit) others_alive = true;
  }
  if (others_alive) {
    auto patch = Request("PATCH", v1::Plural, id);
    patch.ContentType = kubernetes::kMergePatchType;
    // In a merge patch null deletes a key, so this drops the one entry under components and keeps
    // the rest.
    patch.Body = ordered_json{{"components", {{std::string(component), nullptr}}}}.dump();
    if (auto r = rest.Do(patch); !r) {
      logger.Debugf("Error patching NuvraNode CRD object %q when deleting component status: %v", id,
                    r.error());
    }
  } else if (auto r = rest.Do(Request("DELETE", v1::Plural, id)); !r) {
    logger.Debugf("Error deleting NuvraNode CRD object %q: %v", id, r.error());
  }
}

}  // namespace nuvra::cmd
