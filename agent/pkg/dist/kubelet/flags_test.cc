/*
 * Runs the flag generator over small YAML configurations and compares the command lines and the
 * kubelet document it returns. The fixture forces the container runtime, and kNode fixes the node
 * address, the cgroup driver and the NVIDIA setting. A case's own YAML is laid over kNode, and
 * generate follows the order the generator needs: load, take the flag maps, add the certificate
 * flags, render. The host's name comes from host_, and the AWS case talks to a fake service.
 * isValidNodeLabel is tested on its own, without the fixture.
 */
#include "agent/pkg/dist/kubelet/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "agent/pkg/dist/system/container_runtime.h"
#include "agent/pkg/utils/aws/aws.h"
#include "testing/fake-aws/fake_aws.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Settings every case starts from unless it says otherwise: a node whose
// host answers are fixed, so that no case depends on this machine.
constexpr const char* kNode = R"(
node_address_ip: "10.0.0.5"
nuvra:
  features:
    cgroup_driver_override: "systemd"
    nvidia_devices: {enable: "false"}
)";

class KubeletFlags : public ::testing::Test {
 protected:
  // The forced runtime is shared by the whole process, so TearDown clears it; otherwise the next
  // test would inherit this one's choice.
  void SetUp() override { system::ForceContainerRuntime(&system::ContainerdRuntime()); }
  void TearDown() override { system::ForceContainerRuntime(nullptr); }

  // The flags and configs of a node configured with kNode and extra.
  FlagsAndConfigs generate(const std::string& extra, bool master = false) {
    // Later texts win, which is how a case replaces a setting of kNode, as CgroupfsHosts does with
    // the cgroup driver.
    auto cfg = test::LoadConfig({kNode, extra});
    auto maps = cfg->GetFlagMaps();
    addAPIServerServingCertFlags(*cfg, maps);
    auto out = Controller(host_.Context()).generateFlagsAndConfigs(*cfg, std::move(maps));
    // EXPECT rather than ASSERT, since a fatal assertion can be used only in a function that
    // returns void. After a failure the caller gets an empty result, and its at() calls then
    // throw.
    EXPECT_TRUE(out) << out.error().text();
    // The argument does not make the node a master; extra does. It states what the caller expects,
    // and a mismatch is reported.
    EXPECT_EQ(cfg->IsMaster(), master);
    return out ? std::move(*out) : FlagsAndConfigs{};
  }
  // One component's command line, as a value of its own.
  Strings flagsOf(const std::string& extra, const std::string& component = "kubelet",
                  bool master = false) {
    // Returned by value, since the result of generate is gone when the statement ends; a reference
    // would dangle.
    return generate(extra, master).Flags.at(component);
  }
  static Value kubeletConfig(const FlagsAndConfigs& f, std::string_view key) {
    // A key that is not there gives a null Value, which lets a case test for absence with IsNull.
    const Value* v = f.Configs.at("kubelet").Find(key);
    return v ? *v : Value();
  }

  test::HostCommands host_;
};

TEST_F(KubeletFlags, ContainerdWorkerWithTheDefaults) {
  // The flags up to --v=1 are sorted by their keys; --kubeconfig begins the tail that flagOrder
  // fixes.
  const FlagsAndConfigs f = generate("node_group: default\n");
  // The defaults of the CNI network add its four flags in their places.
  EXPECT_THAT(
      f.Flags.at("kubelet"),
      ElementsAre("--config=/var/lib/kubelet/nuvra-kubelet.yaml", "--container-runtime=remote",
                  "--container-runtime-endpoint=unix:///run/containerd/containerd.sock",
                  "--enable-server", "--node-ip=10.0.0.5", "--v=1",
                  "--kubeconfig=/var/lib/kubelet/kubeconfig", "--network-plugin=cni",
                  "--non-masquerade-cidr=100.64.0.0/10", "--cni-bin-dir=/opt/cni/bin/",
                  "--cni-conf-dir=/etc/cni/net.d/", "--register-node=true",
                  "--node-labels=nuvra.example/node-group=default"));
  EXPECT_EQ(kubeletConfig(f, "clusterDNS"), Value(Strings{"169.254.20.10", "100.64.0.10"}));
  EXPECT_EQ(kubeletConfig(f, "resolvConf"), Value("/var/lib/kubelet/resolv.conf"));
  EXPECT_EQ(kubeletConfig(f, "cgroupDriver"), Value("systemd"));
  EXPECT_EQ(kubeletConfig(f, "featureGates"), Value(Value::Map{{"CSIMigration", Value(false)}}));
  EXPECT_FALSE(f.Nvidia);
  // Every component gets its line; the API server is told its address on
  // every node, though only masters run it.
  for (const char* c : {"kube_proxy", "kube_api_server", "kube_controller_manager",
                        "kube_scheduler", "etcd", "metrics_server", "cert_updater"}) {
    EXPECT_TRUE(f.Flags.contains(c)) << c;
  }
  EXPECT_THAT(f.Flags.at("kube_api_server"), ::testing::Contains("--advertise-address=10.0.0.5"));
  EXPECT_EQ(f.Flags.at("kube_controller_manager").back(), "--allocate-node-cidrs=true");
  // With the driver and the NVIDIA setting fixed and no hostname override wanted, no command is
  // run on the host.
  EXPECT_THAT(host_.scripts, IsEmpty());
}

TEST_F(KubeletFlags, DockerNeedsNoRuntimeFlags) {
  system::ForceContainerRuntime(&system::DockerRuntime());
  for (const std::string& flag : flagsOf("")) {
    EXPECT_FALSE(flag.starts_with("--container-runtime")) << flag;
  }
}

TEST_F(KubeletFlags, CgroupfsHosts) {
  const std::string cgroupfs = "nuvra: {features: {cgroup_driver_override: cgroupfs}}\n";
  {
    const FlagsAndConfigs f = generate(cgroupfs);
    EXPECT_EQ(kubeletConfig(f, "cgroupDriver"), Value("cgroupfs"));
    EXPECT_EQ(kubeletConfig(f, "enforceNodeAllocatable"), Value(Strings{"pods"}));
    for (const std::string& flag : f.Flags.at("kubelet")) {
      EXPECT_FALSE(flag.starts_with("--enforce-node-allocatable")) << flag;
    }
  }
  {
    // The same reservation is configured twice, in the document and as a flag. In the flag it is
    // found by the name system_reserved, whose text is system-reserved; pods and kube-reserved
    // have to stay.
    const FlagsAndConfigs f = generate(R"(nuvra:
  features: {cgroup_driver_override: cgroupfs}
  kubelet_config: {enforceNodeAllocatable: [pods, system-reserved, kube-reserved]}
  kubelet_flag:
    enforce_node_allocatable:
      flag: "--enforce-node-allocatable="
      values:
        pods: {value: pods, order: "1"}
        system_reserved: {value: system-reserved, order: "2"}
)");
    EXPECT_EQ(kubeletConfig(f, "enforceNodeAllocatable"), Value(Strings{"pods", "kube-reserved"}));
    EXPECT_THAT(f.Flags.at("kubelet"), ::testing::Contains("--enforce-node-allocatable=pods"));
  }
  // The loader keeps the default list over a text; a document set as a
  // whole can still hold one.
  auto cfg = config::New();
  cfg->Set("nuvra^features^cgroup_driver_override", Value("cgroupfs"));
  cfg->Set("nuvra^features^nvidia_devices^enable", Value("false"));
  cfg->Set("nuvra^kubelet_config", Value(Value::Map{{"enforceNodeAllocatable", Value("pods")}}));
  auto f = Controller(host_.Context()).generateFlagsAndConfigs(*cfg, cfg->GetFlagMaps());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(),
            "Invalid section nuvra.kubelet_config.enforceNodeAllocatable, must be string array");
}

TEST_F(KubeletFlags, MastersRegisterAsConfiguredAndAlwaysCarryTheTaint) {
  const std::string master = "is_master: true\nnode_ordinal: 2\nmaster_number: 3\n";
  for (const auto& [registerKubelet, flag] :
       std::vector<std::pair<std::string, std::string>>{{"cordoned", "--register-node=true"},
                                                        {"true", "--register-node=true"},
                                                        {"false", "--register-node=false"}}) {
    SCOPED_TRACE(registerKubelet);
    // The taint closes the line whatever register_kubelet says, because resolv_conf, the one key
    // after it in flagOrder, renders nothing here. The label with ordinal 2 stands just before it.
    const FlagsAndConfigs f =
        generate(master + "register_kubelet: \"" + registerKubelet + "\"\n", true);
    const Strings& k = f.Flags.at("kubelet");
    EXPECT_THAT(k, ::testing::Contains(flag));
    EXPECT_EQ(k.back(), "--register-with-taints=node-role.kubernetes.io/master=:NoSchedule");
    EXPECT_EQ(k[k.size() - 2], "--node-labels=nuvra.example/node-ordinal=2");
  }
}

TEST_F(KubeletFlags, ResolverFileAndStandaloneKubelet) {
  const std::string resolv = "nuvra: {kubelet_flag: {resolv_conf: \"--resolv-conf=/x\"}}\n";
  // dns_resolution is left at its default here, under which the configured flag gives way to the
  // document.
  EXPECT_THAT(generate(resolv).Flags.at("kubelet"),
              ::testing::Not(::testing::Contains("--resolv-conf=/x")));
  // With dns_resolution emptied, the flag stays and the document gets no resolvConf, so the file
  // is still named in one place.
  const FlagsAndConfigs kept = generate(
      "nuvra: {kubelet_flag: {resolv_conf: \"--resolv-conf=/x\"}, features: {dns_resolution: "
      "\"\"}}\n");
  EXPECT_EQ(kept.Flags.at("kubelet").back(), "--resolv-conf=/x");
  EXPECT_TRUE(kubeletConfig(kept, "resolvConf").IsNull());

  // An empty endpoint makes the kubelet standalone. The webhook flags are configured here so that
  // the check shows them being removed and not just never added.
  const FlagsAndConfigs standalone = generate(R"(current_master_endpoint_url: ""
nuvra:
  kubelet_flag:
    authorization_mode: "--authorization-mode=Webhook"
    authentication_token_webhook: "--authentication-token-webhook"
)");
  for (const std::string& flag : standalone.Flags.at("kubelet")) {
    EXPECT_FALSE(flag.starts_with("--kubeconfig") || flag.starts_with("--authorization-mode") ||
                 flag.starts_with("--authentication-token-webhook"))
        << flag;
  }
  // Copied before the temporary that Find points into is gone; the lookups below then point into
  // this copy.
  const Value webhook = *kubeletConfig(standalone, "authentication").Find("webhook");
  EXPECT_EQ(*webhook.Find("enabled"), Value(false));
  EXPECT_EQ(*webhook.Find("cacheTTL"), Value(""));
}

TEST_F(KubeletFlags, HostnameOverride) {
  struct Case {
    std::string name, yaml, hostname;
    std::string flag;  // empty: none
    std::string error;
  };
  // Two cases leave node_address_ip empty in node-address-ip mode: alone this is an error, but
  // with a configured --hostname-override it is not, since that switch is looked at first. The
  // auto case has no cloud-provider flag and so ends without an override, although the host has a
  // name.
  const std::vector<Case> cases = {
      {"disabled by default", "", "node1.corp.example", "", ""},
      {"enable takes the full host name", "nuvra: {features: {full_hostname_override: enable}}\n",
       "node1.corp.example", "--hostname-override=node1.corp.example", ""},
      {"enable without a host name", "nuvra: {features: {full_hostname_override: enable}}\n", "",
       "", ""},
      {"the node address", "nuvra: {features: {full_hostname_override: node-address-ip}}\n", "",
       "--hostname-override=10.0.0.5", ""},
      {"the node address when there is none",
       "node_address_ip: \"\"\nnuvra: {features: {full_hostname_override: node-address-ip}}\n", "",
       "", "unable to override hostname, 'node_address_ip' field is empty"},
      {"a configured override wins",
       "node_address_ip: \"\"\nnuvra: {features: {full_hostname_override: node-address-ip}, "
       "kubelet_flag: {hostname_override: \"--hostname-override=mine\"}}\n",
       "", "--hostname-override=mine", ""},
      {"auto off AWS", "nuvra: {features: {full_hostname_override: auto}}\n", "node1.corp.example",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.hostname = c.hostname;
    auto cfg = test::LoadConfig({kNode, c.yaml});
    // Called directly and not through generate, which would report the expected error as a
    // failure.
    auto f = Controller(host_.Context()).generateFlagsAndConfigs(*cfg, cfg->GetFlagMaps());
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    // Collected into a list, so a second --hostname-override would fail the comparison as well as
    // a missing one.
    Strings overrides;
    for (const std::string& flag : f->Flags.at("kubelet")) {
      if (flag.starts_with("--hostname-override")) overrides.push_back(flag);
    }
    EXPECT_EQ(overrides, c.flag.empty() ? Strings{} : Strings{c.flag});
  }
}

TEST_F(KubeletFlags, HostnameOverrideOnAWSWhenTheFullNameIsNotTheInstancesName) {
  fake_aws::FakeAWS fake;
  fake.SetRole("node", {"ASIAROLE", "role-secret"}, "role-token", "2099-01-01T00:00:00Z");
  aws::Options o;
  o.MetadataURL = fake.MetadataURL();
  o.EC2URL = fake.EC2URL();
  // No environment variable is visible, so settings of the machine running the test cannot take
  // the place of the fake's role.
  o.Getenv = [](const char*) -> const char* { return nullptr; };
  aws::SetOptions(o);
  const std::string yaml =
      "nuvra: {features: {full_hostname_override: auto}, "
      "kubelet_flag: {cloud_provider: \"--cloud-provider=aws\"}}\n";
  // The provider flag is aws and this name differs from the instance's private DNS name, as auto
  // requires before it sets the override.
  host_.hostname = "node1.corp.example";
  EXPECT_THAT(generate(yaml).Flags.at("kubelet"),
              ::testing::Contains("--hostname-override=node1.corp.example"));
  EXPECT_EQ(fake.Count("ec2", "DescribeInstances"), 1);

  // The host already carries the instance's name: nothing to override.
  host_.hostname = fake.GetInstance().PrivateDNSName;
  for (const std::string& flag : flagsOf(yaml)) {
    EXPECT_FALSE(flag.starts_with("--hostname-override")) << flag;
  }
  // The options set above hold the fake's addresses, so they are reset while the fake still
  // exists.
  aws::SetOptions({});
}

TEST_F(KubeletFlags, LabelsAndTaints) {
  // Has to exist before generate, which logs the refused labels.
  testutil::LogCapture logs;
  // " a=b " loses its blanks and passes. run holds characters outside the label pattern, smuggle
  // has a comma that would start a second label, and the value of long exceeds 63 characters.
  const FlagsAndConfigs f = generate(R"yaml(node_group: g
labels:
  x: " a=b "
  role: "example.com/role=db"
  empty: "flag="
  "": "unnamed=yes"
  run: "bad=$(touch /tmp/x)"
  smuggle: "a=b,node-role.kubernetes.io/master="
  long: "k=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
taints:
  gpu: "gpu=true:NoSchedule"
)yaml");
  // The names in order are empty, nuvra_example_node_group, role, unnamed and x, so the label a=b,
  // configured first under x, comes out last.
  const Strings& k = f.Flags.at("kubelet");
  // Values are ordered by their names ("nuvra_example_node_group" for the
  // group label, the derived "unnamed" for the entry without a name).
  EXPECT_EQ(k[k.size() - 2],
            "--node-labels=flag=,nuvra.example/node-group=g,example.com/role=db,unnamed=yes,a=b");
  EXPECT_EQ(k.back(), "--register-with-taints=gpu=true:NoSchedule");
  for (const char* bad : {"bad=$(touch /tmp/x)", "a=b,node-role.kubernetes.io/master=", "k=aaaa"}) {
    EXPECT_THAT(logs.Text(), HasSubstr(std::string("is not a valid Kubernetes label")));
    EXPECT_THAT(logs.Text(), HasSubstr(bad));
  }
}

TEST(NodeLabels, KubernetesRules) {
  const std::string longest(63, 'a');
  // 63 characters are the most for a name and for a value, 253 for a prefix. The lists below test
  // these limits exactly and one character beyond.
  for (const std::string& good :
       {std::string("a=b"), std::string("a="), std::string("example.com/role=db"),
        std::string("A-b_c.d=E-f_g.h"), std::string("x/y=z"), "k=" + longest, longest + "=v",
        std::string(253, 'p') + "/k=v"}) {
    EXPECT_TRUE(isValidNodeLabel(good)) << good;
  }
  // Capitals pass in a name but not in a prefix, so A-b_c.d is a good name while Example.com/a=b
  // is refused. The value may be empty, the name may not: a= passes and =b fails.
  for (const std::string& bad :
       {std::string(""), std::string("a"), std::string("=b"), std::string("a=-b"),
        std::string("a=b-"), std::string("a=b c"), std::string("a=b,c=d"), std::string("a=$(id)"),
        std::string("a=`id`"), std::string("Example.com/a=b"), std::string("/a=b"),
        std::string("a/b/c=d"), std::string("a=b\nc"), "k=" + longest + "a", longest + "a=v",
        std::string(254, 'p') + "/k=v"}) {
    EXPECT_FALSE(isValidNodeLabel(bad)) << bad;
  }
}

TEST_F(KubeletFlags, ServingCertificateFlagsOfMasters) {
  // Pair a has a certificate but no key, so it yields no flag, yet it keeps its number: b and c
  // become 1 and 2. The blanks around b.example are trimmed and the empty pattern is dropped.
  const std::string pairs = R"(extras:
  kubernetes:
    api_server:
      sni_certs:
        a: {cert: "A", key: ""}
        b: {cert: "B", key: "B", domain_patterns: [" b.example ", "*.b.example", ""]}
        c: {cert: "C", key: "C"}
)";
  Strings sni;
  for (const std::string& flag :
       flagsOf("is_master: true\nmaster_number: 1\nnode_ordinal: 0\n" + pairs, "kube_api_server",
               true)) {
    if (flag.starts_with("--tls-sni-cert-key")) sni.push_back(flag);
  }
  EXPECT_THAT(sni, ElementsAre("--tls-sni-cert-key=/srv/kubernetes/instance/"
                               "kubernetes-master-sni-1.crt,/srv/kubernetes/instance/"
                               "kubernetes-master-sni-1.key:b.example,*.b.example",
                               "--tls-sni-cert-key=/srv/kubernetes/instance/"
                               "kubernetes-master-sni-2.crt,/srv/kubernetes/instance/"
                               "kubernetes-master-sni-2.key"));
  // Workers do not run the API server.
  for (const std::string& flag : flagsOf(pairs, "kube_api_server")) {
    EXPECT_FALSE(flag.starts_with("--tls-sni-cert-key")) << flag;
  }
}

TEST_F(KubeletFlags, ConfiguredAddressesAndNvidiaSupport) {
  // Both addresses are configured under keys the generator does not use itself, my_ip and addr, so
  // the checks fail if it looks for its own key instead of the switch.
  const FlagsAndConfigs f = generate(R"(nuvra:
  features: {nvidia_devices: {enable: "true"}}
  kubelet_flag: {my_ip: "--node-ip=10.9.9.9"}
  kube_api_server_flag: {addr: "--advertise-address=10.9.9.9"}
)");
  EXPECT_TRUE(f.Nvidia);
  EXPECT_EQ(*kubeletConfig(f, "featureGates").Find("DevicePlugins"), Value(true));
  EXPECT_THAT(f.Flags.at("kubelet"), ::testing::Contains("--node-ip=10.9.9.9"));
  EXPECT_THAT(f.Flags.at("kubelet"), ::testing::Not(::testing::Contains("--node-ip=10.0.0.5")));
  EXPECT_THAT(f.Flags.at("kube_api_server"),
              ::testing::Not(::testing::Contains("--advertise-address=10.0.0.5")));
}

}  // namespace
}  // namespace nuvra::kubelet
