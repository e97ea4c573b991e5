/*
 * Checks the values that Config works out from its settings: role and runtime switches, the secret
 * store record, credential lists, master address groups, serving certificates and the node
 * identifier file. Tests that start from Loaded see the defaults merged with a file held in
 * memory, while those that start from FromYAML see just the keys they write, so an absent key
 * there gives a zero or empty result. The secret store and node identifier calls hand an error
 * back to the caller, whereas a credential list that does not decode ends the process.
 * NodeIdentifierTest works on the real disk, since file modes and existing directories matter to
 * it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/config_test_util.h"
#include "agent/pkg/log/log.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A configuration loaded the way the agent loads one: built-in defaults,
// provider defaults and the given file, templated values resolved.
std::shared_ptr<Config> Loaded(const std::string& daemonYaml) {
  auto mem = fs::NewMemFs();
  EXPECT_TRUE(mem->MkdirAll("/etc/nuvra", 0755));
  EXPECT_TRUE(mem->WriteFile("/etc/nuvra/daemon.yaml", daemonYaml, 0644));
  auto c = New();
  // The swap has to come before LoadConfig, so that the load reads the file written above.
  c->SetFs(mem);
  auto st = c->LoadConfig("daemon", false, std::nullopt, {}, true);
  // This has to be EXPECT, because ASSERT returns without a value and does not compile in a
  // function that returns a pointer. After a failed load the test therefore goes on with whatever
  // c holds.
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

using testutil::LogCapture;

// An empty file overrides nothing, so these values come from the defaults alone.
// SwitchesAndRuntimeName shows the contrast: without defaults the same getters give {false, 0} and
// an empty runtime name.
TEST(DerivedTest, BuiltInDefaults) {
  auto c = Loaded("");
  EXPECT_FALSE(c->IsMaster());
  EXPECT_TRUE(c->MasterAutodiscoveryEnabled());
  EXPECT_EQ(c->HTTPServerConfig(), std::make_pair(true, int64_t{11250}));
  EXPECT_EQ(c->ContainerRuntimeName(), "docker");

  auto store = c->GetSecretStoreNuvraAgent();
  // ASSERT stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->Port, 11251);
  EXPECT_THAT(store->Endpoints, IsEmpty());
  EXPECT_EQ(store->LocalStoragePath, "/mnt/master-pd/secret-store");

  const utils::DockerLoginParams login = c->GetDockerLoginParams();
  EXPECT_EQ(login.ClientConfigPath, "/var/lib/kubelet");
  EXPECT_THAT(login.Auths, IsEmpty());
  EXPECT_THAT(c->GetRepositoryLoginParams(), IsEmpty());
  EXPECT_THAT(c->GetRepositoryTLSParams(), IsEmpty());
  EXPECT_THAT(c->CollectOrderedMasterGroupAddresses(false, true), IsEmpty());

  const APIServerServingCerts certs = c->CollectExtrasKubernetesAPIServerServingCerts();
  EXPECT_EQ(certs.Cert, "");
  EXPECT_EQ(certs.Key, "");
  EXPECT_THAT(certs.SNIPairs, IsEmpty());
  EXPECT_THAT(certs.AllCerts, IsEmpty());
}

TEST(DerivedTest, NodeShapes) {
  struct Case {
    const char* name;
    std::string file;
    bool master;
    std::string runtime;
    // Shuffling is off and uniqueness on, which makes the expected order fixed.
    std::vector<std::vector<std::string>> groups;  // (false, true)
  };
  const std::vector<Case> cases = {
      {"worker",
       R"(node_group: "workers"
master_addresses:
  zone_a: ["10.0.1.10"]
  zone_b: ["10.0.2.10"]
)",
       false,
       "docker",
       {{"10.0.1.10"}, {"10.0.2.10"}}},
      {"single master",
       R"(is_master: true
master_number: 1
node_ordinal: 0
nuvra:
  setup:
    runtime_fallback_order: "containerd,docker"
master_addresses:
  static: ["10.0.1.10"]
)",
       true,
       "containerd",
       {{"10.0.1.10"}}},
      {"three masters, discovery group first by name",
       R"(is_master: true
master_number: 3
node_ordinal: 2
master_addresses:
  static: ["10.0.1.12", "10.0.1.10", "10.0.1.11"]
  nuvra_dynamic_master_discovery: ["10.0.1.11", "10.0.9.9"]
)",
       true,
       "docker",
       {{"10.0.1.11", "10.0.9.9"}, {"10.0.1.10", "10.0.1.12"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Loaded(tc.file);
    EXPECT_EQ(c->IsMaster(), tc.master);
    EXPECT_TRUE(c->MasterAutodiscoveryEnabled());
    // The name is the first entry of the fallback order: "containerd,docker" gives containerd, and
    // the two files that do not set the key keep the default docker.
    EXPECT_EQ(c->ContainerRuntimeName(), tc.runtime);
    EXPECT_EQ(c->CollectOrderedMasterGroupAddresses(false, true), tc.groups);
  }
}

// Autodiscovery is on unless the setting is the boolean false or exactly the text "false". The
// comparison minds case and knows no synonyms, so "False", "no", 0 and an empty text all leave it
// on, as does a missing key.
TEST(DerivedTest, MasterAutodiscoverySwitch) {
  struct Case {
    const char* yaml;
    bool want;
  };
  const std::vector<Case> cases = {
      {"master_autodiscovery: \"true\"", true}, {"master_autodiscovery: \"false\"", false},
      {"master_autodiscovery: false", false},   {"master_autodiscovery: \"False\"", true},
      {"master_autodiscovery: \"no\"", true},   {"master_autodiscovery: 0", true},
      {"master_autodiscovery: \"\"", true},     {"other: 1", true},
  };
  for (const Case& tc : cases) {
    // Each case is one key line; the four spaces before it place it below "features".
    auto c = FromYAML(std::string("nuvra:\n  features:\n    ") + tc.yaml + "\n");
    EXPECT_EQ(c->MasterAutodiscoveryEnabled(), tc.want) << tc.yaml;
  }
}

TEST(DerivedTest, SwitchesAndRuntimeName) {
  struct Case {
    std::string yaml;
    bool master;
    std::pair<bool, int64_t> server;
    std::string runtime;
  };
  // The runtime name is the trimmed text before the first comma: ' containerd , docker' gives
  // "containerd". An empty first entry is not skipped, so ',docker' gives "" and not "docker". The
  // switches and ports also accept text, as in is_master: "true" and read_only_port: '0'.
  const std::vector<Case> cases = {
      {"{}", false, {false, 0}, ""},
      {"is_master: \"true\"\nhttp_server: {enable: false, read_only_port: 8080}\n"
       "nuvra: {setup: {runtime_fallback_order: ' containerd , docker'}}",
       true,
       {false, 8080},
       "containerd"},
      {"http_server: {enable: true, read_only_port: '0'}\n"
       "nuvra: {setup: {runtime_fallback_order: ''}}",
       false,
       {true, 0},
       ""},
      {"nuvra: {setup: {runtime_fallback_order: ',docker'}}", false, {false, 0}, ""},
      {"nuvra: {setup: {runtime_fallback_order: 'docker'}}", false, {false, 0}, "docker"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto c = FromYAML(tc.yaml);
    EXPECT_EQ(c->IsMaster(), tc.master);
    EXPECT_EQ(c->HTTPServerConfig(), tc.server);
    EXPECT_EQ(c->ContainerRuntimeName(), tc.runtime);
  }
}

TEST(DerivedTest, SecretStorePort) {
  struct Case {
    std::string port;
    int64_t want;
  };
  // Zero and null both fall back to the default 11251, but a negative number does not: -5 becomes
  // 0. A quoted number is converted, so '8443' equals 8443.
  const std::vector<Case> cases = {
      {"0", 11251}, {"-5", 0}, {"8443", 8443}, {"'8443'", 8443}, {"~", 11251}};
  for (const Case& tc : cases) {
    auto c = FromYAML("secret_provider:\n  nuvraagent:\n    port: " + tc.port + "\n");
    auto store = c->GetSecretStoreNuvraAgent();
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->Port, tc.want) << tc.port;
  }
}

TEST(DerivedTest, SecretStoreRecord) {
  auto c = FromYAML(R"(secret_provider:
  nuvraagent:
    port: 9000
    bind_address: "10.0.0.1"
    tls_certs: "CERTS"
    tls_key: "KEY"
    access_key_id: "me"
    secret_access_key: "s3cr3t"
    local_storage_path: "/data/store"
    endpoints:
      m0: {ordinal: 0, static_address: "10.0.0.10", port: 9443, priority: "p1"}
      m1: {ordinal: "1", static_address: "10.0.0.11"}
      lb: {static_address: "store.example"}
      nul: {ordinal: ~, static_address: "10.0.0.12"}
      blank: {ordinal: "", priority: ""}
    access_keys:
      node: {access_key_id: "n", secret_access_key: "ns", role: "node"}
)");
  auto store = c->GetSecretStoreNuvraAgent();
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->Port, 9000);
  EXPECT_EQ(store->BindAddress, "10.0.0.1");
  EXPECT_EQ(store->TLSCerts, "CERTS");
  EXPECT_EQ(store->TLSKey, "KEY");
  EXPECT_EQ(store->AccessKeyID, "me");
  EXPECT_EQ(store->SecretAccessKey, "s3cr3t");
  EXPECT_EQ(store->LocalStoragePath, "/data/store");

  struct Want {
    // -1 marks an endpoint without an ordinal, which keeps 0 free as a real one (m0).
    int64_t ordinal;
    std::string address;
    int64_t port;
    std::string priority;
  };
  // A missing, null or empty ordinal gives -1, and the text "1" is converted to 1. A missing port
  // stays 0 and does not take the store's own port 9000. A missing or empty priority becomes
  // "default".
  const std::map<std::string, Want> want = {
      {"m0", {0, "10.0.0.10", 9443, "p1"}},        {"m1", {1, "10.0.0.11", 0, "default"}},
      {"lb", {-1, "store.example", 0, "default"}}, {"nul", {-1, "10.0.0.12", 0, "default"}},
      {"blank", {-1, "", 0, "default"}},
  };
  // Equal sizes together with the lookup of each expected name below prove that no further
  // endpoint is present. A missing name makes at() throw.
  ASSERT_EQ(store->Endpoints.size(), want.size());
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    const auto& e = store->Endpoints.at(name);
    EXPECT_EQ(e.Ordinal, w.ordinal);
    EXPECT_EQ(e.StaticAddress, w.address);
    EXPECT_EQ(e.Port, w.port);
    EXPECT_EQ(e.Priority, w.priority);
  }
  ASSERT_EQ(store->AccessKeys.size(), 1u);
  EXPECT_EQ(store->AccessKeys.at("node").Role, "node");
  EXPECT_EQ(store->AccessKeys.at("node").SecretAccessKey, "ns");
}

// Two fields are broken at once and the message names both, so decoding does not stop at the first
// failure. Neither raw value may appear in it, because error texts end up in logs and one of these
// values is a secret.
TEST(DerivedTest, SecretStoreDecodingFailureIsReturnedWithoutValues) {
  auto c = FromYAML(R"(secret_provider:
  nuvraagent:
    port: "not-a-port"
    secret_access_key: ["hidden-secret"]
)");
  auto store = c->GetSecretStoreNuvraAgent();
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().text(),
              AllOf(HasSubstr("'port'"), HasSubstr("secret_access_key"),
                    Not(HasSubstr("not-a-port")), Not(HasSubstr("hidden-secret"))));
}

// Entries keep the order of the file, so the indexes below are those of the YAML lists. The key
// spelling differs between lists: registry entries use camel case such as awsEcrAccessKey,
// repository entries use snake case such as url_prefix.
TEST(DerivedTest, CredentialListsDecode) {
  auto c = FromYAML(R"(nuvra:
  fixed:
    var_lib_dir: "/srv/lib"
  docker_registry:
    auth:
      - registry: "registry.example.com:5000"
        username: "u1"
        password: "p1"
      - registry: "*"
        repositoryType: "ecr"
        awsEcrAccessKey: "AK"
        awsEcrSecretKey: "SK"
  binary_repo:
    auth:
      - {url_prefix: "https://repo.example/", username: "ru", password: "rp"}
    certificates:
      - {hostname: "*.repo.example", insecure: true}
      - {certificate: "PEM"}
)");
  const utils::DockerLoginParams login = c->GetDockerLoginParams();
  // The path is var_lib_dir with "kubelet" appended: "/srv/lib" gives "/srv/lib/kubelet".
  EXPECT_EQ(login.ClientConfigPath, "/srv/lib/kubelet");
  ASSERT_EQ(login.Auths.size(), 2u);
  EXPECT_EQ(login.Auths[0].Registry, "registry.example.com:5000");
  EXPECT_EQ(login.Auths[0].Username, "u1");
  EXPECT_EQ(login.Auths[0].Password, "p1");
  EXPECT_EQ(login.Auths[1].Registry, "*");
  EXPECT_EQ(login.Auths[1].RepositoryType, "ecr");
  EXPECT_EQ(login.Auths[1].AwsEcrAccessKey, "AK");
  EXPECT_EQ(login.Auths[1].AwsEcrSecretKey, "SK");

  const auto repos = c->GetRepositoryLoginParams();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].URLPrefix, "https://repo.example/");
  EXPECT_EQ(repos[0].UserName, "ru");
  EXPECT_EQ(repos[0].Password, "rp");

  // Fields left out of an entry read as empty or false: the first entry has no certificate, the
  // second has neither hostname nor insecure.
  const auto tls = c->GetRepositoryTLSParams();
  ASSERT_EQ(tls.size(), 2u);
  EXPECT_EQ(tls[0].Hostname, "*.repo.example");
  EXPECT_TRUE(tls[0].Insecure);
  EXPECT_EQ(tls[0].Certificate, "");
  EXPECT_EQ(tls[1].Hostname, "");
  EXPECT_FALSE(tls[1].Insecure);
  EXPECT_EQ(tls[1].Certificate, "PEM");
}

// A null list counts as an absent one and must not end the process the way a list of the wrong
// shape does in the death test below.
TEST(DerivedTest, CredentialListsAbsentOrNullAreEmpty) {
  for (const char* yaml :
       {"{}", "nuvra: {docker_registry: {auth: ~}, binary_repo: {auth: ~, certificates: ~}}"}) {
    auto c = FromYAML(yaml);
    EXPECT_THAT(c->GetDockerLoginParams().Auths, IsEmpty()) << yaml;
    // With no defaults loaded var_lib_dir is empty, so joining it with "kubelet" leaves the bare
    // relative name.
    EXPECT_EQ(c->GetDockerLoginParams().ClientConfigPath, "kubelet") << yaml;
    EXPECT_THAT(c->GetRepositoryLoginParams(), IsEmpty()) << yaml;
    EXPECT_THAT(c->GetRepositoryTLSParams(), IsEmpty()) << yaml;
  }
}

TEST(DerivedDeathTest, CredentialListThatDoesNotDecodeStopsTheProcess) {
  // The threadsafe style starts the test binary afresh for each death check instead of just
  // forking, which matters if other threads are running at that moment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::string yaml;
    // Each case calls the one getter that reads its list; the result is discarded because the call
    // is expected not to return.
    std::function<void(const Config&)> call;
    // The prefix and the field are matched separately, so the wording between them is left open.
    std::string wantPrefix;
    std::string wantField;
  };
  // These lists decode strictly, unlike the secret store port: a bare number is refused for a
  // password and the text 'yes' for a boolean. The index in the expected field tells which entry
  // is broken, so the fault in the second repository entry is reported as [1].
  const std::vector<Case> cases = {
      {"registry password as a bare number",
       "nuvra: {docker_registry: {auth: [{registry: r, username: u, password: 9876543210}]}}",
       [](const Config& c) { (void)c.GetDockerLoginParams(); },
       "panic: Cannot unmarshal configuration: nuvra.docker_registry.auth: '",
       "'[0].password' expected type 'string', got unconvertible type 'int'"},
      {"repository password as a bare number in the second entry",
       "nuvra: {binary_repo: {auth: [{url_prefix: a}, {url_prefix: b, password: 9876543210}]}}",
       [](const Config& c) { (void)c.GetRepositoryLoginParams(); },
       "panic: Cannot unmarshal configuration: nuvra.binary_repo.auth: '", "'[1].password'"},
      {"insecure given as text",
       "nuvra: {binary_repo: {certificates: [{hostname: h, insecure: 'yes'}]}}",
       [](const Config& c) { (void)c.GetRepositoryTLSParams(); },
       "panic: Cannot unmarshal configuration: nuvra.binary_repo.certificates: '",
       "'[0].insecure'"},
      {"a map where a list belongs",
       "nuvra: {docker_registry: {auth: {registry: r, password: '9876543210'}}}",
       [](const Config& c) { (void)c.GetDockerLoginParams(); },
       "panic: Cannot unmarshal configuration: nuvra.docker_registry.auth: '",
       "source data must be an array or slice"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = FromYAML(tc.yaml);
    // The call runs in a child process, so the loop carries on after each exit. The matcher reads
    // the child's stderr, which has to name the key and the field yet never show the password.
    EXPECT_EXIT(
        tc.call(*c), ::testing::ExitedWithCode(2),
        AllOf(HasSubstr(tc.wantPrefix), HasSubstr(tc.wantField), Not(HasSubstr("9876543210"))));
  }
}

// Groups are taken in name order whatever their order in the file. Within a group empty addresses
// are dropped, repeats are merged and the rest is sorted.
TEST(DerivedTest, MasterGroups) {
  struct Case {
    const char* name;
    std::string yaml;
    bool unique;
    std::vector<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"an address of an earlier group is taken once",
       R"(master_addresses:
  p1: ["10.0.0.2", "10.0.0.1"]
  p0: ["10.0.0.1", ""]
)",
       true,
       {{"10.0.0.1"}, {"10.0.0.2"}}},
      {"without uniqueness overlapping groups stay whole",
       R"(master_addresses:
  p1: ["10.0.0.2", "10.0.0.1"]
  p0: ["10.0.0.1", ""]
)",
       false,
       {{"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}}},
      {"a group equal to an earlier one is dropped",
       R"(master_addresses:
  a: ["10.0.0.2", "10.0.0.1", "10.0.0.2"]
  b: ["10.0.0.1", "10.0.0.2"]
  c: ["10.0.0.3"]
)",
       false,
       {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.3"}}},
      {"groups sorted by name bytewise, addresses sorted",
       R"(master_addresses:
  b: ["m2.example", "m1.example"]
  B: ["10.0.0.9"]
  a_: ["10.0.0.1"]
)",
       true,
       {{"10.0.0.9"}, {"10.0.0.1"}, {"m1.example", "m2.example"}}},
      {"no groups", "other: 1", true, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first argument stays false, since shuffled addresses could not be compared with a fixed
    // list.
    EXPECT_EQ(FromYAML(tc.yaml)->CollectOrderedMasterGroupAddresses(false, tc.unique), tc.want);
  }
}

TEST(DerivedTest, EmptyMasterGroupIsLeftOutWithADebugLine) {
  auto c = FromYAML(R"(master_addresses:
  blank: ["", ""]
  dup: ["10.0.0.1"]
  main: ["10.0.0.1", "10.0.0.2"]
)");
  // The capture has to exist before the call whose lines it collects, and at debug level, since
  // these are debug lines.
  LogCapture capture(log::kDebug);
  EXPECT_EQ(c->CollectOrderedMasterGroupAddresses(false, true),
            (std::vector<std::vector<std::string>>{{"10.0.0.1"}, {"10.0.0.2"}}));
  const std::string text = capture.Text();
  // The texts are matched letter for letter, so the messages in Config and these strings have to
  // change together.
  EXPECT_THAT(text, HasSubstr("Scannig master priority group \"blank\""));
  EXPECT_THAT(text, HasSubstr("Master priority group \"blank\" is empty (possibly after cleaning "
                              "and uniqueness check)"));
  EXPECT_THAT(text, HasSubstr("Scannig master priority group \"main\""));
  EXPECT_THAT(text, Not(HasSubstr("Master priority group \"main\" is empty")));
}

TEST(DerivedTest, ShuffledGroupsKeepTheirAddressesAndOrder) {
  auto c = FromYAML(R"(master_addresses:
  g1: ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"]
  g2: ["10.0.1.1", "10.0.1.2", "10.0.1.3"]
)");
  // The unshuffled result is sorted within each group, so it serves as the reference once a
  // shuffled group has been sorted as well.
  const auto plain = c->CollectOrderedMasterGroupAddresses(false, true);
  ASSERT_EQ(plain.size(), 2u);
  std::set<std::vector<std::string>> firstGroupOrders;
  for (int i = 0; i < 50; ++i) {
    auto shuffled = c->CollectOrderedMasterGroupAddresses(true, true);
    ASSERT_EQ(shuffled.size(), plain.size());
    // The order has to be recorded before the sort below; afterwards all draws would look alike
    // and the set would hold one entry.
    firstGroupOrders.insert(shuffled[0]);
    for (size_t g = 0; g < plain.size(); ++g) {
      std::sort(shuffled[g].begin(), shuffled[g].end());
      // Comparing by index shows that shuffling stays inside a group: g1 remains first and no
      // address moves to the other group.
      EXPECT_EQ(shuffled[g], plain[g]);
    }
  }
  // 720 orders of six addresses: 50 draws giving one order would mean no
  // shuffle at all.
  EXPECT_GT(firstGroupOrders.size(), 1u);
}

TEST(DerivedTest, ExtraServingCertificates) {
  auto c = FromYAML(R"(extras:
  kubernetes:
    api_server:
      cert: "  MAIN-CERT\n"
      key: "\tMAIN-KEY "
      sni_certs:
        zz:
          cert: "ZZ-CERT"
          key: "ZZ-KEY"
          domain_patterns: [" *.zz.example ", "", "zz.example", "*.zz.example"]
        aa:
          key: "AA-KEY"
          domain_patterns: ["aa.example"]
        mm:
          cert: " MM-CERT "
)");
  // Certificates and keys are trimmed of blanks, tabs and line ends. The SNI pairs come out by
  // name, aa, mm, zz, although the file starts with zz.
  const APIServerServingCerts got = c->CollectExtrasKubernetesAPIServerServingCerts();
  EXPECT_EQ(got.Cert, "MAIN-CERT");
  EXPECT_EQ(got.Key, "MAIN-KEY");
  ASSERT_EQ(got.SNIPairs.size(), 3u);
  // A pair that lacks its certificate or its key is kept, with the missing half empty.
  EXPECT_EQ(got.SNIPairs[0].Cert, "");
  EXPECT_EQ(got.SNIPairs[0].Key, "AA-KEY");
  EXPECT_THAT(got.SNIPairs[0].Domains, ElementsAre("aa.example"));
  EXPECT_EQ(got.SNIPairs[1].Cert, "MM-CERT");
  EXPECT_EQ(got.SNIPairs[1].Key, "");
  EXPECT_THAT(got.SNIPairs[1].Domains, IsEmpty());
  EXPECT_EQ(got.SNIPairs[2].Cert, "ZZ-CERT");
  // Patterns are trimmed first and compared afterwards, so " *.zz.example " and "*.zz.example"
  // count as one; the empty pattern is dropped.
  EXPECT_THAT(got.SNIPairs[2].Domains, ElementsAre("*.zz.example", "zz.example"));
  // The main certificate leads and those of the pairs follow in pair order. The pair aa has none
  // and adds no empty entry, which leaves three certificates.
  EXPECT_THAT(got.AllCerts, ElementsAre("MAIN-CERT", "MM-CERT", "ZZ-CERT"));
}

TEST(DerivedTest, ExtraServingCertificatesWithoutTheExplicitOne) {
  auto c = FromYAML(R"(extras:
  kubernetes:
    api_server:
      sni_certs:
        one: {cert: "ONE", key: "K", domain_patterns: ["one.example"]}
)");
  const APIServerServingCerts got = c->CollectExtrasKubernetesAPIServerServingCerts();
  EXPECT_EQ(got.Cert, "");
  // Without a main certificate the list starts at the first pair and holds no empty placeholder.
  EXPECT_THAT(got.AllCerts, ElementsAre("ONE"));
}

// The node identifier file under a temporary var_lib_dir on the real file
// system.
class NodeIdentifierTest : public ::testing::Test {
 protected:
  // The umask is pinned because the tests compare exact modes: under 022 a file requested with
  // 0666 gets 0644 and a directory requested with 0777 gets 0755.
  void SetUp() override {
    root_ = tmp_.path();
    oldMask_ = umask(022);
  }
  // The umask belongs to the whole process, so the old one is put back for the tests that follow.
  // The error_code overload keeps a failed permission change from throwing during teardown.
  void TearDown() override {
    umask(oldMask_);
    std::error_code ec;
    stdfs::permissions(root_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  }

  // An empty identifier stands for one that is not configured. Both values are placed between
  // single quotes in the YAML, so neither may contain one.
  std::shared_ptr<Config> With(const std::string& identifier) {
    return FromYAML("nuvra: {fixed: {var_lib_dir: '" + (root_ / "var/lib").string() +
                    "'}}\nnode_identifier: '" + identifier + "'\n");
  }
  // This repeats the path that Config derives from var_lib_dir and has to be kept in step with it.
  stdfs::path File() const { return root_ / "var/lib/nuvra/nuvra-node-identifier"; }
  // Binary mode keeps line ends as they are on disk. A missing file gives "" just like an empty
  // one, so tests that care check existence separately.
  std::string Content() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Put(const std::string& content) {
    stdfs::create_directories(File().parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // Config reads it. An existing file is truncated.
    std::ofstream(File(), std::ios::binary) << content;
  }
  static unsigned Mode(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask removes the file type and keeps the permission bits together with setuid, setgid
    // and sticky, so an unexpected special bit fails the comparison too.
    return st.st_mode & 07777;
  }

  testutil::TempDir tmp_{"nuvra-derived-test"};
  stdfs::path root_;
  mode_t oldMask_ = 022;
};

// A file that does not exist yet is no error: the read succeeds with an empty identifier and does
// not create the file.
TEST_F(NodeIdentifierTest, MissingFileReadsEmpty) {
  auto id = With("")->ReadLocalNodeIdentifier();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "");
  EXPECT_FALSE(stdfs::exists(File()));
}

TEST_F(NodeIdentifierTest, WriteCreatesDirectoryAndFileThenReadsBackTrimmed) {
  auto c = With("");
  ASSERT_TRUE(c->WriteLocalNodeIdentifier("node-abc"));
  EXPECT_EQ(Content(), "node-abc");
  EXPECT_EQ(Mode(File()), 0644u);
  EXPECT_EQ(Mode(File().parent_path()), 0755u);

  // The second identifier is shorter than the first, so a tail of "node-abc" would show if the old
  // content were not cut off.
  ASSERT_TRUE(c->WriteLocalNodeIdentifier("n2"));
  EXPECT_EQ(Content(), "n2");

  Put(" node-xyz\n");
  auto id = c->ReadLocalNodeIdentifier();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "node-xyz");
}

TEST_F(NodeIdentifierTest, UnreadableFileNamesThePath) {
  stdfs::create_directories(File());  // a directory where the file belongs
  auto id = With("")->ReadLocalNodeIdentifier();
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().text(), HasSubstr("Cannot read nuvra node identifier from a file \"" +
                                           File().string() + "\": "));
}

TEST_F(NodeIdentifierTest, WriteFailureIsReturned) {
  stdfs::create_directories(root_ / "var/lib");
  // A regular file takes the name of the directory, so creating the directory fails even for root,
  // whom permission bits would not stop.
  std::ofstream(root_ / "var/lib/nuvra") << "not a directory";
  EXPECT_FALSE(With("")->WriteLocalNodeIdentifier("node-abc"));
}

TEST_F(NodeIdentifierTest, RelativeDirectoryIsRefused) {
  // The last entry is template text: FromYAML does not resolve it, so it reaches the check as it
  // stands and counts as a relative path.
  for (const char* dir : {"", "var/lib", "{{ .nuvra.fixed.var_lib_dir }}"}) {
    SCOPED_TRACE(dir);
    auto c = FromYAML("nuvra: {fixed: {var_lib_dir: '" + std::string(dir) +
                      "'}}\nnode_identifier: node-abc\n");
    const std::string want = Sprintf(
        "Path defined by the configuration key \"nuvra^fixed^var_lib_dir\" is not absolute: %q",
        dir);
    auto read = c->ReadLocalNodeIdentifier();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), want);
    auto written = c->WriteLocalNodeIdentifier("node-abc");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), want);
    // An identifier is configured here, so the refusal comes from the path.
    EXPECT_FALSE(c->EnforceLocalNodeIdentifier());
    // With an empty directory the path would begin at "nuvra" in the working directory.
    EXPECT_FALSE(stdfs::exists("nuvra")) << "written below the working directory";
  }
}

TEST_F(NodeIdentifierTest, Enforce) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string want;                   // the file afterwards
  };
  // The comparison uses the trimmed content, so "node-abc\n" equals the configured identifier. Its
  // line end surviving proves that the file was not written again, because a write stores the bare
  // identifier.
  const std::vector<Case> cases = {
      {"no file: written with its directory", std::nullopt, "node-abc"},
      {"same identifier with a line end: left alone", "node-abc\n", "node-abc\n"},
      {"another identifier: replaced", "node-old", "node-abc"},
      {"empty file: replaced", "", "node-abc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts without the directory, so nothing carries over from the one before.
    stdfs::remove_all(root_ / "var");
    if (tc.before) Put(*tc.before);
    auto st = With("node-abc")->EnforceLocalNodeIdentifier();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(Content(), tc.want);
    EXPECT_EQ(Mode(File()), 0644u);
  }
}

// An empty identifier is refused before anything is written, so the missing file stays missing.
TEST_F(NodeIdentifierTest, EnforceWithoutConfiguredIdentifier) {
  auto st = With("")->EnforceLocalNodeIdentifier();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Node identifier is not intialized in the seeder");
  EXPECT_FALSE(stdfs::exists(File()));
}

TEST_F(NodeIdentifierTest, EnforceJoinsReadAndWriteFailures) {
  // A directory in place of the file makes the read fail and the write after it as well. A failed
  // read does not end the call, and the returned error is a list holding both failures.
  stdfs::create_directories(File());
  auto st = With("node-abc")->EnforceLocalNodeIdentifier();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsList()) << st.error().text();
  EXPECT_THAT(st.error().text(), HasSubstr("Cannot read nuvra node identifier from a file"));
}

}  // namespace
}  // namespace nuvra::config
