// The built-in defaults as a loaded configuration holds them: every
// templated default resolved, for a node that runs Kubernetes 1.19 on
// containerd and changes nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/gen/templates/templates.h"
#include "agent/pkg/config/config.h"
#include "platform/yaml/yaml.h"

namespace nuvra::config {
namespace {

// The "^" paths of the settings whose default holds a template: texts with
// "{{", and lists with such an item.
void TemplatedKeys(const Value& v, const std::string& path, std::vector<std::string>& out) {
  // A map is not a setting itself: the walk goes down into it and returns, so the template test
  // below sees only leaves and lists, and an empty map adds nothing.
  if (v.IsMap()) {
    for (const auto& [k, child] : v.AsMap()) {
      // The root's path is empty, so a top-level key starts the path without a leading "^"; from
      // there "nuvra", "selinux" and "runtime_state" give "nuvra^selinux^runtime_state", the form
      // Get takes.
      TemplatedKeys(child, path.empty() ? k : path + "^" + k, out);
    }
    return;
  }
  auto templated = [](const Value& s) {
    return s.IsString() && s.AsString().find("{{") != std::string::npos;
  };
  // Looks only at the list's direct items: a map or list nested in a list is not searched here.
  // However many items match, the list adds its path once.
  if (templated(v) ||
      (v.IsList() && std::any_of(v.AsList().begin(), v.AsList().end(), templated))) {
    out.push_back(path);
  }
}

// Every text left anywhere in the value that still holds "{{".
void Unresolved(const Value& v, const std::string& path, std::vector<std::string>& out) {
  // Goes further than TemplatedKeys, into maps and lists nested in lists. Map keys are not
  // examined, as rendering leaves them alone.
  if (v.IsMap()) {
    for (const auto& [k, child] : v.AsMap()) {
      Unresolved(child, path.empty() ? k : path + "^" + k, out);
    }
  } else if (v.IsList()) {
    // Items have no path part of their own, so each reports the list's path and one path can turn
    // up several times; the test needs only to know whether there are none.
    for (const Value& item : v.AsList()) Unresolved(item, path, out);
  } else if (v.IsString() && v.AsString().find("{{") != std::string::npos) {
    out.push_back(path);
  }
}

// Checks the result from two sides: each templated key found in the raw defaults must load as the
// exact value in the table, and then a sweep over all loaded settings must find no template text
// left, wherever it came from.
TEST(LoadedDefaultsTest, TemplatedDefaultsResolve) {
  auto mem = fs::NewMemFs();
  ASSERT_TRUE(mem->MkdirAll("/etc/nuvra", 0755));
  // The version reaches several expected values: "1.19.16" becomes the "v1.19.16" in the kubelet
  // archive's URL and in the kube-apiserver image's tag.
  ASSERT_TRUE(mem->WriteFile("/etc/nuvra/daemon.yaml", R"(nuvra:
  version:
    k8s: "1.19.16"
  setup:
    runtime_fallback_order: "containerd"
)",
                             0644));
  std::shared_ptr<Config> c = New();
  c->SetFs(mem);
  auto st = c->LoadConfig("daemon", false, std::nullopt, {}, true);
  // The message after << is evaluated only on failure, so error() is not called on a good status.
  ASSERT_TRUE(st) << st.error().text();

  // Expected values are typed: clusterDNS must come back as a list of one text, not a bare text.
  // An empty text is a real expectation too, meaning the template resolves to nothing for this
  // node.
  const std::map<std::string, Value> want = {
      {"nuvra^binary^cni^source^url",
       Value("https://github.com/containernetworking/plugins/releases/download/v0.8.7/"
             "cni-plugins-linux-amd64-v0.8.7.tgz")},
      {"nuvra^binary^kubelet^source^url",
       Value("https://storage.googleapis.com/kubernetes-release/release/v1.19.16/"
             "kubernetes-node-linux-amd64.tar.gz")},
      {"nuvra^cert_updater_flag^kube_endpoint", Value("-kube-endpoint=https://127.0.0.1:443")},
      {"nuvra^docker_image^addon_manager", Value("registry.k8s.io/kube-addon-manager:v9.0.2")},
      {"nuvra^docker_image^addon_resizer", Value("registry.k8s.io/addon-resizer:1.8.11")},
      {"nuvra^docker_image^cert_updater", Value("docker.io/nuvra/cert-updater:1.19.0-14")},
      {"nuvra^docker_image^cloud_controller_manager_common",
       Value("registry.k8s.io/cloud-controller-manager-amd64:v1.15.10")},
      {"nuvra^docker_image^cloud_controller_manager_vsphere",
       Value("gcr.io/cloud-provider-vsphere/cpi/release/manager:v1.1.0")},
      {"nuvra^docker_image^cluster_autoscaler",
       Value("registry.k8s.io/cluster-autoscaler:v1.17.1")},
      {"nuvra^docker_image^cluster_proportional_autoscaler",
       Value("registry.k8s.io/cluster-proportional-autoscaler-amd64:1.7.1")},
      {"nuvra^docker_image^dns_nodelocaldns", Value("registry.k8s.io/k8s-dns-node-cache:1.15.10")},
      {"nuvra^docker_image^etcd", Value("registry.k8s.io/etcd:3.4.3")},
      {"nuvra^docker_image^haproxy", Value("docker.io/haproxy:1.9-alpine")},
      {"nuvra^docker_image^helm_tiller", Value("docker.io/helmpack/tiller:v2.17.0")},
      {"nuvra^docker_image^hyperkube", Value("")},
      {"nuvra^docker_image^kube_apiserver", Value("registry.k8s.io/kube-apiserver-amd64:v1.19.16")},
      {"nuvra^docker_image^kube_controller_manager",
       Value("registry.k8s.io/kube-controller-manager-amd64:v1.19.16")},
      {"nuvra^docker_image^kube_proxy", Value("registry.k8s.io/kube-proxy-amd64:v1.19.16")},
      {"nuvra^docker_image^kube_scheduler", Value("registry.k8s.io/kube-scheduler-amd64:v1.19.16")},
      {"nuvra^docker_image^kubectl", Value("docker.io/bitnami/kubectl:1.19.16")},
      {"nuvra^docker_image^kubelet_addons", Value("docker.io/nuvra/kubelet-addons:0.4.1")},
      {"nuvra^docker_image^kubernetes_dashboard", Value("docker.io/kubernetesui/dashboard:v2.0.4")},
      {"nuvra^docker_image^kubernetes_dashboard_metrics_scraper",
       Value("docker.io/kubernetesui/metrics-scraper:v1.0.4")},
      {"nuvra^docker_image^kubernetes_dashboard_proxy",
       Value("docker.io/nuvra/dashboard-proxy:v1.0")},
      {"nuvra^docker_image^metrics_server", Value("registry.k8s.io/metrics-server-amd64:v0.3.6")},
      {"nuvra^docker_image^node_problem_detector",
       Value("registry.k8s.io/node-problem-detector:v0.8.5")},
      {"nuvra^docker_image^nvidia_device_plugin", Value("docker.io/nvidia/k8s-device-plugin:1.10")},
      {"nuvra^docker_image^pause", Value("registry.k8s.io/pause-amd64:3.1")},
      {"nuvra^docker_image^registry", Value("docker.io/registry:2.5.1")},
      {"nuvra^docker_image^scripting", Value("docker.io/nuvra/scripting:3.11-1")},
      {"nuvra^kube_api_server_flag^secure_port", Value("--secure-port=443")},
      {"nuvra^kube_controller_manager_flag^cluster_cidr", Value("--cluster-cidr=100.96.0.0/11")},
      {"nuvra^kube_controller_manager_flag^service_cluster_ip_range",
       Value("--service-cluster-ip-range=100.64.0.0/13")},
      {"nuvra^kubelet_config^authentication^x509^clientCAFile",
       Value("/srv/kubernetes/current/ca.crt")},
      {"nuvra^kubelet_config^clusterDNS", Value(Value::List{Value("100.64.0.10")})},
      {"nuvra^kubelet_config^clusterDomain", Value("cluster.local")},
      {"nuvra^kubelet_config^staticPodPath", Value("/etc/kubernetes/manifests")},
      {"nuvra^kubelet_flag^pod_infra_container_image", Value("")},
      {"nuvra^selinux^runtime_state", Value("permissive")},
      {"nuvra_cloud_provider^azure^cloud_config^aadClientID", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^aadClientSecret", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^location", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^primaryScaleSetName", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^resourceGroup", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^routeTableName", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^securityGroupName", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^subnetName", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^subscriptionId", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^tenantID", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^vmType", Value("")},
      {"nuvra_cloud_provider^azure^cloud_config^vnetName", Value("")},
      {"secret_provider^nuvraagent^local_storage_path", Value("/mnt/master-pd/secret-store")},
  };

  // Parsed straight from the embedded asset, past the Config, so the templates are still
  // unrendered and their keys can be collected.
  auto defaults = yaml::ReadAny(gen_templates::MustAsset("templates/default.yaml"));
  ASSERT_TRUE(defaults);
  std::vector<std::string> keys;
  TemplatedKeys(*defaults, "", keys);
  // The table has 52 entries as well, and each collected key must be found in it, so adding or
  // dropping a templated default calls for a change both here and in the table.
  ASSERT_EQ(keys.size(), 52u);
  for (const std::string& key : keys) {
    auto it = want.find(key);
    // ASSERT leaves the test here, before the end iterator could be dereferenced; the EXPECT after
    // it lets one run report every wrong value.
    ASSERT_NE(it, want.end()) << key << " is templated but has no expected value";
    EXPECT_EQ(c->Get(key), it->second) << key;
  }

  std::vector<std::string> left;
  // The walk needs a map with an empty path to start from, hence the wrapping Value.
  Unresolved(Value(c->AllSettings()), "", left);
  EXPECT_THAT(left, ::testing::IsEmpty());
}

}  // namespace
}  // namespace nuvra::config
