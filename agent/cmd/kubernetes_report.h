#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/pkg/config/config.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "common/pkg/communication/status.h"
#include "platform/kubernetes/kubeconfig.h"
#include "platform/kubernetes/rest_client.h"

// Status reporting to the Kubernetes API: the Node object's status, labels
// and annotations, or the NuvraNode resource when the Node cannot take them.
namespace nuvra::cmd {

// What the Kubernetes reporting reads of the configuration. The caller
// fills it from the loaded configuration (its var_lib_dir and node identity)
// so that this step depends on nothing but these values.
struct KubernetesReportConfig {
  // "nuvra^fixed^var_lib_dir": the kubelet's kubeconfig is
  // <VarLibDir>/kubelet/kubeconfig.
  std::string VarLibDir;
  std::string Location;        // "location"
  std::string NodeGroup;       // "node_group"
  int64_t NodeOrdinal = 0;     // "node_ordinal"
  std::string NodeIdentifier;  // "node_identifier"
  // The limit of all requests of one report together: a stalled API server
  // must not hold the cycle longer than this.
  Duration Timeout{30 * Duration::kSecond};
  // The wall clock of the 120 s rule.
  const Clock* clock = &SystemClock();
};

// The values of a loaded configuration: "nuvra^fixed^var_lib_dir",
// "location", "node_group", "node_ordinal" and "node_identifier".
KubernetesReportConfig kubernetesReportConfigFrom(const config::Config& cfg);

inline constexpr std::string_view kLabelPrefix = "nuvra.example/";

// The text when it is 1 to 63 bytes long and a valid label value, else "".
std::string validKubernetesLabelValue(std::string_view text);

// "node_ordinal" in decimal when 0 or more, else "".
std::string nodeOrdinalText(int64_t ordinal);

// A condition of the status document as a Node condition (whole seconds).
kubernetes::NodeCondition toNodeCondition(const communication::NuvraCondition& condition);

// The Kubernetes step of status reporting: the Node when it can take the
// status, then the NuvraNode resource (written when the Node was not
// reported, cleared when it was). Without a configuration it does nothing;
// every failure is logged at DEBUG and stays inside this step.
void reportConditionsToKubernetesAPI(const KubernetesReportConfig* config, std::string_view prefix,
                                     std::string_view component, std::string_view annotationKey,
                                     std::string_view nodeName,
                                     const communication::NuvraNodeStatus& status);

// The strategic merge patch of the Node's "status" subresource: identity
// labels and annotations, the status annotation, this process's conditions
// and removal directives for the ones it reported before and no longer does.
[[nodiscard]] Result<std::string> nodeStatusPatch(const kubernetes::Node& node,
                                                  const KubernetesReportConfig& config,
                                                  std::string_view prefix,
                                                  std::string_view annotationKey,
                                                  const communication::NuvraNodeStatus& status);

// Whether a label of the Node names another identity than the configuration.
bool nodeLabelsConflict(const kubernetes::Node& node, const KubernetesReportConfig& config);

// Reports to the Node; returns the labels conflict and the error of the
// get or the patch (the patch is sent also when the labels conflict).
std::pair<bool, std::optional<Error>> reportConditionsToKubernetesAPINode(
    const kubernetes::Clientset& clientset, const KubernetesReportConfig& config,
    std::string_view prefix, std::string_view annotationKey, std::string_view nodeName,
    const communication::NuvraNodeStatus& status);

// REST clients for the NuvraNode resource (core.nuvra.example/v1) and for
// the resource definitions (apiextensions.k8s.io/v1), both under "/apis".
[[nodiscard]] Result<std::shared_ptr<kubernetes::RESTClient>> unversionedRESTClientForNuvraCR(
    const kubernetes::RestConfig& config);
[[nodiscard]] Result<std::shared_ptr<kubernetes::RESTClient>> unversionedRESTClientForCRD(
    const kubernetes::RestConfig& config);

// Creates the resource definition "nuvranodes.core.nuvra.example" from the
// built-in add-on file when the cluster answers 404 for it.
[[nodiscard]] Status ensureNuvraNodeCRD(const kubernetes::RestConfig& config);

// The body of the resource definition: the add-on file as JSON.
[[nodiscard]] Result<std::string> nuvraNodeCRDBody();

// Writes (node not reported) or clears (node reported) this component's
// record of the NuvraNode named after the node identifier, deleting the
// object when no other component reported within the last 120 s.
void reportConditionsToNuvraNodeCRD(const kubernetes::RestConfig& restConfig,
                                    const KubernetesReportConfig& config,
                                    std::string_view component, std::string_view nodeName,
                                    const communication::NuvraNodeStatus& status,
                                    bool nodeReported);

// Registers the NuvraNode kinds in the clients' shared scheme (once).
void registerNuvraNodeTypes();

}  // namespace nuvra::cmd
