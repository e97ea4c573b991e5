// What the rendered pods would do on a real node, checked over every
// container of every rendered object rather than file by file: who can read
// the host files a container mounts, which ports the control plane leaves
// open and probes, whether every file a control-plane flag names is inside
// the container, and how the local API proxy follows its configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/rendered_node_test_util.h"
#include "platform/yaml/yaml.h"

namespace nuvra::kubelet {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

using test::kOneMaster;

// Two certificates for other server names, as configured.
std::string sniPairs() {
  const gencert::KeyPair* pair = test::ClusterSet().Find("kube-apiserver");
  const std::string cert = pair ? pair->Cert : "";
  const std::string key = pair ? pair->Priv : "";
  Value::Map a{{"cert", Value(cert)},
               {"key", Value(key)},
               {"domain_patterns", Value(Strings{"a.example", "*.a.example"})}};
  Value::Map b{{"cert", Value(cert)}, {"key", Value(key)}};
  Value::Map sni{{"a", Value(a)}, {"b", Value(b)}};
  return yaml::Write(Value(Value::Map{
      {"extras",
       Value(Value::Map{
           {"kubernetes",
            Value(Value::Map{{"api_server", Value(Value::Map{{"sni_certs", Value(sni)}})}})}})}}));
}

std::string text(const Value* v) {
  if (v == nullptr) return {};
  return v->IsString() ? v->AsString() : v->String();
}

// One container with the pod it runs in.
struct Container {
  std::string where;  // file and container name, for messages
  const Value* pod;   // the pod spec
  const Value* c;
};

// The pod spec of any workload kind.
const Value* podSpec(const Value& doc) {
  const std::string kind = text(doc.Find("kind"));
  const Value* spec = doc.Find("spec");
  if (spec == nullptr) return nullptr;
  if (kind == "Pod") return spec;
  if (kind == "CronJob") {
    spec = spec->Find("jobTemplate") ? spec->Find("jobTemplate")->Find("spec") : nullptr;
  }
  const Value* tmpl = spec ? spec->Find("template") : nullptr;
  return tmpl ? tmpl->Find("spec") : nullptr;
}

// The first value of a flag in a command line ("--name=value" or
// "-name=value"); the last occurrence wins, as it does for the components.
std::optional<std::string> flagValue(const Strings& argv, const std::string& name) {
  std::optional<std::string> out;
  for (const std::string& a : argv) {
    for (const std::string dashes : {"--", "-"}) {
      const std::string prefix = dashes + name + "=";
      if (a.starts_with(prefix)) out = a.substr(prefix.size());
    }
  }
  return out;
}

Strings strings(const Value* list) {
  Strings out;
  if (list != nullptr && list->IsList()) {
    for (const Value& v : list->AsList()) out.push_back(text(&v));
  }
  return out;
}

// The components whose ports and files are checked, by the program a
// container runs (or, when it runs its image's own, by its name).
struct Component {
  const char* name;
  const char* insecureFlag;  // must be 0
  int securePort;            // the secure port when no flag sets it
};
constexpr Component kComponents[] = {
    {"kube-apiserver", "insecure-port", 6443},
    {"kube-controller-manager", "port", 10257},
    {"kube-scheduler", "port", 10259},
    {"cloud-controller-manager", "port", 10258},
};
// The ports the controller managers and the scheduler serve without
// authentication when not switched off.
const std::set<int64_t> kInsecurePorts = {10251, 10252, 10253};

const Component* componentOf(const Container& k) {
  const Strings command = strings(k.c->Find("command"));
  const std::string program = command.empty()
                                  ? text(k.c->Find("name"))
                                  : std::filesystem::path(command[0]).filename().string();
  for (const Component& c : kComponents) {
    if (program.find(c.name) != std::string::npos) return &c;
  }
  return nullptr;
}

// The user an image runs as when the pod does not say: the public kubectl
// image runs as 1001 (in the root group); the others used here as root.
std::pair<int64_t, int64_t> imageUser(const std::string& image) {
  if (image.find("/bitnami/kubectl:") != std::string::npos) return {1001, 0};
  return {0, 0};
}

class RenderedPods : public test::RenderedNode {
 protected:
  // Every container of every rendered object: static pods and add-ons.
  std::vector<Container> containers() {
    docs_.clear();
    for (const std::string dir : {"etc/manifests", "etc/addons"}) {
      for (const std::string& name : list(dir)) {
        auto docs = testutil::ReadYamlDocuments(root_.Read(dir + "/" + name));
        EXPECT_TRUE(docs) << name;
        if (!docs) continue;
        for (Value& d : *docs) docs_.emplace_back(dir + "/" + name, std::move(d));
      }
    }
    std::vector<Container> out;
    for (const auto& [file, doc] : docs_) {
      const Value* pod = podSpec(doc);
      if (pod == nullptr) continue;
      for (const char* key : {"initContainers", "containers"}) {
        const Value* list = pod->Find(key);
        if (list == nullptr || !list->IsList()) continue;
        for (const Value& c : list->AsList()) {
          out.push_back({file + " " + text(c.Find("name")), pod, &c});
        }
      }
    }
    return out;
  }

  // The host path behind each mount of a container.
  static std::map<std::string, std::string> hostMounts(const Container& k) {
    std::map<std::string, std::string> volumes;
    if (const Value* list = k.pod->Find("volumes"); list && list->IsList()) {
      for (const Value& v : list->AsList()) {
        if (const Value* host = v.Find("hostPath")) {
          volumes[text(v.Find("name"))] = text(host->Find("path"));
        }
      }
    }
    std::map<std::string, std::string> out;
    for (const Value& m :
         k.c->Find("volumeMounts") ? k.c->Find("volumeMounts")->AsList() : Value::List{}) {
      auto it = volumes.find(text(m.Find("name")));
      out[text(m.Find("mountPath"))] = it == volumes.end() ? "" : it->second;
    }
    return out;
  }

  // Whether a process of uid and gid, with or without the power to pass
  // over file permissions, can read path and everything below it.
  static bool readable(const std::string& path, int64_t uid, int64_t gid, bool override,
                       std::string* denied) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there yet
    const bool dir = S_ISDIR(st.st_mode);
    if (!override) {
      const mode_t need = dir ? 05 : 04;
      mode_t have = st.st_mode & 07;
      if (st.st_uid == uid) {
        have = (st.st_mode >> 6) & 07;
      } else if (st.st_gid == gid) {
        have = (st.st_mode >> 3) & 07;
      }
      if ((have & need) != need) {
        *denied = path;
        return false;
      }
    }
    if (!dir) return true;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      if (!readable(e.path().string(), uid, gid, override, denied)) return false;
    }
    return true;
  }

  // Every container that mounts a file of this node can read it.
  void expectMountsReadable() {
    for (const Container& k : containers()) {
      auto [uid, gid] = imageUser(text(k.c->Find("image")));
      bool override = true;
      for (const Value* sc : {k.pod->Find("securityContext"), k.c->Find("securityContext")}) {
        if (sc == nullptr) continue;
        if (const Value* u = sc->Find("runAsUser")) uid = u->AsInt();
        if (const Value* g = sc->Find("runAsGroup")) gid = g->AsInt();
      }
      if (const Value* sc = k.c->Find("securityContext")) {
        const Value* caps = sc->Find("capabilities");
        for (const std::string& cap : strings(caps ? caps->Find("drop") : nullptr)) {
          if (cap == "ALL" || cap == "DAC_OVERRIDE") override = false;
        }
      }
      override = override && uid == 0;
      for (const auto& [mountPath, host] : hostMounts(k)) {
        if (!host.starts_with(root_.path() + "/")) continue;  // not a file of this node
        std::string denied;
        EXPECT_TRUE(readable(host, uid, gid, override, &denied))
            << k.where << " runs as " << uid << ":" << gid << " and cannot read " << denied
            << " (mounted at " << mountPath << ")";
      }
    }
  }

  // No control-plane component serves without authentication, and every
  // liveness probe of them asks a port that is served.
  void expectNoInsecurePorts() {
    int seen = 0;
    for (const Container& k : containers()) {
      if (const Value* probe = k.c->Find("livenessProbe")) {
        for (const char* kind : {"httpGet", "tcpSocket"}) {
          if (const Value* p = probe->Find(kind);
              p && p->Find("port") && p->Find("port")->IsInt()) {
            EXPECT_FALSE(kInsecurePorts.contains(p->Find("port")->AsInt()))
                << k.where << " probes an unauthenticated port";
          }
        }
      }
      const Component* comp = componentOf(k);
      if (comp == nullptr) continue;
      ++seen;
      Strings argv = strings(k.c->Find("command"));
      const Strings args = strings(k.c->Find("args"));
      argv.insert(argv.end(), args.begin(), args.end());
      EXPECT_EQ(flagValue(argv, comp->insecureFlag), "0")
          << k.where << " leaves --" << comp->insecureFlag << " open";
      const int secure = flagValue(argv, "secure-port") ? std::stoi(*flagValue(argv, "secure-port"))
                                                        : comp->securePort;
      const Value* probe = k.c->Find("livenessProbe");
      if (probe == nullptr) continue;
      if (const Value* http = probe->Find("httpGet")) {
        EXPECT_EQ(http->Find("port")->AsInt(), secure) << k.where;
        EXPECT_EQ(text(http->Find("scheme")), "HTTPS") << k.where;
        EXPECT_EQ(text(http->Find("path")), "/healthz") << k.where;
      } else if (const Value* tcp = probe->Find("tcpSocket")) {
        EXPECT_EQ(tcp->Find("port")->AsInt(), secure) << k.where;
      } else {
        ADD_FAILURE() << k.where << ": a probe of another kind";
      }
    }
    EXPECT_GT(seen, 0) << "no control-plane container found";
  }

  // Every path that a flag of a static pod's or a control-plane
  // component's container names lies under one of its mounts, and exists
  // on the node where the mount is one of the node's own directories.
  void expectFileFlagsMounted() {
    int paths = 0;
    for (const Container& k : containers()) {
      const bool staticPod = k.where.starts_with("etc/manifests/");
      if (!staticPod && componentOf(k) == nullptr) continue;
      const auto mounts = hostMounts(k);
      Strings argv = strings(k.c->Find("command"));
      const Strings args = strings(k.c->Find("args"));
      argv.insert(argv.end(), args.begin(), args.end());
      for (const std::string& a : argv) {
        if (!a.starts_with("-")) continue;
        const size_t eq = a.find('=');
        if (eq == std::string::npos || a.find("://") != std::string::npos) continue;
        // file[,file...][:names]: the names after a colon are not files.
        std::string value = a.substr(eq + 1);
        std::vector<std::string> files;
        for (size_t start = 0; start <= value.size();) {
          size_t end = value.find(',', start);
          if (end == std::string::npos) end = value.size();
          std::string item = value.substr(start, end - start);
          item = item.substr(0, item.find(':'));
          if (item.starts_with("/")) files.push_back(item);
          start = end + 1;
        }
        for (const std::string& file : files) {
          ++paths;
          std::string host;
          for (const auto& [mountPath, hostPath] : mounts) {
            if (file == mountPath || file.starts_with(mountPath + "/")) {
              host = hostPath + file.substr(mountPath.size());
            }
          }
          EXPECT_FALSE(host.empty()) << k.where << ": " << a << " names " << file
                                     << ", which is not under any of its mounts";
          // What this pass writes must be where the flag says; the
          // secret package's files, the logs and etcd's data come later.
          if (!host.empty() && host.starts_with(root_.path() + "/")) {
            const std::string rel = host.substr(root_.path().size() + 1);
            EXPECT_TRUE(exists(rel) || rel.starts_with("srv/current/") || rel.starts_with("log/") ||
                        rel.starts_with("data/"))
                << k.where << ": " << a << " names " << host << ", which is not there";
          }
        }
      }
    }
    EXPECT_GT(paths, 0);
  }

  std::string proxyPodName() {
    auto docs = testutil::ReadYamlDocuments(root_.Read("etc/manifests/k8s-api-haproxy.manifest"));
    EXPECT_TRUE(docs && docs->size() == 1);
    if (!docs || docs->empty()) return {};
    return text(docs->front().Find("metadata")->Find("name"));
  }

  // The servers of the proxy's first back end, in the configuration's order.
  Strings proxyServers() {
    Strings out;
    std::istringstream lines(root_.Read("var/nuvra/api-proxy/haproxy.cfg"));
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "    server api_0_";
      if (!line.starts_with(prefix)) continue;
      std::istringstream words(line);
      std::string server, name, address;
      words >> server >> name >> address;
      out.push_back(address);
    }
    return out;
  }

  std::vector<std::pair<std::string, Value>> docs_;
};

// Each Kubernetes version on its own image of kubectl, each network
// provider with its kubectl side car, and a control plane with both cloud
// controller managers.
TEST_F(RenderedPods, EveryContainerCanReadWhatItMounts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.17 with canal", "nuvra: {version: {k8s: \"1.17.17\"}}\n"},
      {"1.19 with canal", "nuvra: {version: {k8s: \"1.19.3\"}}\n"},
      {"1.20 with flannel",
       "nuvra: {version: {k8s: \"1.20.4\"}}\ncluster: {network: {provider: cni-flannel}}\n"},
      {"1.19 with the in-tree cloud controller manager",
       "nuvra: {version: {k8s: \"1.19.3\"}}\n"
       "cloud_controller_manager: {enabled: true, cloud_provider: azure}\n"
       "nuvra_cloud_provider: {type: azure}\n"},
      {"1.19 with the vSphere cloud controller manager",
       "nuvra: {version: {k8s: \"1.19.3\"}}\n"
       "cloud_controller_manager: {enabled: true, cloud_provider: vsphere}\n"
       "nuvra_cloud_provider: {type: vsphere}\n"},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(root_ / "etc");
    render({kOneMaster, doc});
    expectMountsReadable();
    expectNoInsecurePorts();
  }
  // The public kubectl image is the one the labeller runs on 1.19.
  EXPECT_THAT(root_.Read("etc/manifests/label-master.manifest"), HasSubstr("/bitnami/kubectl:"));
}

// The safe configuration directory of these nodes is not the default one,
// and the API server has certificates for other server names.
TEST_F(RenderedPods, EveryFileAControlPlaneFlagNamesIsInsideItsContainer) {
  for (const std::string version : {"1.17.17", "1.20.4"}) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(root_ / "etc");
    render({kOneMaster, sniPairs(),
            "nuvra: {version: {k8s: \"" + version +
                "\"}}\n"
                "cloud_controller_manager: {enabled: true, cloud_provider: gce}\n"
                "nuvra_cloud_provider: {type: gce}\n"});
    EXPECT_THAT(root_.Read("etc/manifests/master.manifest"),
                HasSubstr("--tls-sni-cert-key=/srv/kubernetes/instance/kubernetes-master-sni-0.crt,"
                          "/srv/kubernetes/instance/kubernetes-master-sni-0.key:a.example,"
                          "*.a.example"));
    expectFileFlagsMounted();
  }
}

// An extension's own proxy configuration renames the pod whenever it
// changes, and only then.
TEST_F(RenderedPods, TheProxyPodFollowsItsConfigurationAlsoFromAnExtension) {
  const std::string worker = "node_address_ip: 10.0.0.9\nmaster_addresses: {g1: [10.0.0.1]}\n";
  auto withProxy = [&](const std::string& cfg) {
    return extensions({{"templates/var_lib_dir/nuvra/api-proxy/haproxy.cfg", cfg}});
  };
  render({worker, withProxy("# first\n")});
  const std::string first = proxyPodName();
  EXPECT_EQ(root_.Read("var/nuvra/api-proxy/haproxy.cfg"), "# first\n");
  render({worker, withProxy("# first\n")});
  EXPECT_EQ(proxyPodName(), first) << "same configuration, same pod";
  render({worker, withProxy("# second\n")});
  const std::string second = proxyPodName();
  EXPECT_NE(second, first);
  // And with the built-in configuration, when the masters change.
  render({worker});
  const std::string builtIn = proxyPodName();
  EXPECT_NE(builtIn, second);
  render({"node_address_ip: 10.0.0.9\nmaster_addresses: {g1: [10.0.0.1, 10.0.0.2]}\n"});
  EXPECT_NE(proxyPodName(), builtIn);
}

// Each node keeps its order of the masters from pass to pass (a rewritten
// configuration restarts the proxy), and two nodes have different ones.
TEST_F(RenderedPods, EachNodeKeepsItsOwnOrderOfTheMasters) {
  const std::string masters =
      "node_address_ip: 10.0.0.9\n"
      "master_addresses: {g1: [10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6]}\n";
  std::map<std::string, Strings> orders;
  for (const std::string node : {"node-a", "node-b"}) {
    SCOPED_TRACE(node);
    const std::string id = "node_identifier: " + node + "\n";
    render({masters, id});
    const Strings order = proxyServers();
    const std::string cfg = root_.Read("var/nuvra/api-proxy/haproxy.cfg");
    const std::string pod = proxyPodName();
    ASSERT_EQ(order.size(), 6u);
    render({masters, id});
    EXPECT_EQ(root_.Read("var/nuvra/api-proxy/haproxy.cfg"), cfg);
    EXPECT_EQ(proxyPodName(), pod);
    orders[node] = order;
  }
  EXPECT_NE(orders["node-a"], orders["node-b"]);
  Strings sorted = orders["node-a"];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(orders["node-b"], ::testing::UnorderedElementsAreArray(sorted));
}

}  // namespace
}  // namespace nuvra::kubelet
