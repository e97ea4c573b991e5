#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "platform/fs/fs.h"

namespace nuvra::config {
class Config;
}

// Everything the node's Kubernetes components read apart from their
// certificates, rendered from the template set at every kubelet restart:
// the components' kubeconfigs, the static pods, the add-ons the masters'
// add-on manager applies, and the files below <var_lib_dir>,
// <cluster_config_dir>, <safe_config_dir> and "/".
//
// A file is replaced only when its content changes, and then in one step
// (a hidden temporary file beside it, renamed over it): the kubelet and the
// add-on manager watch these directories and must never read half a
// manifest, and an unchanged pass must not make them look again.
namespace nuvra::kubelet {

// Output path relative to the group's directory -> the rendered bytes.
using RenderedFiles = std::map<std::string, std::string>;

// Where each component finds its kubeconfig: <var_lib_dir>/<component>/kubeconfig.
inline constexpr const char* kKubeconfigTemplate = "templates/kubelet/kubeconfig";

// The components that get a kubeconfig on this node, in the order they are
// written: every node's kubelet and kube-proxy; the masters' controller
// manager, scheduler, cloud controller manager (when enabled) and add-on
// manager.
std::vector<std::string> kubeconfigComponents(const config::Config& cfg);

// "https://<address>:2379" for every non-empty address of the chosen etcd
// group (current_etcd_address_group), joined with ","; empty without one.
std::string etcdConnectString(const config::Config& cfg);

// The suffix of the NVIDIA device plugin's image for the host's
// distribution family: "-ubuntu16.04" on Debian's, "-centos7" on Red Hat's,
// none elsewhere and whenever NVIDIA support is off.
std::string distroSuffix(bool nvidia, std::string_view family);

// The template roots: the base set, then the DNS provider's, then the
// network provider's ("" , "/dns/<provider>", "/network/<provider>").
std::vector<std::string> templateRoots(const config::Config& cfg);

// Renders the template directory dir (a path of the set; missing means
// nothing) and everything below it into out, keyed by the path below dir.
// Only entries whose names match filter (RE2, unanchored; empty matches
// all) are taken, sub-directories included. Each file is its own template
// in one set, so a template a file defines serves the files after it; data
// is handed to each with "templateSha256" set to the digest of that file's
// source. An output that is only white space adds nothing. Every failing
// file is reported, joined; the others are still rendered.
[[nodiscard]] Status generateTemplatedFiles(const config::Config& cfg, std::string_view dir,
                                            std::string_view filter, Value::Map& data,
                                            RenderedFiles& out);

// Writes every file below dir, creating missing directories (the file mode
// with the execute bit of each class that may read or write). A new file
// gets mode; an existing one keeps its mode and owner and is replaced only
// when its content differs. Every failure is reported, joined; the other
// files are still written.
[[nodiscard]] Status writeToDir(const RenderedFiles& files, const std::string& dir,
                                fs::FileMode mode);

// As writeToDir, after removing from dir whatever is not one of the files
// or a directory on the way to one of them, at any depth. A directory that
// cannot be listed (not made yet) has nothing to remove.
[[nodiscard]] Status syncToDir(const RenderedFiles& files, const std::string& dir,
                               fs::FileMode mode);

// The directory mode that goes with a file mode: 0644 gives 0755, 0600 0700.
fs::FileMode directoryMode(fs::FileMode fileMode);

}  // namespace nuvra::kubelet
