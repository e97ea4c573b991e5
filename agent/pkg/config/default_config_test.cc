// The built-in default configuration: the count of settings by kind, the
// type and value of the settings, and the templated defaults. The documents
// are read with the platform's YAML reader, whose typing is the one the
// configuration merge uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "agent/gen/templates/templates.h"
#include "base/value.h"
#include "ormel/ormel.h"
#include "platform/yaml/yaml.h"

namespace nuvra::config {
namespace {

// Every setting of a document by its "^" path: scalars, lists and empty maps
// are settings; a non-empty map only holds them.
void Flatten(const Value& v, const std::string& path, std::map<std::string, Value>& out) {
  // The size test keeps an empty map from falling into the loop, where it would add nothing and
  // disappear from the result. The nine empty maps that other tests count and name depend on it.
  if (v.IsMap() && v.size() > 0) {
    // The path grows by one "^" part per level, and the first level gets no leading "^": cluster,
    // network, dnsip becomes "cluster^network^dnsip". A dot could not serve as the separator,
    // because some names contain dots, such as imagefs.available under evictionHard.
    for (const auto& [k, child] : v.AsMap()) Flatten(child, path.empty() ? k : path + "^" + k, out);
    return;
  }
  // A list is stored whole under one path, so its items are not settings of their own. A document
  // that is itself a scalar, a list or an empty map ends up under the empty path.
  out[path] = v;
}

// Reads one built-in document by its asset name and returns it flattened, values as the YAML
// reader typed them and templates not rendered. The result is ordered by path and holds only end
// points, so a parent such as "cluster^network" is not a key in it.
std::map<std::string, Value> Settings(std::string_view name) {
  auto doc = yaml::ReadAny(gen_templates::MustAsset(name));
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. The message, with
  // its call to error(), is evaluated only when the check fails.
  EXPECT_TRUE(doc) << name << ": " << doc.error().text();
  std::map<std::string, Value> out;
  // A document that does not read yields an empty map. The test is then already marked as failed,
  // and a later at() on the result throws std::out_of_range, which gtest also reports as a
  // failure.
  if (doc) Flatten(*doc, "", out);
  return out;
}

// These totals change with any setting added to or removed from the default document. The same
// figures are used elsewhere and must move with them: 480 and 9 in RegistryKeys, and the 52
// templates as 13 + 27 + 12 in TemplatedSettings.
TEST(DefaultConfigTest, CountsOfSettingsByKind) {
  const auto settings = Settings("templates/default.yaml");
  int scalars = 0, lists = 0, empty_lists = 0, empty_maps = 0, templates = 0;
  for (const auto& [key, v] : settings) {
    if (v.IsList()) {
      ++lists;
      if (v.size() == 0) ++empty_lists;
      // Templates in a list are counted per item, not per list, so a list with two templated items
      // would add two. The list itself still counts once in lists.
      for (const Value& item : v.AsList()) {
        if (item.IsString() && item.AsString().find("{{") != std::string::npos) ++templates;
      }
    } else if (v.IsMap()) {
      // Any map that reaches this branch is empty, because Flatten replaces a non-empty one with
      // its children.
      ++empty_maps;
    } else {
      ++scalars;
      // A key written with nothing after the colon is read as null in YAML. A default meant to be
      // blank has to be written as an empty text instead, as node_group is.
      EXPECT_FALSE(v.IsNull()) << key << " has no value";
      if (v.IsString() && v.AsString().find("{{") != std::string::npos) ++templates;
    }
  }
  // The three kinds add up to the total: 413 scalars + 58 lists + 9 empty maps = 480.
  EXPECT_EQ(settings.size(), 480u);
  EXPECT_EQ(scalars, 413);
  EXPECT_EQ(lists, 58);
  // 58 lists less 53 empty ones leaves five with items, and ListsAndMaps checks the contents of
  // exactly five.
  EXPECT_EQ(empty_lists, 53);
  EXPECT_EQ(empty_maps, 9);
  // 51 of these are text settings and one is the single item of the clusterDNS list.
  EXPECT_EQ(templates, 52);
}

// The registry holds every setting but the empty maps as a key of its own
// and answers each with the value of the file.
TEST(DefaultConfigTest, RegistryKeys) {
  // Both options are needed for the registry's keys to match the paths from Flatten. Names such as
  // evictionHard rely on their capitals, and a "." delimiter would clash with names that contain a
  // dot.
  auto reg =
      ormel::NewWithOptions({ormel::Ormel::KeyPreserveCase(), ormel::Ormel::KeyDelimiter("^")});
  reg->SetConfigType("yaml");
  // Reading must succeed before anything else is worth checking, so a failure here ends the test.
  ASSERT_TRUE(reg->ReadConfig(gen_templates::MustAsset("templates/default.yaml")));
  const auto settings = Settings("templates/default.yaml");
  std::set<std::string> want;
  for (const auto& [key, v] : settings) {
    // Empty maps are left out of the expected keys because the registry lists only keys that carry
    // a value. That leaves 480 - 9 = 471.
    if (!v.IsMap()) want.insert(key);
  }
  auto keys = reg->AllKeys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
  // Turning the keys into a set above hides repeats, so the size is checked on the result as
  // returned: a key reported twice would pass the set comparison but fail here.
  EXPECT_EQ(keys.size(), 480u - 9u);
  for (const std::string& key : want) EXPECT_EQ(reg->Get(key), settings.at(key)) << key;
  EXPECT_EQ(reg->GetString("nuvra^fixed^nuvra_config_dir"), "/etc/nuvra");
  // The last part of this path has a dot of its own, so the lookup works only if the registry
  // splits on "^" alone.
  EXPECT_EQ(reg->GetString("nuvra^kubelet_config^evictionHard^imagefs.available"), "10%");
  // extensions is one of the empty maps: it is not among the keys listed by AllKeys, yet the
  // registry must still answer that it is set.
  EXPECT_TRUE(reg->IsSet("extensions"));
}

// Every setting that is not text, with its value. Each other scalar must be
// text: a configuration file can change a setting only to a value of the
// default's type.
TEST(DefaultConfigTest, NonTextSettingsAndTheirValues) {
  // The 31 entries here are the whole set of scalars that are not text, which leaves 413 - 31 =
  // 382 text ones. A new number or boolean default has to be added here, or the second loop below
  // reports it as a setting that should be text.
  const std::map<std::string, Value> want = {
      {"nuvra^kubelet_config^featureGates^CSIMigration", false},
      {"nuvra^kubelet_config^oomScoreAdj", -999},
      {"nuvra^kubelet_config^authentication^webhook^enabled", true},
      {"nuvra^kubelet_config^authentication^anonymous^enabled", false},
      {"nuvra^kubelet_config^readOnlyPort", 10255},
      {"nuvra^kubelet_config^containerLogMaxFiles", 3},
      {"nuvra^docker^config^ip-masq", false},
      {"nuvra^docker^config^iptables", false},
      {"nuvra^docker^config^selinux-enabled", false},
      {"nuvra^containerd^config^plugins^cri^enable_selinux", false},
      {"nuvra^setup^packages^skip_install", false},
      {"log^verbose", false},
      {"http_server^enable", true},
      {"http_server^read_only_port", 11250},
      {"nuvra_cloud_provider^gce^multizone", true},
      {"nuvra_cloud_provider^vsphere^insecure", false},
      {"nuvra_cloud_provider^vsphere^zone_support_enabled", false},
      {"secret_provider^vcd^insecure", false},
      {"secret_provider^vsphere^insecure", false},
      {"secret_provider^nuvraagent^port", 11251},
      {"etcd_storage^aws^iops", 0},
      {"etcd_storage^aws^encrypted", false},
      {"etcd_storage^aws^size_gb", 15},
      {"etcd_storage^azure^lun", 1},
      {"cluster^network^enablelocaldns", true},
      {"cluster^network^apiserversecureport", 443},
      {"is_master", false},
      {"node_ordinal", -1},
      {"master_number", 0},
      {"cloud_controller_manager^enabled", false},
      {"cluster_autoscaler^enabled", false},
  };
  const auto settings = Settings("templates/default.yaml");
  for (const auto& [key, value] : want) {
    auto it = settings.find(key);
    // ASSERT stops the test at a key that is not found, since the next check dereferences the
    // iterator.
    ASSERT_NE(it, settings.end()) << key;
    // The message gives the type next to the value, because a text "false" and a boolean false
    // would otherwise look the same in the failure output.
    EXPECT_EQ(it->second, value) << key << " is " << it->second.TypeName() << " "
                                 << it->second.String();
  }
  // This is the reverse direction: it walks the document instead of the table, so it finds
  // settings the table does not know. Lists and empty maps are skipped, as ListsAndMaps deals with
  // them.
  for (const auto& [key, v] : settings) {
    if (v.IsList() || v.IsMap() || want.contains(key)) continue;
    EXPECT_TRUE(v.IsString()) << key << " should be text, is " << v.TypeName();
  }
}

TEST(DefaultConfigTest, TextSettings) {
  // A sample of the text settings, not all of them. Many look like numbers or booleans and must
  // stay quoted in the document: "1.10" read as a number would become 1.1, and "075" would lose
  // its leading zero. If a key is entered twice in this table, the map silently keeps only one of
  // the pairs.
  const std::map<std::string, std::string> want = {
      {"nuvra^fixed^nuvra_config_dir", "/etc/nuvra"},
      {"nuvra^fixed^nuvra_dir", "/opt/nuvra"},
      {"nuvra^fixed^cluster_config_dir", "/etc/kubernetes"},
      {"nuvra^fixed^safe_config_dir", "/srv/kubernetes"},
      {"nuvra^fixed^var_lib_dir", "/var/lib"},
      {"nuvra^fixed^log_dir", "/var/log"},
      {"nuvra^fixed^docker_storage", "auto"},
      {"nuvra^version^k8s", "1.17.17"},
      {"nuvra^version^kubernetes_dashboard_proxy", "1.0"},
      {"nuvra^version^alpine", "3.11-1"},
      {"nuvra^version^pause", "3.1"},
      {"nuvra^version^cert_updater", "1.19.0-14"},
      {"nuvra^version^haproxy", "1.9-alpine"},
      {"nuvra^version^nvidia_device_plugin", "1.10"},
      {"nuvra^version^cloud_controller_manager_vsphere", "1.1.0"},
      {"nuvra^docker_registry^override^default", ""},
      {"nuvra^docker_registry^override^quay_registry", ""},
      {"nuvra^binary_repo^override^github_releases", ""},
      {"nuvra^binary^kubelet^sha256", ""},
      {"nuvra^binary^kubelet^source^encoding", "tar.gz"},
      {"nuvra^binary^cni^source^encoding", "tgz"},
      {"nuvra^kubelet_config^evictionHard^imagefs.available", "10%"},
      {"nuvra^kubelet_config^evictionHard^memory.available", "100Mi"},
      {"nuvra^kubelet_config^evictionHard^nodefs.inodesFree", "5%"},
      {"nuvra^kubelet_config^authentication^webhook^cacheTTL", "2m0s"},
      {"nuvra^kubelet_config^cgroupDriver", "systemd"},
      {"nuvra^kubelet_config^address", "0.0.0.0"},
      {"nuvra^kubelet_config^kubeReserved^ephemeral-storage", "2Gi"},
      {"nuvra^kubelet_config^containerLogMaxSize", "10Mi"},
      {"nuvra^kubelet_flag^v", "--v=1"},
      {"nuvra^kubelet_flag^enable_server", "--enable-server"},
      {"nuvra^kube_proxy_flag^conntrack_max_per_core", "--conntrack-max-per-core=131072"},
      {"nuvra^kube_proxy_flag^oom_score_adj", "--oom-score-adj=-998"},
      {"nuvra^etcd_flag^quota_backend_bytes", "--quota-backend-bytes=4294967296"},
      {"nuvra^etcd_flag^snapshot_count", "--snapshot-count=10000"},
      {"nuvra^kube_api_server_flag^insecure_port", "--insecure-port=0"},
      {"nuvra^kube_api_server_flag^enable_admission_plugins^flag", "--enable-admission-plugins="},
      {"nuvra^kube_api_server_flag^enable_admission_plugins^values^priority^value", "Priority"},
      {"nuvra^kube_api_server_flag^enable_admission_plugins^values^priority^order", "075"},
      {"nuvra^kube_api_server_flag^enable_admission_plugins^values^resourcequota^order", "999"},
      {"nuvra^kube_api_server_flag^kubelet_preferred_address_types^values^legacyhostip^order",
       "060"},
      {"nuvra^kube_api_server_flag^authorization_mode^values^node^value", "Node"},
      {"nuvra^kube_api_server_flag^audit_log_path",
       "--audit-log-path=/var/log/audit/kube-api-server-audit.log"},
      {"nuvra^kube_controller_manager_flag^attach_detach_reconcile_sync_period",
       "--attach-detach-reconcile-sync-period=1m0s"},
      {"nuvra^metrics_server_flag^kubelet_insecure_tls", "--kubelet-insecure-tls"},
      {"nuvra^cert_updater_flag^update_wait_period", "-update-wait-period=5m"},
      {"nuvra^cert_updater_flag^kube_config_path",
       "-kube-config-path=/srv/kubernetes/current/config"},
      {"nuvra^resources^kubelet^requests^cpu", ""},
      {"nuvra^resources^kubelet^limits^memory", "256Mi"},
      {"nuvra^resources^etcd^limits^memory", "1.5Gi"},
      {"nuvra^resources^kube_api_server^limits^memory", "2Gi"},
      {"nuvra^resources^kube_dns_autoscaler^limits^cpu", ""},
      {"nuvra^resources^haproxy^limits^memory", "20Mi"},
      {"nuvra^resources^nuvra_node_name_reporter^limits^memory", "32Mi"},
      {"nuvra^selinux^label", "s0:c170,c441"},
      {"nuvra^docker^config^log-driver", "json-file"},
      {"nuvra^docker^config^log-opts^max-file", "3"},
      {"nuvra^docker^config^log-opts^max-size", "10M"},
      {"nuvra^features^full_hostname_override", "disable"},
      {"nuvra^features^cgroup_driver_override", "auto"},
      {"nuvra^features^dns_resolution", "auto"},
      {"nuvra^features^master_autodiscovery", "true"},
      {"nuvra^features^nvidia_devices^enable", "auto"},
      {"nuvra^setup^on_failure", "auto"},
      {"nuvra^setup^packages^upgrade", "auto"},
      {"nuvra^setup^runtime_fallback_order", "docker"},
      {"nuvra^setup^docker^edition_fallback_order", "existing,os,ce,custom"},
      {"nuvra^setup^containerd^ee^package_url", ""},
      {"nuvra^setup^docker_images^pull", "auto"},
      {"nuvra^psp^default_clusterrole", "psp:privileged"},
      {"nuvra_cloud_provider^type", "bare"},
      {"nuvra_cloud_provider^vsphere^region_tag_name", "k8s-region"},
      {"nuvra_cloud_provider^vsphere^zone_tag_name", "k8s-zone"},
      {"secret_provider^type", "dir"},
      {"secret_provider^dir^path", "/etc/nuvra/secret"},
      {"etcd_storage^path", "/mnt/master-pd"},
      {"etcd_storage^device", "auto"},
      {"etcd_storage^aws^device", "/dev/xvdf"},
      {"etcd_storage^aws^type", "gp2"},
      {"register_kubelet", "true"},
      {"cluster^network^provider", "cni-canal"},
      {"cluster^network^clustercidr", "100.64.0.0/10"},
      {"cluster^network^servicecidr", "100.64.0.0/13"},
      {"cluster^network^podcidr", "100.96.0.0/11"},
      {"cluster^network^masterip", "100.64.0.1"},
      {"cluster^network^dnsip", "100.64.0.10"},
      {"cluster^network^dnsdomain", "cluster.local"},
      {"cluster^network^localdnsip", "169.254.20.10"},
      {"cluster^network^dnsprovider", "coredns"},
      {"cluster^addon_filter",
       "^cluster-autoscaler|^dashboard|^dns-horizontal-autoscaler|^tiller|^metrics-server|"
       "^cloud-controller-manager"},
      {"node_group", ""},
      {"node_monitor_period", "30s"},
      {"node_monitor_min_period", "5s"},
      {"current_master_endpoint_url", "https://127.0.0.1:1443"},
      {"current_etcd_address_group", ""},
  };
  const auto settings = Settings("templates/default.yaml");
  for (const auto& [key, value] : want) {
    auto it = settings.find(key);
    ASSERT_NE(it, settings.end()) << key;
    EXPECT_EQ(it->second, Value(value)) << key;
  }
  // Keys that have no default on purpose.
  for (const char* absent :
       {"cluster^name", "nuvra^setup^kernel_modules", "nuvra^docker^config^data-root",
        "etcd_storage^vcd^disk_name", "nuvra_cloud_provider^vcd^insecure"}) {
    // Only end points are keys of settings, so this shows that no scalar, list or empty map sits
    // at the path. A non-empty map at the same path would not be found by contains either.
    EXPECT_FALSE(settings.contains(absent)) << absent;
  }
}

TEST(DefaultConfigTest, ListsAndMaps) {
  const auto settings = Settings("templates/default.yaml");
  // Copies the items in document order. ElementsAre then checks order and length as well as
  // content, so an extra item fails too.
  auto strings = [](const Value& v) {
    std::vector<std::string> out;
    for (const Value& i : v.AsList()) out.push_back(i.AsString());
    return out;
  };
  EXPECT_THAT(strings(settings.at("nuvra^binary^kubelet^source^path")),
              ::testing::ElementsAre("kubernetes/node/bin/kubelet", "kubernetes/node/bin/kubectl"));
  EXPECT_THAT(strings(settings.at("nuvra^binary^cni^source^path")), ::testing::ElementsAre("./"));
  EXPECT_THAT(strings(settings.at("nuvra^kubelet_config^enforceNodeAllocatable")),
              ::testing::ElementsAre("pods"));
  EXPECT_THAT(strings(settings.at("nuvra^kubelet_config^clusterDNS")),
              ::testing::ElementsAre("{{- .cluster.network.dnsip -}}"));
  EXPECT_THAT(
      strings(settings.at("node_address_ip_discovery^filters^network_interface_regexp_exclude")),
      ::testing::ElementsAre("^docker.*$", "^flannel.*$", "^cali.*$", "^virbr.*$", "^lxcbr.*$",
                             "^nodelocaldns.*$"));
  std::set<std::string> empty_maps;
  for (const auto& [key, v] : settings) {
    if (v.IsMap()) empty_maps.insert(key);
  }
  EXPECT_EQ(empty_maps,
            (std::set<std::string>{"nuvra^kubernetes_alpha", "secret_provider^nuvraagent^endpoints",
                                   "secret_provider^nuvraagent^access_keys", "etcd_storage^bare",
                                   "labels", "taints", "cluster_autoscaler^extra_args",
                                   "extras^kubernetes^api_server^sni_certs", "extensions"}));
  // The admission plugins in the order of their order texts.
  const Value* values = nullptr;
  // The nested document is read again because each plugin's order and value have to be kept
  // together, and flattening would spread them over separate paths. The pointer taken next points
  // into doc, so doc has to stay in scope while values is used.
  auto doc = yaml::ReadAny(gen_templates::MustAsset("templates/default.yaml")).value();
  values = doc["nuvra"]["kube_api_server_flag"]["enable_admission_plugins"].Find("values");
  ASSERT_NE(values, nullptr);
  // The map sorts by comparing text, which matches numeric order only while the order texts have
  // the same width. "075" for Priority sorts before "999" for ResourceQuota, but an unpadded "75"
  // would come after "100". Two plugins with the same order text would overwrite one another, and
  // the list below would come out one short.
  std::map<std::string, std::string> by_order;
  for (const auto& [k, v] : values->AsMap()) {
    by_order[v.Find("order")->AsString()] = v.Find("value")->AsString();
  }
  std::vector<std::string> plugins;
  for (const auto& [o, v] : by_order) plugins.push_back(v);
  EXPECT_THAT(plugins, ::testing::ElementsAre("NamespaceLifecycle", "LimitRanger", "ServiceAccount",
                                              "PersistentVolumeClaimResize", "DefaultStorageClass",
                                              "DefaultTolerationSeconds", "Priority",
                                              "StorageObjectInUseProtection", "PodSecurityPolicy",
                                              "NodeRestriction", "MutatingAdmissionWebhook",
                                              "ValidatingAdmissionWebhook", "ResourceQuota"));
}

// The templated defaults: which settings are templates, and the data each
// one refers to. Rendering them is checked where the engine and the function
// set live.
TEST(DefaultConfigTest, TemplatedSettings) {
  const auto settings = Settings("templates/default.yaml");
  std::set<std::string> templated;
  for (const auto& [key, v] : settings) {
    // A text setting gives its own text and a one-item list gives its item, which brings in
    // clusterDNS. Longer lists give an empty text and are not looked at here;
    // CountsOfSettingsByKind counts templates item by item and covers them.
    std::string text = v.IsString() ? v.AsString()
                       : v.IsList() && v.size() == 1 && v.AsList()[0].IsString()
                           ? v.AsList()[0].AsString()
                           : "";
    if (text.find("{{") != std::string::npos) templated.insert(key);
  }
  std::set<std::string> want = {
      "nuvra^binary^kubelet^source^url",
      "nuvra^binary^cni^source^url",
      "nuvra^kubelet_config^authentication^x509^clientCAFile",
      "nuvra^kubelet_config^staticPodPath",
      "nuvra^kubelet_config^clusterDomain",
      "nuvra^kubelet_config^clusterDNS",
      "nuvra^kubelet_flag^pod_infra_container_image",
      "nuvra^kube_api_server_flag^secure_port",
      "nuvra^kube_controller_manager_flag^service_cluster_ip_range",
      "nuvra^kube_controller_manager_flag^cluster_cidr",
      "nuvra^cert_updater_flag^kube_endpoint",
      "nuvra^selinux^runtime_state",
      "secret_provider^nuvraagent^local_storage_path",
  };
  // The image and Azure cloud_config names are taken from the document itself, so a new entry
  // under either prefix is expected to be a template without being listed above.
  for (const auto& [key, v] : settings) {
    if (key.starts_with("nuvra^docker_image^") ||
        key.starts_with("nuvra_cloud_provider^azure^cloud_config^")) {
      want.insert(key);
    }
  }
  // Fails in both directions: for a setting that gained a template without being expected, and for
  // an expected one that is now plain text.
  EXPECT_EQ(templated, want);
  // 13 names written out above, 27 images and 12 Azure cloud_config entries. As the last two
  // groups come from the document, only this count notices when one of them is dropped.
  EXPECT_EQ(want.size(), 13u + 27u + 12u);

  EXPECT_EQ(settings.at("nuvra^kube_api_server_flag^secure_port"),
            Value("--secure-port={{- .cluster.network.apiserversecureport -}}"));
  EXPECT_EQ(settings.at("secret_provider^nuvraagent^local_storage_path"),
            Value("{{- .etcd_storage.path -}}/secret-store"));
  EXPECT_EQ(settings.at("nuvra_cloud_provider^azure^cloud_config^aadClientSecret"),
            Value("{{- .nuvra_cloud_provider.azure.client_secret -}}"));
  // Every image names its registry override, the default override and a
  // public registry, and refers only to settings that exist.
  for (const auto& key : want) {
    if (!key.starts_with("nuvra^docker_image^")) continue;
    const std::string& t = settings.at(key).AsString();
    // The trailing space in the pattern makes the name end there, so a longer name that merely
    // starts with default does not match.
    EXPECT_THAT(t, ::testing::HasSubstr(".nuvra.docker_registry.override.default ")) << key;
    EXPECT_THAT(t, ::testing::HasSubstr("{{ .nuvra.version.")) << key;
  }
  for (const auto& key : want) {
    const Value& v = settings.at(key);
    // Only clusterDNS is a list among the expected settings, and its single item is the template.
    std::string t = v.IsString() ? v.AsString() : v.AsList()[0].AsString();
    // Each ".a.b.c" reference names a setting of the defaults.
    for (size_t i = t.find(" ."); i != std::string::npos; i = t.find(" .", i + 1)) {
      size_t end = t.find_first_of(" })", i + 2);
      // If no closing character follows, end is npos and the length becomes larger than what is
      // left, so substr takes the rest of the text.
      std::string ref = t.substr(i + 2, end - i - 2);
      // Dots become "^" to match the paths from Flatten: cluster.network.dnsip turns into
      // cluster^network^dnsip. A setting whose own name contains a dot therefore cannot be matched
      // by such a reference.
      for (char& c : ref) {
        if (c == '.') c = '^';
      }
      // The target must be an end point of the default document. A reference to a non-empty map
      // fails, and so does one to a setting defined only in a provider's document.
      EXPECT_TRUE(settings.contains(ref)) << key << " refers to " << ref;
    }
  }
}

// Provider documents are flattened in the same way as the main defaults, but each is checked on
// its own, without merging. The paths looked up here are therefore those the provider's document
// sets itself.
TEST(ProviderDefaultsTest, NetworkAndDnsProviders) {
  const std::string kubelet_cni[] = {"network_plugin", "non_masquerade_cidr", "cni_bin_dir",
                                     "cni_conf_dir"};
  for (const char* provider : {"cni", "cni-calico", "cni-canal", "cni-flannel", "cni-weave"}) {
    const auto s = Settings(std::string("templates/network/") + provider + "/default.yaml");
    for (const std::string& flag : kubelet_cni) {
      EXPECT_TRUE(s.contains("nuvra^kubelet_flag^" + flag)) << provider << " " << flag;
    }
    EXPECT_EQ(s.at("nuvra^kubelet_flag^network_plugin"), Value("--network-plugin=cni"));
    // The provider is turned into a std::string because comparing two const char pointers would
    // compare addresses, not text.
    const bool pod_networks =
        std::string(provider) != "cni" && std::string(provider) != "cni-weave";
    // The comparison works both ways: calico, canal and flannel must set allocate_node_cidrs,
    // while cni and cni-weave must not have it.
    EXPECT_EQ(s.contains("nuvra^kube_controller_manager_flag^allocate_node_cidrs"), pod_networks)
        << provider;
    for (const auto& [key, v] : s) EXPECT_FALSE(v.IsNull()) << provider << " " << key;
  }
  const auto canal = Settings("templates/network/cni-canal/default.yaml");
  EXPECT_EQ(canal.at("cluster^network^canal^blackhole_leaked_packet"), Value(true));
  EXPECT_EQ(canal.at("nuvra^version^canal_flannel"), Value("0.12.0"));
  EXPECT_EQ(canal.at("nuvra^resources^canal_flannel^limits^memory"), Value("265Mi"));
  // This document leaves the CPU limit out altogether, unlike the main defaults, where an unset
  // one such as that of kube_dns_autoscaler is present as an empty text.
  EXPECT_FALSE(canal.contains("nuvra^resources^canal_add_blackhole_route^limits^cpu"));
  const auto calico = Settings("templates/network/cni-calico/default.yaml");
  EXPECT_EQ(calico.at("cluster^network^calico^ipam"), Value(true));
  // Types differ between neighbouring settings: replicas is the number 0, while veth_mtu below is
  // the text "1440".
  EXPECT_EQ(calico.at("cluster^network^calico^typha^replicas"), Value(0));
  EXPECT_EQ(calico.at("cluster^network^calico^veth_mtu"), Value("1440"));
  EXPECT_EQ(calico.at("cluster^network^calico^felix^external_nodes_cidr_list"), Value(""));
  EXPECT_EQ(calico.at("nuvra^resources^calico_typha^requests^cpu"), Value("10m"));
  EXPECT_FALSE(calico.contains("nuvra^resources^calico_typha^limits^cpu"));
  const auto weave = Settings("templates/network/cni-weave/default.yaml");
  EXPECT_EQ(weave.at("nuvra^version^weave"), Value("2.6.4"));
  // The image tag is a reference to the version setting checked just above, so changing
  // nuvra^version^weave is enough to change the tag.
  EXPECT_THAT(weave.at("nuvra^docker_image^weave_kube").AsString(),
              ::testing::EndsWith("/weaveworks/weave-kube:{{ .nuvra.version.weave }}"));
  const auto coredns = Settings("templates/dns/coredns/default.yaml");
  EXPECT_EQ(coredns.at("nuvra^version^dns_coredns"), Value("1.6.5"));
  EXPECT_EQ(coredns.at("nuvra^resources^dns_coredns^limits^memory"), Value("170Mi"));
  const auto kubedns = Settings("templates/dns/kubedns/default.yaml");
  // The three kubedns images have separate version settings that are expected to hold the same
  // value, so an upgrade has to change them together.
  for (const char* v : {"dns_kube_dns", "dns_dnsmasq", "dns_sidecar"}) {
    EXPECT_EQ(kubedns.at(std::string("nuvra^version^") + v), Value("1.14.13"));
  }
}

}  // namespace
}  // namespace nuvra::config
