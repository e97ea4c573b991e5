/*
 * Reports a status document to the Node object in Kubernetes and passes the outcome on to the
 * NuvraNode step. One report loads the kubelet's kubeconfig, sets a common deadline, reads the
 * Node, compares its identity labels, and patches its status with a body built from the Node just
 * read. The Node counts as reported when there was neither a label conflict nor an error. No state
 * is kept between reports: what was reported earlier is recognised by the type prefix of the
 * Node's conditions.
 */
#include "agent/cmd/kubernetes_report.h"

#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/cmd/cmd.h"
#include "platform/kubernetes/json.h"

namespace nuvra::cmd {

using nlohmann::ordered_json;

namespace {

// Rounds down, so 03:04:05.5 becomes 03:04:05 and the result is never later than the time given.
kubernetes::Time Seconds(communication::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::string Label(std::string_view name) { return std::string(kLabelPrefix) + std::string(name); }

}  // namespace

KubernetesReportConfig kubernetesReportConfigFrom(const config::Config& cfg) {
  KubernetesReportConfig out;
  out.VarLibDir = cfg.VarLibDir();
  out.Location = cfg.Location();
  out.NodeGroup = cfg.NodeGroup();
  out.NodeOrdinal = cfg.NodeOrdinal();
  out.NodeIdentifier = cfg.NodeIdentifier();
  return out;
}

std::string validKubernetesLabelValue(std::string_view text) {
  if (text.empty() || text.size() > 63) return "";
  // FullMatch ties the pattern to both ends, so "a b" fails although parts of it would match. The
  // piece carries its length, so the text needs no terminating zero.
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), labelValueRegexp())) {
    return "";
  }
  return std::string(text);
}

std::string nodeOrdinalText(int64_t ordinal) {
  return ordinal >= 0 ? std::to_string(ordinal) : std::string();
}

kubernetes::NodeCondition toNodeCondition(const communication::NuvraCondition& c) {
  // The fields are filled by position. Heartbeat comes before transition, and as both have the
  // same type, swapping them would still compile.
  return {c.Type,   c.Status, Seconds(c.LastHeartbeatTime), Seconds(c.LastTransitionTime),
          c.Reason, c.Message};
}

// A label conflicts when it is present, not empty and different. An ordinal of -1 has the text "",
// so a label "3" conflicts with it. Empty labels are passed over because nodeStatusPatch itself
// writes "" for a value that is no valid label.
bool nodeLabelsConflict(const kubernetes::Node& node, const KubernetesReportConfig& config) {
  const auto& labels = node.Metadata.Labels;
  if (labels.empty()) return false;
  const std::pair<std::string, std::string> identity[] = {
      {Label("location"), config.Location},
      {Label("node-group"), config.NodeGroup},
      {Label("node-ordinal"), nodeOrdinalText(config.NodeOrdinal)},
      {Label("node-identifier"), config.NodeIdentifier},
  };
  for (const auto& [key, value] : identity) {
    auto it = labels.find(key);
    if (it != labels.end() && !it->second.empty() && it->second != value) return true;
  }
  return false;
}

Result<std::string> nodeStatusPatch(const kubernetes::Node& node,
                                    const KubernetesReportConfig& config, std::string_view prefix,
                                    std::string_view annotationKey,
                                    const communication::NuvraNodeStatus& status) {
  // Conditions travel in the patch's status section, so the annotation carries the document
  // without them.
  communication::NuvraNodeStatus without_conditions = status;
  without_conditions.Conditions.clear();
  auto annotation = communication::ToJSON(without_conditions);
  if (!annotation) return std::unexpected(annotation.error());

  const std::pair<std::string, std::string> identity[] = {
      {Label("location"), config.Location},
      {Label("node-group"), config.NodeGroup},
      {Label("node-ordinal"), nodeOrdinalText(config.NodeOrdinal)},
      {Label("node-identifier"), config.NodeIdentifier},
  };
  kubernetes::ObjectMeta meta;
  for (const auto& [key, value] : identity) {
    // The annotation keeps what a label cannot hold: "group-" gives an empty label and the
    // annotation "group-".
    meta.Labels[key] = validKubernetesLabelValue(value);
    meta.Annotations[key] = value;
  }
  meta.Annotations[std::string(annotationKey)] = *annotation;

  // Starts with the Node's conditions under this prefix and loses those reported now. If the Node
  // has NuvraAgentKubeletReady and NuvraAgentKubernetesReady and the status has just the first,
  // the second remains and is deleted. NuvraSeederAgentReady does not start with "NuvraAgent" and
  // is left alone.
  std::set<std::string> stale;
  for (const auto& c : node.Conditions) {
    if (c.Type.starts_with(prefix)) stale.insert(c.Type);
  }
  // An empty list rather than null: null would remove every condition of
  // the Node, the kubelet's included.
  ordered_json conditions = ordered_json::array();
  for (const auto& c : status.Conditions) {
    stale.erase(c.Type);
    conditions.push_back(kubernetes::ToJSON(toNodeCondition(c)));
  }
  for (const auto& type : stale) {
    // A strategic merge joins conditions by type, so leaving one out would keep it on the Node;
    // removal needs this directive.
    conditions.push_back(ordered_json{{"$patch", "delete"}, {"type", type}});
  }
  ordered_json body = ordered_json::object();
  body["metadata"] = kubernetes::ToJSON(meta);
  body["status"] = ordered_json{{"conditions", conditions}};
  return body.dump();
}

std::pair<bool, std::optional<Error>> reportConditionsToKubernetesAPINode(
    const kubernetes::Clientset& clientset, const KubernetesReportConfig& config,
    std::string_view prefix, std::string_view annotationKey, std::string_view nodeName,
    const communication::NuvraNodeStatus& status) {
  auto node = clientset.GetNode(nodeName);
  if (!node) {
    return {false, Error::Wrap(node.error(), Sprintf("Error getting Node %v", nodeName))};
  }
  // An answer without a name is treated as a missing Node, which makes the caller fall back to the
  // NuvraNode resource.
  if (node->Metadata.Name.empty()) {
    return {false, Error(Sprintf("Node %v not found", nodeName), ErrorKind::kNotExist)};
  }
  // Judged on the labels as read, because the patch below overwrites them with this node's own
  // identity.
  bool conflict = nodeLabelsConflict(*node, config);
  auto body = nodeStatusPatch(*node, config, prefix, annotationKey, status);
  if (!body) return {conflict, body.error()};
  auto patched =
      clientset.PatchNode(nodeName, kubernetes::kStrategicMergePatchType, *body, "status");
  if (!patched) return {conflict, patched.error()};
  return {conflict, std::nullopt};
}

void reportConditionsToKubernetesAPI(const KubernetesReportConfig* config, std::string_view prefix,
                                     std::string_view component, std::string_view annotationKey,
                                     std::string_view nodeName,
                                     const communication::NuvraNodeStatus& status) {
  if (config == nullptr) return;
  std::string path = config->VarLibDir;
  // "/var/lib" and "/var/lib/" lead to the same file. An empty directory gives the relative path
  // kubelet/kubeconfig.
  if (!path.empty() && !path.ends_with("/")) path += "/";
  path += "kubelet/kubeconfig";

  // Both the Node and the NuvraNode step depend on this configuration, so a failure here ends the
  // whole report.
  auto restConfig = kubernetes::BuildConfigFromKubeconfig(path);
  if (!restConfig) {
    logger.Debugf("Cannot load kubernetes config from %q for writing conditions", path);
    return;
  }
  // One limit for every request of this report, so that an API server that
  // accepts connections and never answers costs the cycle this much at most.
  // The transport measures the limit on the system's monotonic clock.
  restConfig->Deadline = SystemClock().MonotonicNow() + config->Timeout.chrono();
  auto clientset = kubernetes::NewClientsetForConfig(*restConfig);
  if (!clientset) {
    logger.Debugf("Cannot create kubernetes client set from %q for writing conditions", path);
    return;
  }

  // Stays false when there is no node name, so the NuvraNode step then writes its record.
  bool nodeReported = false;
  if (!nodeName.empty()) {
    auto [conflict, err] = reportConditionsToKubernetesAPINode(*clientset, *config, prefix,
                                                               annotationKey, nodeName, status);
    nodeReported = !conflict && !err;
    if (err) {
      logger.Debugf("Error trying to report conditions via Kubernetes API to a node %q: %v",
                    nodeName, *err);
    }
  }
  // Runs whatever the Node step gave. restConfig carries the deadline set above, so time spent on
  // the Node is no longer available here.
  reportConditionsToNuvraNodeCRD(*restConfig, *config, component, nodeName, status, nodeReported);
}

}  // namespace nuvra::cmd
