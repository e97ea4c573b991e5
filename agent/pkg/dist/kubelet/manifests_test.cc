// The renderer's rules, with template files laid over the built-in set as
// a configuration's inline extensions would lay them.
#include "agent/pkg/dist/kubelet/manifests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/manifest_test_util.h"
#include "agent/pkg/dist/kubelet/test_util.h"
#include "base/base64.h"
#include "platform/digest/digest.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Runs whole passes through TestController on the temporary node, with extra templates laid over
// the built-in set, and leaves the tests to inspect the files below root_.
class Renderer : public test::RenderRoot {
 protected:
  // A configuration with these template files (set path -> content) added.
  std::shared_ptr<config::Config> load(const std::map<std::string, std::string>& files,
                                       const std::string& extra = "") {
    // extra comes last and is therefore merged over the extensions.
    return loadConfig({extensions(files), extra});
  }

  // Stand-ins for the components' pairs: only their bytes matter here.
  void fakePairs(const Strings& components) {
    // The trailing newline belongs to the bytes: the Base64 text expected in a kubeconfig includes
    // it.
    for (const std::string& c : components) {
      root_.Write("srv/current/" + c + ".crt", "CERT " + c + "\n");
      root_.Write("srv/current/" + c + ".key", "KEY " + c + "\n");
    }
  }
  // A pair that is not needed does no harm, as only the components chosen for the node are read; a
  // missing one would end the pass. So tests can use this whatever the node's role.
  void allFakePairs() {
    fakePairs({"kubelet", "kube-proxy", "kube-controller-manager", "kube-scheduler",
               "cloud-controller-manager", "addon-manager"});
  }

  // Each call makes a new controller, so a second pass in a test knows of the first only through
  // the files on disk. The CA bundle is passed already encoded and should appear unchanged in the
  // kubeconfigs.
  Status render(const config::Config& cfg, bool nvidia = false, std::string family = "debian") {
    test::TestController c(family, root_ / "root");
    return c.updateManifestsAddonsConfigs(cfg, {{"kube_proxy", {"--v=1"}}}, nvidia,
                                          Value::Map{{"kubelet", Value(Value::Map{})}}, "Q0E=");
  }
};

// Tests that leave this out run as a worker.
constexpr const char* kMaster = "is_master: true\nnode_ordinal: 0\nmaster_number: 1\n";

// The master manifest and the dashboard add-on are laid in only to show that a worker ignores
// them. No provider is configured, so dns.manifest and net.manifest also show that coredns and
// cni-canal are the defaults.
TEST_F(Renderer, WorkerGetsItsKubeconfigsAndEveryRootsManifestsAndNoAddons) {
  fakePairs({"kubelet", "kube-proxy"});
  // Left over from an earlier role: a worker renders no add-ons, so synchronising the empty map
  // must delete it.
  root_.Write("etc/addons/old.yaml", "kind: Old\n");
  auto cfg = load({{"templates/dns/coredns/manifests/dns.manifest", "dns"},
                   {"templates/network/cni-canal/manifests/net.manifest", "net"},
                   {"templates/manifests-master/only-masters.manifest", "master"},
                   {"templates/addons/dashboard.yaml", "kind: Dashboard"}});
  ASSERT_TRUE(render(*cfg));

  EXPECT_THAT(root_.Read("var/kubelet/kubeconfig"),
              HasSubstr("certificate-authority-data: \"Q0E=\""));
  const std::string proxy = root_.Read("var/kube-proxy/kubeconfig");
  // The certificate is encoded by the controller, exactly once, whereas the CA bundle above is
  // passed through.
  EXPECT_THAT(proxy,
              HasSubstr("client-certificate-data: \"" + Base64Encode("CERT kube-proxy\n") + "\""));
  EXPECT_THAT(proxy, HasSubstr("server: \"https://127.0.0.1:1443\""));
  EXPECT_EQ(modeOf("var/kube-proxy/kubeconfig"), 0600u);
  EXPECT_FALSE(exists("var/kube-controller-manager"));
  EXPECT_FALSE(exists("var/addon-manager"));

  const Strings manifests = list("etc/manifests");
  EXPECT_THAT(manifests, Contains("dns.manifest"));
  EXPECT_THAT(manifests, Contains("net.manifest"));
  EXPECT_THAT(manifests, Not(Contains("only-masters.manifest")));
  EXPECT_THAT(manifests, Not(Contains("nvidia-device-plugin.manifest")));
  EXPECT_THAT(list("etc/addons"), IsEmpty()) << "a worker's add-on directory is emptied";
  EXPECT_TRUE(exists("var/kubelet/nuvra-kubelet.yaml"));
  EXPECT_TRUE(exists("var/nuvra/api-proxy/haproxy.cfg"));
  EXPECT_TRUE(exists("etc/audit-policy.yaml"));
  // list gives nothing for a missing directory too, so this holds whether or not srv/instance was
  // made.
  EXPECT_THAT(list("srv/instance"), IsEmpty()) << "bare metal has no cloud files";
}

// ElementsAre checks the order as well as the names: the cloud controller manager goes before the
// add-on manager, not at the end.
TEST_F(Renderer, MasterKubeconfigsInOrderWithTheCloudControllerManagerOnlyWhenEnabled) {
  allFakePairs();
  auto plain = loadConfig({kMaster});
  EXPECT_THAT(kubeconfigComponents(*plain),
              ElementsAre("kubelet", "kube-proxy", "kube-controller-manager", "kube-scheduler",
                          "addon-manager"));
  auto ccm = loadConfig({kMaster, "cloud_controller_manager: {enabled: true}\n"});
  EXPECT_THAT(kubeconfigComponents(*ccm),
              ElementsAre("kubelet", "kube-proxy", "kube-controller-manager", "kube-scheduler",
                          "cloud-controller-manager", "addon-manager"));
  ASSERT_TRUE(render(*ccm));
  for (const char* c : {"kubelet", "kube-proxy", "kube-controller-manager", "kube-scheduler",
                        "cloud-controller-manager", "addon-manager"}) {
    EXPECT_EQ(modeOf(std::string("var/") + c + "/kubeconfig"), 0600u) << c;
    // The component's name ends up as the user name in its own kubeconfig.
    EXPECT_THAT(root_.Read(std::string("var/") + c + "/kubeconfig"),
                HasSubstr(std::string("- name: \"") + c + "\""));
  }
  EXPECT_THAT(list("etc/manifests"), Contains("cert-updater.manifest"));
  EXPECT_THAT(list("etc/manifests"), Contains("master.manifest"));
  EXPECT_THAT(list("etc/manifests"), Not(Contains("etcd.manifest")))
      << "no member without the node's address";
  EXPECT_THAT(list("etc/addons"), Contains("000-crd.yaml"));
}

// kube-proxy has a certificate but no key, so the second of its two reads fails. The kubelet comes
// earlier in the order and is already written by then.
TEST_F(Renderer, AMissingPairEndsThePassBeforeAnyManifest) {
  fakePairs({"kubelet"});
  root_.Write("srv/current/kube-proxy.crt", "CERT\n");
  auto cfg = loadConfig({});
  auto st = render(*cfg);
  ASSERT_FALSE(st);
  // The kind survives because the read error is returned without being wrapped.
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist)) << st.error().text();
  EXPECT_TRUE(exists("var/kubelet/kubeconfig")) << "the components before it are written";
  EXPECT_FALSE(exists("var/kube-proxy/kubeconfig"));
  // Kubeconfigs come before every template group, so neither the manifests nor the variable files
  // were reached.
  EXPECT_FALSE(exists("etc/manifests"));
  EXPECT_FALSE(exists("var/kubelet/nuvra-kubelet.yaml"));
}

TEST_F(Renderer, TheAddonFilterSelectsOnlyTheBaseSetsOptionalAddons) {
  // One or more files for each kind of place: the base set's add-ons, a sub-directory of them, the
  // fixed ones and both providers'. The names share the prefixes "npd" and "registry", so a filter
  // applied in the wrong place would change the result.
  const std::map<std::string, std::string> files = {
      {"templates/addons/dashboard.yaml", "kind: A"},
      {"templates/addons/npd-ctrl.yaml", "kind: A"},
      {"templates/addons/registry-svc.yaml", "kind: A"},
      {"templates/addons/sub/npd-inner.yaml", "kind: A"},
      {"templates/addons-fixed/npd-fixed.yaml", "kind: A"},
      {"templates/dns/coredns/addons/npd-dns.yaml", "kind: A"},
      {"templates/network/cni-canal/addons/registry-net.yaml", "kind: A"}};
  struct Case {
    std::string name, filter;
    Strings want;
  };
  // Expected in each case, because the directories these come from take no filter.
  const Strings always = {"000-crd.yaml", "npd-dns.yaml", "npd-fixed.yaml", "registry-net.yaml"};
  auto with = [&](Strings extra) {
    extra.insert(extra.end(), always.begin(), always.end());
    // list returns sorted names, so sorting here allows a plain comparison.
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  // Without a setting the default filter takes the dashboard but not the other three base entries.
  // An empty filter becomes ".*" and takes all four. "^(sub|npd)" takes npd-ctrl.yaml and the
  // directory sub, and drops the dashboard and the registry.
  const std::vector<Case> cases = {
      {"default", "", with({"dashboard.yaml"})},
      {"empty", "cluster: {addon_filter: \"\"}\n",
       with({"dashboard.yaml", "npd-ctrl.yaml", "registry-svc.yaml", "sub"})},
      {"sub-directories too", "cluster: {addon_filter: \"^(sub|npd)\"}\n",
       with({"npd-ctrl.yaml", "sub"})},
  };
  // The built-in add-ons aside: the template set's own test has their
  // table.
  const std::set<std::string> named = {
      "000-crd.yaml", "dashboard.yaml", "npd-ctrl.yaml", "registry-svc.yaml",
      "sub",          "npd-fixed.yaml", "npd-dns.yaml",  "registry-net.yaml"};
  auto ofThese = [&](const Strings& got) {
    Strings out;
    for (const std::string& name : got) {
      if (named.contains(name)) out.push_back(name);
    }
    return out;
  };
  allFakePairs();
  // The cases share one node, so each pass must also remove what the one before left: the third
  // starts with dashboard.yaml and registry-svc.yaml in place and has to end without them.
  for (const Case& c : cases) {
    auto cfg = load(files, std::string(kMaster) + c.filter);
    ASSERT_TRUE(render(*cfg)) << c.name;
    EXPECT_EQ(ofThese(list("etc/addons")), c.want) << c.name;
  }
  EXPECT_EQ(root_.Read("etc/addons/sub/npd-inner.yaml"), "kind: A") << "the filter matched sub";
}

// "(" is an unclosed group, which RE2 rejects before any add-on renders. The manifests were
// synchronised in an earlier step and stay; the add-on directory is never made, and the groups
// after it, audit-policy.yaml among them, are not reached.
TEST_F(Renderer, AnInvalidFilterStopsAfterTheManifests) {
  allFakePairs();
  auto cfg = loadConfig({kMaster, "cluster: {addon_filter: \"(\"}\n"});
  auto st = render(*cfg);
  ASSERT_FALSE(st);
  // Only the fixed prefix is compared; RE2's own message follows it.
  EXPECT_THAT(st.error().text(), HasSubstr("Invalid manifest templates filter regexp: "));
  EXPECT_THAT(list("etc/manifests"), Contains("master.manifest"));
  EXPECT_FALSE(exists("etc/addons"));
  EXPECT_FALSE(exists("etc/audit-policy.yaml"));
}

TEST_F(Renderer, StaleEntriesGoFromTheSynchronisedDirectoriesOnly) {
  allFakePairs();
  // Each leftover stands for a case: a single file, a hidden temporary file, a whole directory
  // nothing renders into, a stale file beside a rendered one, and a built-in manifest that a pass
  // without NVIDIA support does not produce.
  root_.Write("etc/manifests/by-hand.manifest", "x");
  root_.Write("etc/manifests/.kube-proxy.manifest.tmp-0123456789abcdef", "half");
  root_.Write("etc/manifests/old/a.manifest", "x");
  root_.Write("etc/manifests/sub/stale.manifest", "x");
  root_.Write("etc/manifests/nvidia-device-plugin.manifest", "x");
  // var_lib_dir is written but not synchronised, so a file placed there by hand survives.
  root_.Write("var/by-hand.conf", "kept");
  // Makes sub a directory on the way to a rendered file, so it must be entered rather than removed
  // or kept whole.
  auto cfg = load({{"templates/manifests/sub/x.manifest", "x: {{ .config.is_master }}"}});
  ASSERT_TRUE(render(*cfg));
  const Strings manifests = list("etc/manifests");
  for (const char* gone : {"by-hand.manifest", ".kube-proxy.manifest.tmp-0123456789abcdef", "old",
                           "nvidia-device-plugin.manifest"}) {
    EXPECT_THAT(manifests, Not(Contains(gone)));
  }
  EXPECT_THAT(list("etc/manifests/sub"), ElementsAre("x.manifest"));
  EXPECT_EQ(root_.Read("etc/manifests/sub/x.manifest"), "x: false");
  EXPECT_EQ(root_.Read("var/by-hand.conf"), "kept");
  // A rendered sub-directory does not fail the next pass.
  ASSERT_TRUE(render(*cfg));
}

// The first template fails to parse, the second parses but calls a template nobody defined, and
// the third is fine. The third shows that a good file is held back as well when its group has a
// failure.
TEST_F(Renderer, ABrokenTemplateKeepsItsGroupAndTheLaterOnesUnwritten) {
  allFakePairs();
  root_.Write("etc/manifests/kept.manifest", "x");
  auto cfg = load({{"templates/manifests/a-parse.manifest", "{{ if }}"},
                   {"templates/manifests/b-render.manifest", "{{ template \"nowhere\" }}"},
                   {"templates/manifests/c-fine.manifest", "fine"}});
  auto st = render(*cfg);
  ASSERT_FALSE(st);
  ASSERT_TRUE(st.error().IsList()) << st.error().text();
  // The errors are joined once per directory and again for the group, yet must arrive as one flat
  // list with an entry for each broken file.
  ASSERT_EQ(st.error().members().size(), 2u) << st.error().text();
  EXPECT_THAT(st.error().members()[0].text(),
              HasSubstr("Error parsing template \"templates/manifests/a-parse.manifest\""));
  EXPECT_THAT(st.error().members()[1].text(),
              HasSubstr("Error rendering template \"templates/manifests/b-render.manifest\""));
  // A successful pass would have removed this file as stale, so its survival shows that the
  // directory was neither cleaned nor written.
  EXPECT_THAT(list("etc/manifests"), ElementsAre("kept.manifest"));
  // The variable files go first, the pods' names digest some of them.
  EXPECT_TRUE(exists("var/kubelet/nuvra-kubelet.yaml"));
  EXPECT_FALSE(exists("etc/audit-policy.yaml"));
}

// o and p set a provider against the base set, q the masters' directory against the common one.
// The prefixes a- and b- put the definition ahead of its use, since only later files can call it.
TEST_F(Renderer, LaterRootsReplaceEarlierOutputsAndDefinitionsCarryForward) {
  allFakePairs();
  const std::string digested = "{{ .templateSha256 }}";
  auto cfg = load({{"templates/manifests/o.manifest", "base"},
                   {"templates/network/cni-canal/manifests/o.manifest", "network"},
                   {"templates/manifests/p.manifest", "base"},
                   {"templates/dns/coredns/manifests/p.manifest", "  \n"},
                   {"templates/manifests/q.manifest", "base"},
                   {"templates/manifests-master/q.manifest", "master"},
                   {"templates/manifests/a-defs.manifest", "{{ define \"x\" }}shared{{ end }}"},
                   {"templates/manifests/b-use.manifest", "{{ template \"x\" }}"},
                   {"templates/manifests/c-digest.manifest", digested}},
                  kMaster);
  ASSERT_TRUE(render(*cfg));
  EXPECT_EQ(root_.Read("etc/manifests/o.manifest"), "network");
  EXPECT_EQ(root_.Read("etc/manifests/p.manifest"), "base") << "blank output removes nothing";
  EXPECT_EQ(root_.Read("etc/manifests/q.manifest"), "master");
  EXPECT_EQ(root_.Read("etc/manifests/b-use.manifest"), "shared");
  EXPECT_FALSE(exists("etc/manifests/a-defs.manifest")) << "definitions alone render nothing";
  // The expected digest is that of the template text itself, which shows that the source is hashed
  // and that the value is this file's own, not that of the file before it.
  EXPECT_EQ(root_.Read("etc/manifests/c-digest.manifest"), digest::Sha256Hex(digested));
}

TEST_F(Renderer, NvidiaDevicePluginImageFollowsTheDistributionFamily) {
  // A worker is enough here: the device plugin's manifest belongs to the common ones, not the
  // masters'.
  fakePairs({"kubelet", "kube-proxy"});
  auto cfg = loadConfig({});
  // The closing quote matters for suse: without it "1.10" would also match "1.10-centos7", and a
  // wrong suffix would go unnoticed.
  const std::pair<std::string, std::string> cases[] = {
      {"debian", "k8s-device-plugin:1.10-ubuntu16.04\""},
      {"fedora", "k8s-device-plugin:1.10-centos7\""},
      {"suse", "k8s-device-plugin:1.10\""}};
  // All three passes use one node, so each must replace the manifest the previous one wrote.
  for (const auto& [family, image] : cases) {
    ASSERT_TRUE(render(*cfg, true, family));
    EXPECT_THAT(root_.Read("etc/manifests/nvidia-device-plugin.manifest"), HasSubstr(image))
        << family;
  }
  EXPECT_EQ(distroSuffix(false, "debian"), "");
}

TEST(EtcdConnectString, NonEmptyAddressesOfTheChosenGroup) {
  struct Case {
    std::string yaml, want;
  };
  // In the first case the empty address between the two leaves no doubled comma. The second names
  // no group although one exists, and the third names a group without addresses; both give an
  // empty string.
  const Case cases[] = {
      {"current_etcd_address_group: g\netcd_addresses: {g: [10.0.0.1, \"\", etcd-2.example]}\n",
       "https://10.0.0.1:2379,https://etcd-2.example:2379"},
      {"etcd_addresses: {g: [10.0.0.1]}\n", ""},
      {"current_etcd_address_group: h\netcd_addresses: {g: [10.0.0.1]}\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(etcdConnectString(*test::LoadConfig(c.yaml)), c.want) << c.yaml;
  }
}

TEST(DirectoryMode, ExecuteWhereReadOrWrite) {
  EXPECT_EQ(directoryMode(0644), 0755u);
  EXPECT_EQ(directoryMode(0600), 0700u);
  EXPECT_EQ(directoryMode(0640), 0750u);
  // Write permission alone is enough for the execute bit: the owner's 2 becomes 3.
  EXPECT_EQ(directoryMode(0200), 0300u);
}

// Covers one node over three passes: the first corrects old files, the second must change nothing,
// and the third must change only what depends on a renewed certificate.
TEST_F(Renderer, UnchangedPassWritesNothingAndKubeconfigsStayPrivate) {
  allFakePairs();
  // Both files start with old content and a mode other than the default for new ones. The
  // kubeconfig must be brought to 0600, while haproxy.cfg gets new content and keeps its 0640.
  root_.Write("var/kubelet/kubeconfig", "old");
  ASSERT_EQ(::chmod((root_ / "var/kubelet/kubeconfig").c_str(), 0644), 0);
  root_.Write("var/nuvra/api-proxy/haproxy.cfg", "old");
  ASSERT_EQ(::chmod((root_ / "var/nuvra/api-proxy/haproxy.cfg").c_str(), 0640), 0);
  // The node and peer addresses bring in etcd.manifest, and the azure provider brings in
  // srv/instance/azure.json, so files of both 0600 and 0644 groups are present.
  auto cfg = loadConfig({kMaster, R"(node_address_ip: 10.0.0.1
etcd_peer_addresses: [10.0.0.1]
nuvra_cloud_provider: {type: azure}
)"});
  ASSERT_TRUE(render(*cfg));
  EXPECT_EQ(modeOf("var/kubelet/kubeconfig"), 0600u) << "a private key is never left readable";
  EXPECT_EQ(modeOf("var/nuvra/api-proxy/haproxy.cfg"), 0640u) << "other files keep their mode";
  EXPECT_EQ(modeOf("srv/instance/azure.json"), 0600u);
  // The directory's mode follows from the group's 0600: only the owner gets the execute bit.
  EXPECT_EQ(modeOf("srv/instance"), 0700u);
  EXPECT_EQ(modeOf("etc/manifests/etcd.manifest"), 0644u);

  const auto before = snapshot();
  ASSERT_TRUE(render(*cfg));
  // The stamps hold inode and modification time, so rewriting a file with the same bytes would
  // show as well.
  EXPECT_EQ(snapshot(), before) << "no file was replaced";
  for (const auto& [path, stamp] : before) {
    EXPECT_EQ(path.find(".nuvra-tmp-"), std::string::npos) << path;
  }

  // A new kube-proxy pair changes its kubeconfig and so the name of its
  // pod. Both files are replaced by a new one renamed over the old: a
  // reader that has the old file open reads it whole, never a mix.
  const std::string kubeconfig = root_ / "var/kube-proxy/kubeconfig";
  const std::string manifest = root_ / "etc/manifests/kube-proxy.manifest";
  const std::string oldKubeconfig = root_.Read("var/kube-proxy/kubeconfig");
  const std::string oldManifest = root_.Read("etc/manifests/kube-proxy.manifest");
  // Opened before the pass, so the streams stay on the old inodes. A rename leaves those intact,
  // whereas writing in place would change what is read from them further down.
  std::ifstream openKubeconfig(kubeconfig), openManifest(manifest);
  // Only the certificate is renewed and the key stays. The returned path is kept because the
  // test's own write also changes this file's stamp.
  const std::string cert = root_.Write("srv/current/kube-proxy.crt", "CERT renewed\n");
  ASSERT_TRUE(render(*cfg));
  const auto after = snapshot();
  for (const auto& [path, stamp] : before) {
    // The snapshot includes the pairs the test wrote, so exactly three files may differ: the
    // renewed certificate, the kubeconfig holding it and the manifest whose pod name follows from
    // that.
    const bool replaced = path == kubeconfig || path == manifest || path == cert;
    EXPECT_EQ(after.at(path) != stamp, replaced) << path;
  }
  EXPECT_EQ(after.size(), before.size()) << "no temporary file is left";
  EXPECT_NE(root_.Read("var/kube-proxy/kubeconfig"), oldKubeconfig);
  EXPECT_NE(root_.Read("etc/manifests/kube-proxy.manifest"), oldManifest);
  // Nothing was read from the streams before the pass, so these bytes come from the replaced
  // files.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(openKubeconfig), {}), oldKubeconfig);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(openManifest), {}), oldManifest);
  // Replacement keeps the modes apart: 0600 is imposed on the kubeconfig, while the manifest
  // retains the 0644 it had.
  EXPECT_EQ(modeOf("var/kube-proxy/kubeconfig"), 0600u);
  EXPECT_EQ(modeOf("etc/manifests/kube-proxy.manifest"), 0644u);
}

}  // namespace
}  // namespace nuvra::kubelet
