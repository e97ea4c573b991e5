#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/flag_map.h"
#include "base/error.h"
#include "base/value.h"

namespace nuvra::config {
class Config;
}

// What the kubelet and the control plane are started with: every
// component's command line from its flag map, the kubelet's configuration
// document and the kubelet's environment file. Everything is computed anew
// from the configuration at every kubelet restart.
namespace nuvra::kubelet {

// The keys that end each component's command line, in this order; the
// others come first, sorted.
const std::vector<std::string>& flagOrder(std::string_view component);

// The node labels this agent sets itself.
inline constexpr const char* kNodeGroupLabel = "nuvra.example/node-group";
inline constexpr const char* kNodeOrdinalLabel = "nuvra.example/node-ordinal";
inline constexpr const char* kMasterTaint = "node-role.kubernetes.io/master=:NoSchedule";

// The kubelet's files, below <var_lib_dir> and <cluster_config_dir>.
inline constexpr const char* kKubeletConfigFile = "/kubelet/nuvra-kubelet.yaml";
inline constexpr const char* kKubeletConfigTemplate =
    "templates/var_lib_dir/kubelet/nuvra-kubelet.yaml";
inline constexpr const char* kKubeletEnvFile = "/nuvra-kubelet";

// What one restart hands to the renderer and writes for the kubelet.
struct FlagsAndConfigs {
  // Component key to its rendered command line.
  std::map<std::string, std::vector<std::string>> Flags;
  // {"kubelet": the kubelet's configuration document as a nested map}.
  Value::Map Configs;
  // Whether the kubelet and the runtime run with NVIDIA support.
  bool Nvidia = false;
};

// On masters, one --tls-sni-cert-key flag of the API server per configured
// server-name pair that has both a certificate and a key, naming the files
// that prepareServerCertificatesOnMaster writes.
void addAPIServerServingCertFlags(const config::Config& cfg,
                                  std::map<std::string, config::FlagMap>& flagMaps);

// Whether text is a whole node label "key=value" that Kubernetes accepts:
// a qualified name (an optional DNS subdomain prefix and "/", then at most
// 63 alphanumerics, "-", "_" or "." beginning and ending alphanumeric) and
// a value of the same form, which may be empty.
bool isValidNodeLabel(std::string_view text);

// The environment file's one line: KUBELET_OPTS="..." holding every flag
// quoted for a shell, with the characters that double quotes leave special
// ("\", "\"", "$" and "`") escaped. Sourced by a shell or read by the
// service manager, the variable holds the quoted words; a shell that then
// reads the variable's text as a command line gets back exactly flags.
std::string kubeletEnvironmentLine(const std::vector<std::string>& flags);

// Replaces <cluster_config_dir>/nuvra-kubelet (0644) with that line.
[[nodiscard]] Status writeKubeletEnvironmentFile(const config::Config& cfg,
                                                 const std::vector<std::string>& kubeletFlags);

// The kubelet's configuration file rendered from the template set with
// configs as the "configs" entry of the data; and the same written to
// <var_lib_dir>/kubelet/nuvra-kubelet.yaml (0644).
[[nodiscard]] Result<std::string> renderKubeletConfiguration(const config::Config& cfg,
                                                             const Value::Map& configs);
[[nodiscard]] Status writeKubeletConfiguration(const config::Config& cfg,
                                               const Value::Map& configs);

}  // namespace nuvra::kubelet
