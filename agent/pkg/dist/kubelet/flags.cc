/*
 * Turns the agent's configuration into what the kubelet and the control plane are started with.
 * generateFlagsAndConfigs does the main work: it edits its own copy of the flag maps and a
 * separate document for the kubelet, then renders each map in flagOrder. The server-name
 * certificate flags have to be put into the maps by addAPIServerServingCertFlags before that call,
 * because the command lines are rendered inside it. The resulting Configs have the form that
 * writeKubeletConfiguration takes, and the kubelet's flags the form that
 * writeKubeletEnvironmentFile takes.
 */
#include "agent/pkg/dist/kubelet/flags.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/log.h"
#include "agent/pkg/dist/kubelet/server_certs.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/dist/system/runtime_settings.h"
#include "agent/pkg/utils/aws/aws.h"
#include "agent/pkg/utils/strings.h"
#include "base/format.h"
#include "base/unicode.h"
#include "common/pkg/util/template/template.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/texttemplate/template.h"

namespace nuvra::kubelet {
namespace {

constexpr const char* kClusterConfigDirKey = "nuvra^fixed^cluster_config_dir";

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The kubelet's own flag map; every restart starts from the configured one.
config::FlagMap& kubeletMap(std::map<std::string, config::FlagMap>& maps) {
  // The reference stays valid while other components are added to the map, which
  // generateFlagsAndConfigs relies on when it fetches the API server's entry.
  return maps["kubelet"];
}

Status writeFile(const std::string& path, std::string_view data) {
  if (auto st = fs::Os().MkdirAll(fs::Dir(path), 0755); !st) return st;
  fs::AtomicWriteOptions options;
  options.perm = 0644;
  return fs::WriteFileAtomic(path, data, options);
}

}  // namespace

const std::vector<std::string>& flagOrder(std::string_view component) {
  // These are map keys, not switches: a flag stored under another key lands in the sorted part
  // even if its switch is the same. The lists are static so that the returned reference outlives
  // the call, and an unknown component gets the empty one.
  static const std::vector<std::string> kubelet = {
      "kubeconfig",           "require_kubeconfig", "pod_manifest_path",    "cluster_dns",
      "cluster_domain",       "client_ca_file",     "network_plugin",       "non_masquerade_cidr",
      "cni_bin_dir",          "cni_conf_dir",       "register_node",        "api_servers",
      "register_schedulable", "node_labels",        "register_with_taints", "resolv_conf"};
  static const std::vector<std::string> controllerManager = {"allocate_node_cidrs"};
  static const std::vector<std::string> none;
  if (component == "kubelet") return kubelet;
  if (component == "kube_controller_manager") return controllerManager;
  return none;
}

void addAPIServerServingCertFlags(const config::Config& cfg,
                                  std::map<std::string, config::FlagMap>& flagMaps) {
  if (!cfg.IsMaster()) return;
  // The API server reads them in its container, where the safe
  // configuration directory is always mounted at /srv/kubernetes (as for
  // the configured --tls-cert-file), wherever that directory is on the host.
  const std::string instance = "/srv/kubernetes/instance/";
  const auto certs = cfg.CollectExtrasKubernetesAPIServerServingCerts();
  // i counts skipped pairs too, so it stays in step with the pair's place in the list: when pair 0
  // has no key, the next two still name files 1 and 2 and get the keys tls_sni_cert_key_0001 and
  // tls_sni_cert_key_0002.
  for (size_t i = 0; i < certs.SNIPairs.size(); ++i) {
    const config::SNICertPair& pair = certs.SNIPairs[i];
    if (pair.Cert.empty() || pair.Key.empty()) continue;
    std::string flag =
        "--tls-sni-cert-key=" + instance + sniCertFileName(i) + "," + instance + sniKeyFileName(i);
    // Without names the colon is left out as well, and the API server takes the names from the
    // certificate.
    if (!pair.Domains.empty()) {
      flag += ":";
      for (size_t d = 0; d < pair.Domains.size(); ++d) {
        if (d) flag += ",";
        flag += pair.Domains[d];
      }
    }
    // One key per pair: keyed by the switch alone, every pair would replace
    // the one before it. Zero-padded, the keys sort in pair order.
    flagMaps["kube_api_server"].AppendFlag(Sprintf("tls_sni_cert_key_%04d", i), flag);
  }
}

bool isValidNodeLabel(std::string_view text) {
  static const RE2 prefix("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*");
  static const RE2 name("([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]");
  // Cut at the first "="; a second one stays in the value, where the pattern refuses it. For
  // example.com/role=db this gives the key example.com/role and the value db.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  // The first slash ends the prefix, so a/b/c=d leaves b/c as the name, which fails the match.
  if (const size_t slash = key.find('/'); slash != std::string_view::npos) {
    const std::string_view p = key.substr(0, slash);
    if (p.empty() || p.size() > 253 || !RE2::FullMatch(p, prefix)) return false;
    key = key.substr(slash + 1);
  }
  // FullMatch covers the whole text, so a comma, space or newline anywhere fails. Length is
  // checked apart, because the patterns set no limit: 63 characters pass and 64 do not.
  if (key.empty() || key.size() > 63 || !RE2::FullMatch(key, name)) return false;
  return value.empty() || (value.size() <= 63 && RE2::FullMatch(value, name));
}

std::string kubeletEnvironmentLine(const std::vector<std::string>& flags) {
  std::string words;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i) words += ' ';
    // Quoted once here as a word and once more below as part of the whole text, so a flag with a
    // space in it survives both readings as one flag.
    words += utils::QuoteArgumentForShell(flags[i]);
  }
  // Escaped inside the double quotes, a value (a label or a taint may come
  // from cloud tags) cannot end them or run a command when the file is
  // sourced; systemd's parser reads the same escapes.
  return "KUBELET_OPTS=" + utils::DoubleQuoteForShell(words);
}

Status writeKubeletEnvironmentFile(const config::Config& cfg,
                                   const std::vector<std::string>& kubeletFlags) {
  return writeFile(cfg.GetString(kClusterConfigDirKey) + kKubeletEnvFile,
                   kubeletEnvironmentLine(kubeletFlags));
}

Result<std::string> renderKubeletConfiguration(const config::Config& cfg,
                                               const Value::Map& configs) {
  auto text = cfg.AssetString(kKubeletConfigTemplate);
  if (!text) return std::unexpected(text.error());
  texttemplate::Template t(kKubeletConfigTemplate);
  t.Funcs(templatefuncs::SharedFuncMap());
  if (auto st = t.Parse(*text); !st) {
    return std::unexpected(Error::Wrap(
        st.error(), Sprintf("Error parsing template %q", std::string(kKubeletConfigTemplate))));
  }
  Value data = Value::MakeMap();
  data["config"] = Value(cfg.AllSettings());
  data["configs"] = Value(configs);
  auto out = t.Execute(data);
  if (!out) {
    return std::unexpected(Error::Wrap(
        out.error(), Sprintf("Error rendering template %q", std::string(kKubeletConfigTemplate))));
  }
  return out;
}

Status writeKubeletConfiguration(const config::Config& cfg, const Value::Map& configs) {
  // Rendered in full before anything is written, so a template error leaves the previous file in
  // place.
  auto text = renderKubeletConfiguration(cfg, configs);
  if (!text) return std::unexpected(text.error());
  return writeFile(cfg.VarLibDir() + kKubeletConfigFile, *text);
}

Result<FlagsAndConfigs> Controller::generateFlagsAndConfigs(
    const config::Config& cfg, std::map<std::string, config::FlagMap> flagMaps) const {
  // The kubelet's document keeps the configuration's key rules: letter case
  // and dotted keys (eviction signals) stay as written.
  std::shared_ptr<config::Config> kc = config::New();
  if (auto st = kc->MergeConfigMap(cfg.GetStringMap("nuvra^kubelet_config")); !st) {
    Logger().Debugf("The kubelet configuration starts empty: %v", st.error());
  }
  config::FlagMap& kubelet = kubeletMap(flagMaps);
  const std::string varLib = cfg.VarLibDir();
  const bool master = cfg.IsMaster();
  const std::string nodeIP = cfg.GetString("node_address_ip");

  // This has to be the path that writeKubeletConfiguration writes to; the two must change
  // together.
  kubelet.AppendFlag("config", "--config=" + varLib + kKubeletConfigFile);

  if (const system::ContainerRuntime* rt = system::GetContainerRuntime();
      rt != nullptr && !rt->IsDocker()) {
    kubelet.AppendFlag("container_runtime", "--container-runtime=remote");
    kubelet.AppendFlag("container_runtime_endpoint",
                       "--container-runtime-endpoint=unix://" + rt->GetEndpoint());
  }

  // setCurrentMasterAddresses writes this key, so it has to run earlier for a fresh value to count
  // here.
  if (!cfg.GetString("current_master_endpoint_url").empty()) {
    kubelet.AppendFlag("kubeconfig", "--kubeconfig=" + varLib + "/kubelet/kubeconfig");
  } else {
    // A standalone kubelet has no API server to ask about tokens.
    kubelet.AppendFlag("kubeconfig", "");
    // An entry with an empty text renders nothing, which drops a switch that the configuration put
    // under this key. The document's webhook settings are turned off to match.
    kubelet.AppendFlag("authentication_token_webhook", "");
    kubelet.AppendFlag("authorization_mode", "");
    kc->SetMerge("authentication^webhook^enabled", Value(false));
    kc->SetMerge("authentication^webhook^cacheTTL", Value(""));
  }

  // Workers always register. A master does so for "true" or "cordoned" and for no other value, an
  // unset one included.
  bool registerNode = true;
  if (master) {
    const std::string r = cfg.GetString("register_kubelet");
    registerNode = r == "true" || r == "cordoned";
  }
  kubelet.AppendFlag("register_node",
                     registerNode ? "--register-node=true" : "--register-node=false");

  if (master) {
    // Added even with --register-node=false, and joined in one flag with the configured taints
    // that follow below.
    kubelet.AppendFlagValue("register_with_taints", "--register-with-taints=", "", kMasterTaint,
                            "");
  }

  // A label Kubernetes would refuse stops the kubelet; one holding "," would
  // smuggle in another label. Such a label is left out with a warning.
  auto addLabel = [&](const std::string& valueKey, const std::string& text, std::string_view what) {
    // An empty text goes through unchecked: it takes the value of that name out of the flag, as
    // for system_reserved further down.
    if (!text.empty() && !isValidNodeLabel(text)) {
      Logger().Warnf("Node label %s %q is not a valid Kubernetes label and is left out", what,
                     text);
      return;
    }
    kubelet.AppendFlagValue("node_labels", "--node-labels=", valueKey, text, "");
  };
  if (const std::string group = cfg.NodeGroup(); !group.empty()) {
    addLabel("", Sprintf("%s=%s", kNodeGroupLabel, group), "node_group");
  }
  if (const int64_t ordinal = cfg.NodeOrdinal(); ordinal >= 0) {
    addLabel("", Sprintf("%s=%d", kNodeOrdinalLabel, ordinal), "node_ordinal");
  }
  for (const auto& [rawName, rawText] : cfg.GetStringMapString("labels")) {
    const std::string name = trimmed(rawName), text = trimmed(rawText);
    // A blank name with a text is kept, and the flag map derives a name for it; the entry is
    // skipped when both are blank.
    if (name.empty() && text.empty()) continue;
    addLabel(name, text, "labels^" + rawName);
  }
  for (const auto& [rawName, rawText] : cfg.GetStringMapString("taints")) {
    const std::string name = trimmed(rawName), text = trimmed(rawText);
    if (name.empty() && text.empty()) continue;
    kubelet.AppendFlagValue("register_with_taints", "--register-with-taints=", name, text, "");
  }

  // The flag is emptied because the kubelet lets a command-line flag override its configuration
  // file, so a configured --resolv-conf would win over the document.
  if (cfg.GetString("nuvra^features^dns_resolution") == "auto") {
    kubelet.AppendFlag("resolv_conf", "");
    kc->SetMerge("resolvConf", Value(varLib + "/kubelet/resolv.conf"));
  }

  if (cfg.GetBool("cluster^network^enablelocaldns")) {
    Logger().Info("Enabling local dns");
    std::vector<std::string> dns = {cfg.GetString("cluster^network^localdnsip")};
    for (std::string& entry : kc->GetStringSlice("clusterDNS")) dns.push_back(std::move(entry));
    kc->SetMerge("clusterDNS", Value(dns));
  }

  if (auto st = overrideHostname(cfg, kubelet); !st) return std::unexpected(st.error());

  const std::string cgroupDriver = system::CalculateCgroupDriver(ctx_, cfg);
  if (cgroupDriver == "cgroupfs") {
    kc->SetMerge("cgroupDriver", Value("cgroupfs"));
    // A missing list is left missing. [pods, system-reserved, kube-reserved] becomes [pods,
    // kube-reserved]; a list without system-reserved is not written back.
    if (const Value enforce = kc->Get("enforceNodeAllocatable"); !enforce.IsNull()) {
      if (!enforce.IsList()) {
        return std::unexpected(Error(
            "Invalid section nuvra.kubelet_config.enforceNodeAllocatable, must be string array"));
      }
      Value::List kept;
      for (const Value& item : enforce.AsList()) {
        if (!(item.IsString() && item.AsString() == "system-reserved")) kept.push_back(item);
      }
      if (kept.size() != enforce.AsList().size()) {
        kc->SetMerge("enforceNodeAllocatable", Value(std::move(kept)));
      }
    }
    // Without systemd there is no system slice to reserve for.
    if (auto it = kubelet.entries().find("enforce_node_allocatable");
        it != kubelet.entries().end()) {
      // A copy, because the call below changes the entry that holds the text. Looking the entry up
      // with find keeps an unconfigured flag from being created.
      const std::string head = it->second.Flag;
      kubelet.AppendFlagValue("enforce_node_allocatable", head, "system_reserved", "", "");
    }
  } else if (cgroupDriver == "systemd") {
    kc->SetMerge("cgroupDriver", Value("systemd"));
  }

  FlagsAndConfigs out;
  out.Nvidia = system::NvidiaCheckEnableInRuntime(ctx_, cfg);
  if (out.Nvidia) kc->SetMerge("featureGates^DevicePlugins", Value(true));

  // Searched by switch and not by key, as a configured flag may sit under a key of another name,
  // such as my_ip; a second --node-ip would compete with it.
  if (kubelet.FindFlagsBySwitch("node-ip").empty() && !nodeIP.empty()) {
    kubelet.AppendFlag("node_ip", "--node-ip=" + nodeIP);
  }
  config::FlagMap& apiServer = flagMaps["kube_api_server"];
  if (apiServer.FindFlagsBySwitch("advertise-address").empty() && !nodeIP.empty()) {
    apiServer.AppendFlag("advertise_address", "--advertise-address=" + nodeIP);
  }

  // Rendered last, since a change to a map after this point would not reach the command line.
  for (const auto& [component, map] : flagMaps) {
    out.Flags[component] = map.GenerateFlags(flagOrder(component));
  }
  out.Configs["kubelet"] = Value(kc->AllSettings());
  return out;
}

std::string Controller::fullHostname() const {
  // A failure only means no name.
  exe::Output out = ctx_.Execute(exe::Bash{"hostname -f"});
  // hostname ends its output with a newline; left on, the name would never equal the private DNS
  // name it is compared with.
  return trimmed(out.Stdout);
}

Status Controller::overrideHostname(const config::Config& cfg, config::FlagMap& kubelet) const {
  std::string mode = cfg.GetString("nuvra^features^full_hostname_override");
  // An unknown mode counts as disable. A configured --hostname-override also disables this, and
  // before the node address is looked at, so an empty node_address_ip is then no error.
  if (mode != "enable" && mode != "auto" && mode != "node-address-ip") mode = "disable";
  if (!kubelet.FindFlagsBySwitch("hostname-override").empty()) mode = "disable";
  Logger().Infof("Full hostname override value %q", mode);

  std::string name;
  if (mode == "auto") {
    // auto ends as disable unless the whole chain below holds; a failed instance query or an empty
    // name on either side means no override.
    mode = "disable";
    const auto cloud = kubelet.FindFlagsBySwitch("cloud-provider");
    if (!cloud.empty() && cloud.back().Flag == "--cloud-provider=aws") {
      // The AWS cloud provider names the node after the instance's private
      // DNS name; only a host whose full name differs needs the override.
      std::string full = fullHostname();
      if (!full.empty()) {
        auto instance = aws::GetCurrentInstance();
        if (instance && !instance->PrivateDNSName.empty() && instance->PrivateDNSName != full) {
          mode = "enable";
          name = std::move(full);
        }
      }
    }
  } else if (mode == "node-address-ip") {
    name = cfg.GetString("node_address_ip");
    if (name.empty()) {
      return std::unexpected(
          Error("unable to override hostname, 'node_address_ip' field is empty"));
    }
    mode = "enable";
  }
  if (mode == "enable") {
    // The name is already set here for auto and node-address-ip; plain enable asks the host. With
    // no name at all the flag is left out and the call still succeeds.
    if (name.empty()) name = fullHostname();
    if (!name.empty()) kubelet.AppendFlag("hostname_override", "--hostname-override=" + name);
  }
  return {};
}

}  // namespace nuvra::kubelet
