// The built-in node files as their programs read them: every Kubernetes
// object against the schema of its kind, the local API proxy's
// configuration by haproxy, the kubeconfigs by kubectl over TLS, the cloud
// files by their formats, and the etcd member's command line by etcd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/current_master.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/manifest_test_util.h"
#include "agent/pkg/dist/kubelet/manifests.h"
#include "agent/pkg/dist/kubelet/rendered_node_test_util.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "base/base64.h"
#include "common/pkg/gencert/cluster_certificates.h"
#include "platform/yaml/yaml.h"
#include "testing/fake-apiserver/fake_apiserver.h"
#include "testing/kube-schema/kube_schema.h"
#include "testing/netns/netns.h"
#include "testing/testutil/daemon.h"

namespace nuvra::kubelet {
namespace {

using test::EtcdMember;
using test::replaceAll;
using test::run;

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;


// A master of three at ordinal 1 whose API server answers on 127.0.0.1.
constexpr const char* kThreeMasters = R"(is_master: true
master_number: 3
node_ordinal: 1
node_address: 127.0.0.1
node_address_ip: 127.0.0.1
etcd_peer_addresses: [10.0.0.1, 127.0.0.1, 10.0.0.3]
etcd_addresses: {a_group: [10.0.0.1, 127.0.0.1, 10.0.0.3]}
nuvra: {features: {cgroup_driver_override: systemd, nvidia_devices: {enable: "false"}}}
)";
// Two groups of masters with an IPv4 address, a host name, an IPv6 address and an entry with a
// space in it, so that one rendering shows how each form reaches the proxy's configuration.
constexpr const char* kWorker = R"(node_address_ip: 10.0.0.9
master_addresses: {g1: [10.0.0.1, 10.0.0.2], g2: [master-3.example, "fd00::3", "bad entry"]}
nuvra: {features: {cgroup_driver_override: systemd, nvidia_devices: {enable: "false"}}}
)";

// The helpers read the files that the last render left under root_, so each of them has to be
// called after render.
class TemplateSet : public test::RenderedNode {
 protected:

  // Every Kubernetes object rendered: the static pods, the add-ons and the
  // audit policy.
  void expectValidObjects() {
    // Objects from all files are gathered first and validated in one call, each with its file name
    // beside it.
    std::vector<std::pair<std::string, Value>> objects;
    for (const std::string dir : {"etc/manifests", "etc/addons"}) {
      for (const std::string& name : list(dir)) {
        auto docs = testutil::ReadYamlDocuments(root_.Read(dir + "/" + name));
        ASSERT_TRUE(docs) << name << ": " << docs.error().text();
        for (Value& d : *docs) objects.emplace_back(name, std::move(d));
      }
    }
    // The audit policy lies outside the two directories and is a single document, so it is read on
    // its own.
    auto audit = yaml::ReadAny(root_.Read("etc/audit-policy.yaml"));
    ASSERT_TRUE(audit);
    objects.emplace_back("audit-policy.yaml", *audit);
    auto st = testutil::ValidateKubernetesObjects(objects);
    EXPECT_TRUE(st) << st.error().text();
    // The kubelet's configuration is not among the validated objects; here it only has to parse
    // and be a map.
    auto kubeletConfig = yaml::ReadAny(root_.Read("var/kubelet/nuvra-kubelet.yaml"));
    EXPECT_TRUE(kubeletConfig && kubeletConfig->IsMap());
  }

  // The first container of a rendered static pod.
  Value container(const std::string& manifest) {
    auto docs = testutil::ReadYamlDocuments(root_.Read("etc/manifests/" + manifest));
    // EXPECT, not ASSERT, because an ASSERT needs a function that returns nothing. The next line
    // therefore handles the failed case itself and returns an empty value.
    EXPECT_TRUE(docs && docs->size() == 1) << manifest;
    if (!docs || docs->empty()) return Value();
    return docs->front().Find("spec")->Find("containers")->AsList().front();
  }
  static Strings strings(const Value* list) {
    Strings out;
    // A field that is absent comes in as null and gives an empty list.
    if (list != nullptr) {
      for (const Value& v : list->AsList()) out.push_back(v.AsString());
    }
    return out;
  }


  // The proxy pod's own command, its container paths moved under the root
  // and "-W -db" (run as a daemon's master) turned into "-c" (check the
  // configuration): haproxy accepts the command line and the rendered
  // configuration together, with the certificate files they name.
  void expectHaproxyAccepts() {
    const Value c = container("k8s-api-haproxy.manifest");
    const std::string cfgPath = root_ / "haproxy-check/haproxy.cfg";
    // Applied both to the configuration text and to the command's arguments. The last replacement
    // is for a command held in one string; a command split into separate arguments is handled in
    // the loop further down.
    auto moved = [&](std::string s) {
      s = replaceAll(s, "/srv/kubernetes/current/", root_ / "srv/current/");
      s = replaceAll(s, "/run/k8s-api-haproxy", root_ / "run/k8s-api-haproxy");
      s = replaceAll(s, "/usr/local/etc/haproxy/haproxy.cfg", cfgPath);
      return replaceAll(s, "haproxy -W -db -f", "haproxy -c -f");
    };
    const auto hostDirs = mounts("k8s-api-haproxy.manifest");
    // The replacements above take for granted which host directory is behind each container path.
    // These checks tie them to the pod's real mounts, so a wrong mount cannot be hidden by the
    // rewriting.
    ASSERT_EQ(hostDirs.at("/usr/local/etc/haproxy"), root_ / "var/nuvra/api-proxy");
    if (hostDirs.contains("/srv/kubernetes/current")) {
      ASSERT_EQ(hostDirs.at("/srv/kubernetes/current"), root_ / "srv/current");
    }
    // The rewritten text goes into a directory of its own, so the rendered file stays as it is for
    // later checks.
    root_.Write("haproxy-check/haproxy.cfg", moved(root_.Read("var/nuvra/api-proxy/haproxy.cfg")));
    Strings argv;
    // For example haproxy, -W, -db, -f, /usr/local/etc/haproxy/haproxy.cfg becomes haproxy, -c, -f
    // and the path of the rewritten copy.
    for (const std::string& a : strings(c.Find("command"))) {
      if (a == "-W") continue;
      argv.push_back(a == "-db" ? "-c" : moved(a));
    }
    std::string out;
    auto rc = run(argv, &out);
    // A failed result means the program could not be run; a status other than zero means haproxy
    // refused the configuration, which is then printed with its output.
    ASSERT_TRUE(rc) << rc.error().text();
    EXPECT_EQ(*rc, 0) << out << "\n" << root_.Read("haproxy-check/haproxy.cfg");
  }

  // kubectl reads each kubeconfig, and its certificates are the
  // component's own pair and the cluster CA.
  void expectKubeconfigs(const config::Config& cfg) {
    for (const std::string& component : kubeconfigComponents(cfg)) {
      const std::string path = root_ / ("var/" + component + "/kubeconfig");
      std::string out;
      auto rc =
          run({"kubectl", "config", "view", "--raw", "-o", "json", "--kubeconfig", path}, &out);
      ASSERT_TRUE(rc && *rc == 0) << component << ": " << out;
      const auto doc = nlohmann::json::parse(out);
      EXPECT_EQ(doc["current-context"], "service-account-context");
      // The data fields hold the base64 form of the whole PEM file, so equality here means the
      // very bytes of the files in srv/current.
      EXPECT_EQ(doc["clusters"][0]["cluster"]["certificate-authority-data"],
                Base64Encode(root_.Read("srv/current/ca.crt")));
      EXPECT_EQ(doc["users"][0]["name"], component);
      EXPECT_EQ(doc["users"][0]["user"]["client-certificate-data"],
                Base64Encode(root_.Read("srv/current/" + component + ".crt")));
      EXPECT_EQ(doc["users"][0]["user"]["client-key-data"],
                Base64Encode(root_.Read("srv/current/" + component + ".key")));
    }
  }
};

TEST_F(TemplateSet, WorkerFilesAreValid) {
  render({kWorker}, "", true);
  EXPECT_THAT(list("etc/manifests"), ::testing::Contains("nvidia-device-plugin.manifest"));
  expectValidObjects();
  expectHaproxyAccepts();
  expectKubeconfigs(*loadConfig({kWorker}));
  const std::string proxy = root_.Read("var/nuvra/api-proxy/haproxy.cfg");
  // Within a group, in this node's own order.
  EXPECT_THAT(proxy, ContainsRegex("server api_0_[01] 10\\.0\\.0\\.1:443 check"));
  // An IPv6 address needs the brackets, or its last part could not be told from the port.
  EXPECT_THAT(proxy, ContainsRegex("server api_1_[01] \\[fd00::3\\]:443 check"));
  EXPECT_THAT(proxy, ContainsRegex("server api_1_[01] master-3\\.example:443 check"));
  EXPECT_THAT(proxy, HasSubstr("retries 2"));
  // The entry with a space is left out; written as it stands, it would split into two words on the
  // server line.
  EXPECT_EQ(proxy.find("bad entry"), std::string::npos) << "only names and addresses";
  EXPECT_EQ(proxy.find("fe_healthz"), std::string::npos);
}

TEST_F(TemplateSet, KubeconfigsReachAnAPIServerOverTLS) {
  fake_apiserver::PKI pki;
  // The fake server uses the node's own cluster set, so kubectl can verify it with the CA that the
  // kubeconfigs carry.
  pki.Dir = root_ / "srv/current";
  pki.CAFile = pki.Dir + "/ca.crt";
  pki.ServerCertFile = pki.Dir + "/kube-apiserver.crt";
  pki.ServerKeyFile = pki.Dir + "/kube-apiserver.key";
  // The server has to be up before render, which is given its URL.
  fake_apiserver::FakeAPIServer api(pki);
  ASSERT_TRUE(api.Running());
  auto cfg = render({kThreeMasters}, api.URL());
  for (const std::string& component : kubeconfigComponents(*cfg)) {
    std::string out;
    // The command line names no server and no certificate, so an answer shows that the kubeconfig
    // alone is enough to reach the API server.
    auto rc = run({"kubectl", "--kubeconfig", root_ / ("var/" + component + "/kubeconfig"),
                   "--request-timeout=10s", "get", "--raw", "/api"},
                  &out);
    ASSERT_TRUE(rc) << rc.error().text();
    EXPECT_EQ(*rc, 0) << component << ": " << out;
  }
}

// The shell scripts of the node-name reporter and the master labeller,
// run by sh with their container paths moved under the root, the kubectl
// they call replaced by a recorder, and a sleep that ends the script.
TEST_F(TemplateSet, PodScriptsRunUnderTheShell) {
  const std::string bin = root_ / "bin";
  // The scripts loop with a sleep between rounds. The parent of this stub is the shell that runs
  // the script, so the signal ends the script after its first round.
  root_.Write("bin/sleep", "#!/bin/sh\nkill -TERM $PPID\nexit 1\n");
  // Writes the program's own path and then each argument on a line of its own. The file is
  // overwritten by each call, so it holds the last call only.
  const std::string recorder =
      "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >" + (root_ / "args") + "\n";
  root_.Write("bin/kubectl", recorder);
  root_.Write("bin/hyperkube", recorder);
  // The stubs must be executable, or the shell could not start them by name or by path.
  for (const char* stub : {"sleep", "kubectl", "hyperkube"}) {
    std::filesystem::permissions(root_ / (std::string("bin/") + stub),
                                 std::filesystem::perms::owner_all);
  }
  // Expects the command to be /bin/sh, an option and the script, and runs the script after
  // replacing its container paths. The stub directory comes first in PATH, so the stubs hide
  // installed programs of the same name. The exit status is not checked, as the sleep stub ends
  // the shell with a signal.
  auto runScript = [&](const std::string& manifest, std::map<std::string, std::string> moves) {
    Strings command = strings(container(manifest).Find("command"));
    EXPECT_EQ(command.size(), 3u);
    EXPECT_EQ(command.front(), "/bin/sh");
    std::string script = command.back();
    for (const auto& [from, to] : moves) script = replaceAll(script, from, to);
    std::string out;
    auto rc = run({"env", "PATH=" + bin + ":/usr/bin:/bin", "NODE_NAME=node-1.example", "/bin/sh",
                   "-c", script},
                  &out);
    EXPECT_TRUE(rc) << out;
  };

  // One version on each side of a change in the labeller: 1.17.17 calls kubectl through hyperkube,
  // 1.19.3 calls kubectl itself.
  for (const std::string version : {"1.17.17", "1.19.3"}) {
    SCOPED_TRACE(version);
    // Removed so that a recording from the round before cannot pass for one of this round.
    std::filesystem::remove(root_ / "args");
    render({kThreeMasters, "nuvra: {version: {k8s: \"" + version + "\"}}\n"});

    const auto reporter = mounts("node-name-reporter.manifest");
    // The script's path is moved to this host directory below, so the mount is checked first;
    // otherwise the test would write to a place the pod does not use.
    ASSERT_EQ(reporter.at("/report"), root_ / "var/nuvra") << "where the agent reads it";
    runScript("node-name-reporter.manifest", {{"/report/", reporter.at("/report") + "/"}});
    EXPECT_EQ(root_.Read("var/nuvra/kubernetes-node-identifier"), "node-1.example\n");
    // The temporary file must not remain beside the finished one.
    EXPECT_THAT(list("var/nuvra"),
                ::testing::Not(::testing::Contains(".kubernetes-node-identifier.tmp")));

    const auto labeller = mounts("label-master.manifest");
    ASSERT_EQ(labeller.at("/var/lib/addon-manager"), root_ / "var/addon-manager");
    runScript("label-master.manifest", {{"/var/lib/addon-manager", root_ / "var/addon-manager"},
                                        {"/hyperkube", bin + "/hyperkube"}});
    const std::string kubeconfig = root_ / "var/addon-manager/kubeconfig";
    // The recorder's first line is the program's path. With hyperkube the next line is its
    // subcommand kubectl; with kubectl the shared arguments follow at once, so only the beginning
    // depends on the version.
    EXPECT_EQ(root_.Read("args"),
              (version == "1.17.17" ? bin + "/hyperkube\nkubectl\n" : bin + "/kubectl\n") +
                  "--kubeconfig=" + kubeconfig +
                  "\nlabel\nnode\nnode-1.example\nnode-role.kubernetes.io/master=\n--overwrite\n");
    EXPECT_TRUE(exists("var/addon-manager/kubeconfig"));
  }
}

// A master of three for each cloud; the cloud's file is the only one.
TEST_F(TemplateSet, MasterFilesAreValidOnEveryCloud) {
  // The values are chosen to be awkward: a secret with a quote and a backslash, a password with a
  // quote, two tags in one string, and a list of resource pools whose first entry is empty. The
  // first three clouds have no extra settings and no file of their own.
  const std::map<std::string, std::string> clouds = {
      {"bare", ""},
      {"aws", ""},
      {"vcd", ""},
      {"azure", R"(nuvra_cloud_provider: {azure: {tenant_id: t-1, client_id: c-1,
  client_secret: "s\"e\\cret", subscription_id: sub, resource_group: rg, region: westeurope}})"},
      {"gce", R"(nuvra_cloud_provider: {gce: {project_id: p-1, network_name: net,
  node_tags: "a, b"}})"},
      {"vsphere", R"(nuvra_cloud_provider: {vsphere: {api_url: "https://vc.example:8443/sdk",
  username: u, password: "p\"w", datacenter: dc, resource_pools: ["", pool-1],
  zone_support_enabled: true, network: "VM Network"}})"},
  };
  const std::map<std::string, std::string> files = {
      {"azure", "azure.json"}, {"gce", "gce.conf"}, {"vsphere", "vsphere.conf"}};
  for (const auto& [cloud, extra] : clouds) {
    SCOPED_TRACE(cloud);
    // All rounds share one root. Files left by the cloud before would be validated again, and its
    // cloud file would spoil the count below.
    std::filesystem::remove_all(root_ / "etc");
    std::filesystem::remove_all(root_ / "srv/instance");
    auto cfg = render({kThreeMasters, "nuvra_cloud_provider: {type: " + cloud + "}\n", extra});
    expectValidObjects();
    expectHaproxyAccepts();
    expectKubeconfigs(*cfg);
    const Strings instance = list("srv/instance");
    for (const auto& [other, file] : files) {
      // Exactly one for the cloud's own file and none for the others; for bare, aws and vcd all
      // three counts are zero.
      EXPECT_EQ(std::count(instance.begin(), instance.end(), file), other == cloud ? 1 : 0) << file;
    }
    if (cloud == "azure") {
      const auto doc = nlohmann::json::parse(root_.Read("srv/instance/azure.json"));
      EXPECT_EQ(doc["tenantID"], "t-1");
      // The secret is s"e\cret once the escapes are resolved. Getting it back from the parsed JSON
      // shows that the quote and the backslash were escaped when the file was written.
      EXPECT_EQ(doc["aadClientSecret"], "s\"e\\cret");
      EXPECT_EQ(doc["location"], "westeurope");
    }
    if (cloud == "gce" || cloud == "vsphere") {
      // The gcfg grammar the cloud providers read: section headers with an
      // optional quoted sub-section, then name = value, a value quoted with
      // only the escapes gcfg knows.
      static const RE2 section(R"(\[[A-Za-z][A-Za-z0-9.-]*( "([^"\\]|\\["\\])*")?\])");
      // A value without quotes may use only letters, digits and a few signs, so anything with a
      // space or a quote has to be written in quotes.
      static const RE2 variable(
          R"([A-Za-z][A-Za-z0-9-]* = ("([^"\\\n]|\\["\\ntb])*"|[A-Za-z0-9._:/-]+))");
      const std::string text = root_.Read("srv/instance/" + files.at(cloud));
      std::istringstream lines(text);
      int sections = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (RE2::FullMatch(line, section)) {
          ++sections;
          continue;
        }
        // A variable before the first section header fails as well as one that breaks the grammar.
        EXPECT_TRUE(sections > 0 && RE2::FullMatch(line, variable)) << line;
      }
      // A file with no section at all, such as an empty one, would get through the loop unnoticed.
      EXPECT_GT(sections, 0);
    }
    if (cloud == "gce") {
      const std::string text = root_.Read("srv/instance/gce.conf");
      // The single setting "a, b" is split at the comma, trimmed and written as one line for each
      // tag.
      EXPECT_THAT(text, HasSubstr("node-tags = \"a\"\nnode-tags = \"b\"\n"));
      EXPECT_THAT(root_.Read("var/nuvra/api-proxy/haproxy.cfg"), HasSubstr("bind 0.0.0.0:8888"));
    }
    if (cloud == "vsphere") {
      const std::string text = root_.Read("srv/instance/vsphere.conf");
      EXPECT_THAT(text, HasSubstr("[VirtualCenter \"vc.example\"]"));
      EXPECT_THAT(text, HasSubstr("port = \"8443\""));
      EXPECT_THAT(text, HasSubstr("password = \"p\\\"w\""));
      // The pool list begins with an empty entry, so the first one that is not empty is expected
      // here.
      EXPECT_THAT(text, HasSubstr("resourcepool-path = \"pool-1\""));
    }
  }
}

// A master with each network provider, each DNS provider and each optional
// add-on: every object of every add-on is valid for its kind, the provider's
// files are the ones rendered, and the configured values are in them.
TEST_F(TemplateSet, AddOnsAreValidWithEachProviderAndOptionalAddOn) {
  // present and absent are file names in etc/addons, while texts are searched for in all add-ons
  // joined together, so a text may come from any of them. An empty list checks nothing.
  struct Case {
    std::string name, doc;
    Strings present, absent, texts;
  };
  // Each document is laid over kThreeMasters, and every row also passes the schema and label
  // checks, so a row without texts still tests something. Stub domains for kube-dns are JSON
  // inside a quoted YAML string, hence the escaped quotes in the expected text. An autoscaler
  // argument with an empty value becomes a bare flag, as with --balance-similar-node-groups, while
  // 5m gives --scale-down-delay-after-add=5m.
  const std::vector<Case> cases = {
      {"defaults",
       "",
       {"coredns.yaml", "cni-canal.yaml", "nodelocaldns.yaml", "dashboard.yaml", "000-psp.yaml"},
       {"kubedns-ctrl.yaml", "cni-calico.yaml", "npd-ctrl.yaml", "registry-ctrl.yaml",
        "cluster-autoscaler-ctrl.yaml", "cluster-autoscaler-rbac.yaml",
        "cloud-controller-manager-common.yaml", "cloud-controller-manager-vsphere.yaml"},
       {"\"Network\": \"100.96.0.0/11\"", "clusterIP: \"100.64.0.10\"",
        "--target=Deployment/coredns", "\"169.254.20.10,100.64.0.10\"", "add-blackhole-route",
        "/hyperkube kubectl"}},
      {"calico",
       "cluster: {network: {provider: cni-calico}}\n",
       {"cni-calico.yaml"},
       {"cni-canal.yaml"},
       {"value: \"100.96.0.0/11\"", "veth_mtu: \"1440\"", "typha_service_name: \"none\""}},
      {"calico with typha and host-local addresses",
       "cluster: {network: {provider: cni-calico, calico: {ipam: false, veth_mtu: \"8981\",\n"
       "  typha: {replicas: 3}, felix: {external_nodes_cidr_list: \"10.0.0.0/8\"}}}}\n",
       {"cni-calico.yaml"},
       {},
       {"replicas: 3", "typha_service_name: \"calico-typha\"", "veth_mtu: \"8981\"",
        "value: \"10.0.0.0/8\""}},
      {"flannel",
       "cluster: {network: {provider: cni-flannel}}\n",
       {"cni-flannel.yaml"},
       {"cni-canal.yaml"},
       {"\"Network\": \"100.96.0.0/11\""}},
      {"flannel on 1.19",
       "cluster: {network: {provider: cni-flannel}}\nnuvra: {version: {k8s: \"1.19.3\"}}\n",
       {"cni-flannel.yaml"},
       {},
       {"/bitnami/kubectl:1.19.3\""}},
      {"canal on 1.19 without the black-hole route",
       "cluster: {network: {canal: {blackhole_leaked_packet: false}}}\n"
       "nuvra: {version: {k8s: \"1.19.3\"}}\n",
       {"cni-canal.yaml"},
       {},
       {"/bitnami/kubectl:1.19.3\""}},
      {"weave",
       "cluster: {network: {provider: cni-weave, podcidr: \"10.32.0.0/12\"}}\n",
       {"cni-weave.yaml"},
       {"cni-canal.yaml"},
       {"value: \"10.32.0.0/12\""}},
      {"plain CNI",
       "cluster: {network: {provider: cni}}\n",
       {"coredns.yaml"},
       {"cni-canal.yaml", "cni-calico.yaml", "cni-flannel.yaml", "cni-weave.yaml"},
       {}},
      {"kube-dns with stub domains",
       "cluster: {network: {dnsprovider: kubedns, dnsdomain: k8s.example,\n"
       "  stubdomains: [{dns: corp.example, servers: [10.1.0.2, 10.1.0.3]}]}}\n",
       {"kubedns-cm.yaml", "kubedns-ctrl.yaml", "kubedns-sa.yaml", "kubedns-svc.yaml"},
       {"coredns.yaml"},
       {"--target=Deployment/kube-dns", "\"--domain=k8s.example.\"",
        R"(stubDomains: "{\"corp.example\":[\"10.1.0.2\",\"10.1.0.3\"]}")",
        "\"k8s.example:53\" {"}},
      {"CoreDNS with stub domains",
       "cluster: {network: {stubdomains: [{dns: corp.example, servers: [10.1.0.2]}]}}\n",
       {"coredns.yaml"},
       {"kubedns-ctrl.yaml"},
       {"\"corp.example:53\" {", "forward . \"10.1.0.2\""}},
      {"without the node-local DNS cache",
       "cluster: {network: {enablelocaldns: false}}\n",
       {"coredns.yaml"},
       {"nodelocaldns.yaml"},
       {}},
      {"every base add-on",
       "cluster: {addon_filter: \"\"}\n",
       {"npd-ctrl.yaml", "registry-ctrl.yaml", "registry-svc.yaml", "tiller-controller.yaml"},
       {},
       {"registry.k8s.io/node-problem-detector:v0.8.5", "docker.io/registry:2.5.1"}},
      {"cluster autoscaler",
       "cluster_autoscaler: {enabled: true, cloud_provider: aws, aws_region: eu-west-1,\n"
       "  nodes: [\"1:10:workers\"], node_group_auto_discovery: [\"asg:tag=k8s.io/ca\"],\n"
       "  extra_args: {scale-down-delay-after-add: 5m, balance-similar-node-groups: \"\"}}\n",
       {"cluster-autoscaler-ctrl.yaml", "cluster-autoscaler-rbac.yaml"},
       {},
       {"\"--cloud-provider=aws\"", "\"--nodes=1:10:workers\"",
        "\"--node-group-auto-discovery=asg:tag=k8s.io/ca\"", "\"--balance-similar-node-groups\"",
        "\"--scale-down-delay-after-add=5m\"", "value: \"eu-west-1\"",
        "registry.k8s.io/cluster-autoscaler:v1.17.1"}},
      {"cloud controller manager on AWS",
       "cloud_controller_manager: {enabled: true, cloud_provider: aws}\n",
       {"cloud-controller-manager-common.yaml", "cloud-controller-manager-common-rbac.yaml"},
       {"cloud-controller-manager-vsphere.yaml", "cloud-controller-manager-vsphere-rbac.yaml"},
       {"\"--cloud-provider=aws\"", "cloud-controller-manager-amd64:v1.15.10"}},
      {"cloud controller manager on Azure",
       "cloud_controller_manager: {enabled: true, cloud_provider: azure}\n"
       "cluster: {name: prod-1}\n",
       {"cloud-controller-manager-common.yaml"},
       {},
       {"\"--cloud-config=/etc/kubernetes/cloud/azure.json\"", "/srv/instance/azure.json\"",
        "\"--cluster-name=prod-1\""}},
      {"cloud controller manager on GCE",
       "cloud_controller_manager: {enabled: true, cloud_provider: gce}\n",
       {"cloud-controller-manager-common.yaml"},
       {},
       {"/srv/instance/gce.conf\""}},
      {"cloud controller manager on vSphere",
       "cloud_controller_manager: {enabled: true, cloud_provider: vsphere}\n",
       {"cloud-controller-manager-vsphere.yaml", "cloud-controller-manager-vsphere-rbac.yaml"},
       {"cloud-controller-manager-common.yaml", "cloud-controller-manager-common-rbac.yaml"},
       {"gcr.io/cloud-provider-vsphere/cpi/release/manager:v1.1.0",
        "/srv/instance/vsphere.conf\""}},
      {"cloud controller manager for another cloud",
       "cloud_controller_manager: {enabled: true, cloud_provider: openstack}\n",
       {},
       {"cloud-controller-manager-common.yaml", "cloud-controller-manager-vsphere.yaml",
        "cloud-controller-manager-common-rbac.yaml"},
       {}},
      // Values that would add keys or end a list if they were written
      // unquoted stay values: the schema check finds no stray field.
      {"values that look like YAML",
       "cluster: {network: {dnsprovider: kubedns, stubdomains: [{dns: \"a.example\\nevil: 1\",\n"
       "  servers: [\"10.1.0.2\\\"]\"]}]}, addon_filter: \"\"}\n"
       "cluster_autoscaler: {enabled: true, extra_args: {\"x\\n  injected\": \"1\\n- y\"}}\n"
       "nuvra: {docker_registry: {override: {default: \"mirror.example\\n  evil: true\"}}}\n",
       {"kubedns-cm.yaml", "cluster-autoscaler-ctrl.yaml"},
       {},
       {"mirror.example\\n  evil: true", "\"--x\\n  injected=1\\n- y\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Add-on files from the row before would otherwise still be listed and break the checks for
    // absent files.
    std::filesystem::remove_all(root_ / "etc");
    render({kThreeMasters, c.doc});
    expectValidObjects();
    const Strings files = list("etc/addons");
    std::string all;
    for (const std::string& f : files) {
      const std::string text = root_.Read("etc/addons/" + f);
      all += text;
      // The add-on manager applies only the objects that carry its mode.
      auto docs = testutil::ReadYamlDocuments(text);
      ASSERT_TRUE(docs) << f;
      for (const Value& d : *docs) {
        // Each step allows for a missing field, so an object without metadata or labels ends with
        // a null mode and is reported by file and kind instead of crashing the test.
        const Value* labels = d.Find("metadata") ? d.Find("metadata")->Find("labels") : nullptr;
        const Value* mode = labels ? labels->Find("addonmanager.kubernetes.io/mode") : nullptr;
        EXPECT_TRUE(mode && (mode->AsString() == "Reconcile" || mode->AsString() == "EnsureExists"))
            << f << ": " << (d.Find("kind") ? d.Find("kind")->AsString() : "?");
      }
    }
    for (const std::string& f : c.present) EXPECT_THAT(files, ::testing::Contains(f));
    for (const std::string& f : c.absent)
      EXPECT_THAT(files, ::testing::Not(::testing::Contains(f)));
    for (const std::string& t : c.texts) {
      EXPECT_NE(all.find(t), std::string::npos) << "no add-on holds " << t;
    }
  }
}

// The add-on filter chooses among the base set's add-ons by file name; the
// fixed add-ons and the providers' add-ons are always there, and the
// cluster autoscaler and the cloud controller managers only when enabled.
TEST_F(TemplateSet, AddOnFilterKeepsTheFilesItMatches) {
  // These seven are expected in every row, whatever the filter; a row names only what comes on top
  // of them.
  const Strings always = {"000-crd.yaml",   "000-ppc.yaml", "000-psp.yaml",     "000-rbac.yaml",
                          "cni-canal.yaml", "coredns.yaml", "nodelocaldns.yaml"};
  // The twelve files kept when no filter is configured. The node problem detector and the registry
  // are not among them; an empty filter adds their three files, which makes fifteen.
  const Strings byDefault = {"dashboard.yaml",
                             "dns-horizontal-autoscaler-ctrl.yaml",
                             "dns-horizontal-autoscaler-rbac.yaml",
                             "metrics-server-apiservice.yaml",
                             "metrics-server-auth-delegator.yaml",
                             "metrics-server-auth-reader.yaml",
                             "metrics-server-deployment.yaml",
                             "metrics-server-resource-reader.yaml",
                             "metrics-server-service.yaml",
                             "tiller-controller.yaml",
                             "tiller-rbac.yaml",
                             "tiller-service.yaml"};
  // Enabling an add-on does not exempt it from the filter: the rbac row keeps only the rbac files
  // of these two, and ^$ keeps none of their files.
  const std::string enabled =
      "cluster_autoscaler: {enabled: true}\n"
      "cloud_controller_manager: {enabled: true, cloud_provider: vsphere}\n";
  // base lists the files expected beyond the fixed set. The filter "(default)" is a marker of this
  // test, not a pattern: it means that the setting is left out of the document.
  struct Case {
    std::string filter, extra;
    Strings base;
  };
  Strings everything = byDefault;
  everything.insert(everything.end(), {"npd-ctrl.yaml", "registry-ctrl.yaml", "registry-svc.yaml"});
  Strings enabledByDefault = byDefault;
  enabledByDefault.insert(
      enabledByDefault.end(),
      {"cloud-controller-manager-vsphere-rbac.yaml", "cloud-controller-manager-vsphere.yaml",
       "cluster-autoscaler-ctrl.yaml", "cluster-autoscaler-rbac.yaml"});
  // A pattern may match anywhere in the file name, so rbac finds tiller-rbac.yaml, and anchors
  // narrow it. The filter can only take away: ^cluster-autoscaler keeps nothing while the
  // autoscaler is not enabled. An empty filter matches every name and so differs from one that is
  // not set.
  const std::vector<Case> cases = {
      {"(default)", "", byDefault},
      {"", "", everything},
      {"^npd|^registry", "", {"npd-ctrl.yaml", "registry-ctrl.yaml", "registry-svc.yaml"}},
      {"^metrics-server-(service|apiservice)\\.yaml$",
       "",
       {"metrics-server-apiservice.yaml", "metrics-server-service.yaml"}},
      {"rbac", "", {"dns-horizontal-autoscaler-rbac.yaml", "tiller-rbac.yaml"}},
      {"rbac",
       enabled,
       {"cloud-controller-manager-vsphere-rbac.yaml", "cluster-autoscaler-rbac.yaml",
        "dns-horizontal-autoscaler-rbac.yaml", "tiller-rbac.yaml"}},
      {"(default)", enabled, enabledByDefault},
      {"^cluster-autoscaler", "", {}},
      {"^$", enabled, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("filter " + c.filter + (c.extra.empty() ? "" : " with add-ons enabled"));
    std::filesystem::remove_all(root_ / "etc");
    std::string doc = c.extra;
    // The pattern goes into a double-quoted YAML string, where a backslash starts an escape, so \.
    // has to be written as \\. to arrive unchanged.
    if (c.filter != "(default)")
      doc += "cluster: {addon_filter: \"" + replaceAll(c.filter, "\\", "\\\\") + "\"}\n";
    render({kThreeMasters, doc});
    Strings want = always;
    want.insert(want.end(), c.base.begin(), c.base.end());
    // The lists are compared whole and in order, so want must be sorted; a file too many fails
    // just as a missing one does.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list("etc/addons"), want);
  }
}

TEST_F(EtcdMember, ServesTLSAndRestoresAStagedSnapshot) {
  EXPECT_EQ(env_["DATA_DIRECTORY"], "/var/etcd/data");
  // log_ is a full path, while Read takes one relative to the root. Cutting off the root and the
  // slash after it turns /tmp/x/etcd.log under /tmp/x into etcd.log.
  ASSERT_TRUE(start()) << root_.Read(log_.substr(root_.path().size() + 1));
  std::string health;
  // The request is made from inside the member's network, to the address, port and path of its
  // liveness probe. If no answer comes, health stays empty and the check for 200 fails.
  ASSERT_TRUE(network_.Run([&] {
    httplib::Client probe(probeHost_, probePort_);
    probe.set_connection_timeout(5);
    if (auto res = probe.Get(probePath_)) health = std::to_string(res->status) + " " + res->body;
  }));
  EXPECT_THAT(health, ::testing::StartsWith("200 ")) << "the liveness probe's address";
  EXPECT_THAT(health, HasSubstr("\"health\":\"true\""));
  ASSERT_EQ(ctl({"put", "key", "before"}).first, 0);
  const std::string staged = root_ / "data/etcd/restore.db";
  // The snapshot is taken between the two writes, so it holds "before" but not "after", and it is
  // saved directly where the next start looks for one.
  ASSERT_EQ(ctl({"snapshot", "save", staged}).first, 0);
  ASSERT_EQ(ctl({"put", "key", "after"}).first, 0);
  // The member has to be down before it is started a second time, since the restore happens at
  // start.
  etcd_.Stop();

  ASSERT_TRUE(start()) << root_.Read(log_.substr(root_.path().size() + 1));
  auto got = ctl({"get", "key", "--print-value-only"});
  EXPECT_EQ(got.first, 0) << got.second;
  // "after" was stored later than the snapshot, so reading "before" shows that the data came from
  // the snapshot and not from the old data directory.
  EXPECT_EQ(got.second, "before\n");
  // A snapshot left in place would be found again by the next start and would undo everything
  // written since.
  EXPECT_FALSE(exists("data/etcd/restore.db")) << "the staged snapshot is used once";
  etcd_.Stop();
}

}  // namespace
}  // namespace nuvra::kubelet
