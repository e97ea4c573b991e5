// The templated defaults resolve to what they promise. The values are
// rendered the way the loader renders them: every text holding "{{" against
// the whole configuration, pass after pass until nothing changes. The three
// functions the defaults call are given here in their plain meaning, so that
// the test checks the defaults, not the function set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/gen/templates/templates.h"
#include "base/value.h"
#include "platform/semver/semver.h"
#include "platform/texttemplate/template.h"
#include "platform/yaml/yaml.h"

namespace nuvra::config {
namespace {

// Emptiness goes by kind: null, false and numeric zero are empty, and the default branch takes
// strings, lists and maps of size 0. The text "0" is therefore not empty, while the integer 0 is.
// The coalesce function below rests on this.
bool Empty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() == 0;
    case Value::Kind::kFloat:
      return v.AsFloat() == 0;
    default:
      return v.size() == 0;
  }
}

texttemplate::FuncMap Functions() {
  texttemplate::FuncMap f;
  // Arguments are tried from left to right, so ("", "a", "b") gives "a". When every argument is
  // empty, or there is none, the result is a null value and not an error.
  f["coalesce"] = [](texttemplate::Args args) -> Result<Value> {
    for (const Value& a : args) {
      if (!Empty(a)) return a;
    }
    return Value();
  };
  f["isSemver"] = texttemplate::Function(
      [](texttemplate::Args args) -> Result<Value> {
        // The IsString test comes first, so a value that is not text answers false instead of
        // reaching the parser. A template can thus ask this before it calls semverCompare, which
        // does fail on such input.
        return Value(args[0].IsString() && semver::IsVersion(args[0].AsString()));
      },
      1, false);
  f["semverCompare"] = texttemplate::Function(
      [](texttemplate::Args args) -> Result<Value> {
        // The constraint is the first argument and the version the second. A non-string is handed
        // to the parser as empty text. A parse error is returned, and Render then leaves the
        // template text as it was.
        auto c = semver::Constraints::Parse(args[0].IsString() ? args[0].AsString() : "");
        if (!c) return std::unexpected(c.error());
        auto v = semver::NewVersion(args[1].IsString() ? args[1].AsString() : "");
        if (!v) return std::unexpected(v.error());
        return Value(c->Check(*v));
      },
      2, false);
  return f;
}

// Maps merge entry by entry; anything else replaces.
void Merge(Value& into, const Value& from) {
  if (into.IsMap() && from.IsMap()) {
    // Only keys present in from are visited, so entries that exist only in into survive.
    for (const auto& [k, v] : from.AsMap()) Merge(into[k], v);
    return;
  }
  // Lists are replaced whole, never joined: a user's list of one entry takes the place of a
  // default list of three. A scalar or null in from likewise displaces a whole map.
  into = from;
}

// Builds a rendered copy and leaves v and data alone. The flag is only ever raised here, never
// cleared, so one changed string anywhere in the tree marks the whole pass, and the caller must
// reset it before each pass.
Value Render(const Value& v, const Value& data, bool& changed) {
  if (v.IsString()) {
    if (v.AsString().find("{{") == std::string::npos) return v;
    texttemplate::Template t("t");
    t.Funcs(Functions());
    // A text that does not parse stays literal and does not raise the flag, so it cannot keep the
    // passes going. It shows up as a mismatch only if a test looks at that key.
    if (!t.Parse(v.AsString())) return v;
    auto out = t.Execute(data);
    // Output equal to its source must not count as a change, or such a string would keep the loop
    // in Resolved from settling.
    if (!out || *out == v.AsString()) return v;
    changed = true;
    return Value(*out);
  }
  if (v.IsList()) {
    Value::List out;
    for (const Value& i : v.AsList()) out.push_back(Render(i, data, changed));
    return Value(std::move(out));
  }
  if (v.IsMap()) {
    Value::Map out;
    // Only values are rendered; a key holding "{{" is copied as it stands.
    for (const auto& [k, i] : v.AsMap()) out[k] = Render(i, data, changed);
    return Value(std::move(out));
  }
  return v;
}

// The built-in defaults, the network and DNS provider defaults of the
// defaults, then the user's values, resolved.
Value Resolved(const std::string& userYaml = "") {
  Value config = yaml::ReadAny(gen_templates::MustAsset("templates/default.yaml")).value();
  // Empty text is read as "{}" so that user is a map without entries. Merge replaces its target
  // whenever one side is not a map, so anything else here would wipe out the defaults.
  const Value user = yaml::ReadAny(userYaml.empty() ? "{}" : userYaml).value();
  // The user's values go in first because they may name the provider that picks the next file:
  // "cni-weave" leads to templates/network/cni-weave/default.yaml.
  Merge(config, user);
  const std::string network = config["cluster"]["network"]["provider"].AsString();
  Merge(config,
        yaml::ReadAny(gen_templates::MustAsset("templates/network/" + network + "/default.yaml"))
            .value());
  // The network defaults have just overwritten the keys they share with the user's values, so
  // those are laid on top again. This must happen before dnsprovider is read, since either layer
  // may set it.
  Merge(config, user);
  const std::string dns = config["cluster"]["network"]["dnsprovider"].AsString();
  Merge(config,
        yaml::ReadAny(gen_templates::MustAsset("templates/dns/" + dns + "/default.yaml")).value());
  Merge(config, user);
  // A value that quotes another templated value first receives that one's raw text and needs a
  // further pass. Up to four passes may change something; the fifth at the latest must change
  // nothing.
  for (int pass = 0; pass < 5; ++pass) {
    bool changed = false;
    // The whole pass reads the old config and fills a separate tree, so the result does not depend
    // on the order in which keys are visited.
    Value next = Render(config, config, changed);
    if (!changed) return config;
    config = std::move(next);
  }
  // ADD_FAILURE records the failure and carries on, which a function returning a value needs; the
  // fatal FAIL works only in void functions.
  ADD_FAILURE() << "templated defaults do not settle";
  return config;
}

// Walks the path one map key at a time, split at '^': "nuvra^selinux" looks up "nuvra", then
// "selinux" inside it. A missing step gives "<absent>", which keeps a key that is not there apart
// from one that holds "".
std::string At(Value& config, std::string_view path) {
  Value* v = &config;
  size_t start = 0;
  while (true) {
    size_t end = path.find('^', start);
    v = v->Find(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
    if (v == nullptr) return "<absent>";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return v->IsString() ? v->AsString() : v->String();
}

TEST(DefaultRenderTest, BuiltinDefaults) {
  Value c = Resolved();
  const std::pair<const char*, const char*> want[] = {
      {"nuvra^docker_image^kube_proxy", "registry.k8s.io/kube-proxy-amd64:v1.17.17"},
      {"nuvra^docker_image^hyperkube", "registry.k8s.io/hyperkube-amd64:v1.17.17"},
      {"nuvra^docker_image^kubectl", ""},
      {"nuvra^docker_image^etcd", "registry.k8s.io/etcd:3.4.3"},
      {"nuvra^docker_image^kubelet_addons", "docker.io/nuvra/kubelet-addons:0.4.1"},
      {"nuvra^docker_image^kubernetes_dashboard_proxy", "docker.io/nuvra/dashboard-proxy:v1.0"},
      {"nuvra^docker_image^scripting", "docker.io/nuvra/scripting:3.11-1"},
      {"nuvra^docker_image^cert_updater", "docker.io/nuvra/cert-updater:1.19.0-14"},
      {"nuvra^docker_image^dns_nodelocaldns", "registry.k8s.io/k8s-dns-node-cache:1.15.10"},
      {"nuvra^docker_image^cluster_autoscaler", "registry.k8s.io/cluster-autoscaler:v1.17.1"},
      {"nuvra^docker_image^cloud_controller_manager_vsphere",
       "gcr.io/cloud-provider-vsphere/cpi/release/manager:v1.1.0"},
      {"nuvra^docker_image^helm_tiller", "docker.io/helmpack/tiller:v2.17.0"},
      {"nuvra^docker_image^pause", "registry.k8s.io/pause-amd64:3.1"},
      {"nuvra^docker_image^haproxy", "docker.io/haproxy:1.9-alpine"},
      {"nuvra^docker_image^canal_flannel", "quay.io/coreos/flannel:v0.12.0"},
      {"nuvra^docker_image^canal_calico_node", "quay.io/calico/node:v3.14.1"},
      {"nuvra^docker_image^dns_coredns", "registry.k8s.io/coredns:1.6.5"},
      {"nuvra^binary^kubelet^source^url", ""},
      {"nuvra^binary^cni^source^url", ""},
      {"nuvra^kubelet_config^authentication^x509^clientCAFile", "/srv/kubernetes/current/ca.crt"},
      {"nuvra^kubelet_config^staticPodPath", "/etc/kubernetes/manifests"},
      {"nuvra^kubelet_config^clusterDomain", "cluster.local"},
      {"nuvra^kubelet_config^clusterDNS", "[100.64.0.10]"},
      {"nuvra^kubelet_flag^pod_infra_container_image", ""},
      {"nuvra^kubelet_flag^non_masquerade_cidr", "--non-masquerade-cidr=100.64.0.0/10"},
      {"nuvra^kube_api_server_flag^secure_port", "--secure-port=443"},
      {"nuvra^kube_controller_manager_flag^service_cluster_ip_range",
       "--service-cluster-ip-range=100.64.0.0/13"},
      {"nuvra^kube_controller_manager_flag^cluster_cidr", "--cluster-cidr=100.96.0.0/11"},
      {"nuvra^kube_controller_manager_flag^allocate_node_cidrs", "--allocate-node-cidrs=true"},
      {"nuvra^cert_updater_flag^kube_endpoint", "-kube-endpoint=https://127.0.0.1:443"},
      {"nuvra^selinux^runtime_state", "osdefault"},
      {"nuvra_cloud_provider^azure^cloud_config^tenantID", ""},
      {"secret_provider^nuvraagent^local_storage_path", "/mnt/master-pd/secret-store"},
  };
  // EXPECT_EQ continues after a mismatch, so one run names every wrong path. An expected "" also
  // demands that the key exists.
  for (const auto& [key, value] : want) EXPECT_EQ(At(c, key), value) << key;
}

// The mirror image of the built-in 1.17.17 case: there hyperkube has an image while kubectl and
// the download URLs are empty, here it is the other way round. The kubectl tag carries the bare
// version, the kubelet URL puts a "v" before it.
TEST(DefaultRenderTest, NewerKubernetesDownloadsBinariesAndDropsHyperkube) {
  Value c = Resolved("nuvra:\n  version:\n    k8s: \"1.19.3\"\n");
  EXPECT_EQ(At(c, "nuvra^docker_image^hyperkube"), "");
  EXPECT_EQ(At(c, "nuvra^docker_image^kubectl"), "docker.io/bitnami/kubectl:1.19.3");
  EXPECT_EQ(At(c, "nuvra^binary^kubelet^source^url"),
            "https://storage.googleapis.com/kubernetes-release/release/v1.19.3/"
            "kubernetes-node-linux-amd64.tar.gz");
  EXPECT_EQ(At(c, "nuvra^binary^cni^source^url"),
            "https://github.com/containernetworking/plugins/releases/download/v0.8.7/"
            "cni-plugins-linux-amd64-v0.8.7.tgz");
}

TEST(DefaultRenderTest, ReplacementRegistriesAndHosts) {
  Value c = Resolved(R"(
nuvra:
  docker_registry:
    override:
      default: "mirror.example.com"
      docker_hub: "hub.example.com"
  binary_repo:
    override:
      default: "https://dl.example.com"
  version:
    k8s: "1.20.0"
    dns_nodelocaldns: "1.15.14"
    cluster_autoscaler: "1.18.2"
  setup:
    runtime_fallback_order: "containerd"
)");
  EXPECT_EQ(At(c, "nuvra^docker_image^kube_proxy"), "mirror.example.com/kube-proxy-amd64:v1.20.0");
  EXPECT_EQ(At(c, "nuvra^docker_image^cloud_controller_manager_vsphere"),
            "mirror.example.com/cloud-provider-vsphere/cpi/release/manager:v1.1.0");
  EXPECT_EQ(At(c, "nuvra^docker_image^canal_flannel"), "mirror.example.com/coreos/flannel:v0.12.0");
  // Images that come from docker.io by default follow the docker_hub replacement, while those from
  // registry.k8s.io, gcr.io and quay.io follow the default one.
  EXPECT_EQ(At(c, "nuvra^docker_image^registry"), "hub.example.com/registry:2.5.1");
  EXPECT_EQ(At(c, "nuvra^docker_image^kubectl"), "hub.example.com/bitnami/kubectl:1.20.0");
  // Compared with the built-in 1.15.10, version 1.15.14 also gains the "dns/" path segment. The
  // autoscaler likewise gains "autoscaling/" between 1.17.1 and 1.18.2.
  EXPECT_EQ(At(c, "nuvra^docker_image^dns_nodelocaldns"),
            "mirror.example.com/dns/k8s-dns-node-cache:1.15.14");
  EXPECT_EQ(At(c, "nuvra^docker_image^cluster_autoscaler"),
            "mirror.example.com/autoscaling/cluster-autoscaler:v1.18.2");
  EXPECT_EQ(At(c, "nuvra^kubelet_flag^pod_infra_container_image"),
            "--pod-infra-container-image=mirror.example.com/pause-amd64:3.1");
  EXPECT_EQ(At(c, "nuvra^binary^kubelet^source^url"),
            "https://dl.example.com/kubernetes-release/release/v1.20.0/"
            "kubernetes-node-linux-amd64.tar.gz");
  EXPECT_EQ(At(c, "nuvra^selinux^runtime_state"), "permissive");
}

TEST(DefaultRenderTest, OtherProvidersAndVersionsThatAreNoVersions) {
  Value c = Resolved(R"(
cluster:
  network:
    provider: "cni-weave"
    dnsprovider: "kubedns"
nuvra:
  version:
    dns_nodelocaldns: "latest"
    cluster_autoscaler: "master"
    k8s: "next"
)");
  EXPECT_EQ(At(c, "nuvra^docker_image^weave_kube"), "docker.io/weaveworks/weave-kube:2.6.4");
  // The flag is gone altogether, not merely empty, whereas the built-in providers yield
  // "--allocate-node-cidrs=true".
  EXPECT_EQ(At(c, "nuvra^kube_controller_manager_flag^allocate_node_cidrs"), "<absent>");
  EXPECT_EQ(At(c, "nuvra^docker_image^dns_kube_dns"),
            "registry.k8s.io/k8s-dns-kube-dns-amd64:1.14.13");
  // Words such as "latest" cannot be compared as versions, yet must still render. Both image paths
  // take their newer form, while "next" for Kubernetes keeps hyperkube and leaves the kubelet URL
  // empty, as with the older version.
  EXPECT_EQ(At(c, "nuvra^docker_image^dns_nodelocaldns"),
            "registry.k8s.io/dns/k8s-dns-node-cache:latest");
  EXPECT_EQ(At(c, "nuvra^docker_image^cluster_autoscaler"),
            "registry.k8s.io/autoscaling/cluster-autoscaler:vmaster");
  EXPECT_EQ(At(c, "nuvra^docker_image^hyperkube"), "registry.k8s.io/hyperkube-amd64:vnext");
  EXPECT_EQ(At(c, "nuvra^binary^kubelet^source^url"), "");
}

}  // namespace
}  // namespace nuvra::config
