/*
 * Checks the two validation steps of a configuration and the duplicate finder that the second one
 * uses. Table rows start from the built-in defaults, merge one or two YAML documents over them and
 * compare the exact error text. Because a row states the whole text, it also fixes which failures
 * are reported together and which check comes first. One case builds its configuration without the
 * defaults, to reach a state they rule out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/gen/templates/templates.h"
#include "agent/pkg/config/config.h"

namespace nuvra::config {
namespace {

using ::testing::Pair;

// The built-in defaults with documents merged over them in order.
std::shared_ptr<Config> Defaults(std::string_view over = "", std::string_view more = "") {
  std::shared_ptr<Config> c = New();
  // The documents come as text, with no file name to tell their format, so the type is set before
  // the first read.
  c->SetConfigType("yaml");
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one.
  EXPECT_TRUE(c->ReadConfig(gen_templates::MustAsset("templates/default.yaml")));
  // The later document wins, which lets a row start from a valid master and override one setting:
  // master_number 3 from the first document becomes 0 through the second. Empty documents are
  // skipped.
  for (std::string_view doc : {over, more}) {
    if (!doc.empty()) {
      EXPECT_TRUE(c->MergeConfig(doc)) << doc;
    }
  }
  return c;
}

// Success becomes "<nil>", so a row needs only one expected text for both outcomes.
std::string Text(const std::optional<Error>& e) { return e ? e->text() : "<nil>"; }

// The least a worker needs over the defaults: the name and the group. The other required cluster
// settings are filled by the defaults.
constexpr char kRuntimeWorker[] = R"(cluster:
  name: "c1"
node_group: "workers"
)";

// A valid master at the upper edge: ordinal 2 is the highest allowed with three masters. Its
// addresses are spread over two groups, and the flat list repeats them without clashing, as each
// list is checked by itself.
constexpr char kRuntimeMaster[] = R"(cluster:
  name: "c1"
is_master: true
node_group: "master"
master_number: 3
node_ordinal: 2
master_addresses:
  a: ["10.0.0.1", "10.0.0.2"]
  b: ["10.0.0.3"]
master_addresses_all: ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
)";

// A single failure is compared as plain text, while several come as a bracketed list of quoted
// texts. The empty log directory shows the latter, since it breaks two rules at once.
TEST(ValidateSetupTest, Table) {
  struct Case {
    const char* name;
    const char* over;
    const char* want;
  };
  // Escapes pass through two readers: "\\n" in the C++ text is "\n" to YAML, which makes it a real
  // line feed in the path. In the unclean path, "/var/lib/../../etc/" climbs from /var/lib to the
  // root and then enters etc, so the cleaned form is "/etc". The relative etcd path appears on
  // both kinds of node because only masters have it checked.
  const Case cases[] = {
      {"defaults on a worker", "", "<nil>"},
      {"defaults on a master", "is_master: true\n", "<nil>"},
      {"empty log dir", "nuvra:\n  fixed:\n    log_dir: \"\"\n",
       "[\"Configuration key \\\"nuvra^fixed^log_dir\\\" is not defined\","
       "\"Path defined by the configuration key \\\"nuvra^fixed^log_dir\\\" is not absolute: "
       "\\\"\\\"\"]"},
      {"relative etcd storage on a master", "is_master: true\netcd_storage:\n  path: \"data\"\n",
       "Path defined by the configuration key \"etcd_storage^path\" is not absolute: \"data\""},
      {"relative etcd storage on a worker", "etcd_storage:\n  path: \"data\"\n", "<nil>"},
      {"relative var lib dir", "nuvra:\n  fixed:\n    var_lib_dir: \"var/lib\"\n",
       "Path defined by the configuration key \"nuvra^fixed^var_lib_dir\" is not absolute: "
       "\"var/lib\""},
      // The directories go into unit files, upstart jobs and scripts.
      {"quote in the log dir", "nuvra:\n  fixed:\n    log_dir: \"/var/log'; touch /x; '\"\n",
       "Path defined by the configuration key \"nuvra^fixed^log_dir\" holds \"'\"; white space, "
       "quotes and shell characters are not allowed: \"/var/log'; touch /x; '\""},
      {"command substitution in the install dir", "nuvra:\n  fixed:\n    nuvra_dir: /opt/$(id)\n",
       "Path defined by the configuration key \"nuvra^fixed^nuvra_dir\" holds \"$\"; white space, "
       "quotes and shell characters are not allowed: \"/opt/$(id)\""},
      {"blank in the cluster config dir",
       "nuvra:\n  fixed:\n    cluster_config_dir: \"/etc/kube rnetes\"\n",
       "Path defined by the configuration key \"nuvra^fixed^cluster_config_dir\" holds \" \"; "
       "white "
       "space, quotes and shell characters are not allowed: \"/etc/kube rnetes\""},
      {"line feed in the safe dir", "nuvra:\n  fixed:\n    safe_config_dir: \"/srv/k\\nx\"\n",
       "Path defined by the configuration key \"nuvra^fixed^safe_config_dir\" holds \"\\n\"; white "
       "space, quotes and shell characters are not allowed: \"/srv/k\\nx\""},
      {"systemd specifier", "nuvra:\n  fixed:\n    nuvra_dir: /opt/%h\n",
       "Path defined by the configuration key \"nuvra^fixed^nuvra_dir\" holds \"%\"; white space, "
       "quotes and shell characters are not allowed: \"/opt/%h\""},
      {"not clean", "nuvra:\n  fixed:\n    var_lib_dir: /var/lib/../../etc/\n",
       "Path defined by the configuration key \"nuvra^fixed^var_lib_dir\" is not clean "
       "(\"/etc\"): \"/var/lib/../../etc/\""},
      {"trailing slash", "nuvra:\n  fixed:\n    log_dir: /var/log/\n",
       "Path defined by the configuration key \"nuvra^fixed^log_dir\" is not clean (\"/var/log\"): "
       "\"/var/log/\""},
      {"plain characters pass", "nuvra:\n  fixed:\n    nuvra_dir: /opt/nuvra-2.1_x+y,z:w@h=v\n",
       "<nil>"},
  };
  for (const Case& c : cases) {
    // Each row gets a configuration of its own, so no override carries over to the next.
    EXPECT_EQ(Text(Defaults(c.over)->validateConfigSetup()), c.want) << c.name;
  }
}

TEST(ValidateRuntimeTest, Table) {
  struct Case {
    const char* name;
    std::string over;
    const char* want;
    // Last and defaulted, so rows that need one document can leave it out.
    std::string more = "";
  };
  const std::string master = kRuntimeMaster;
  // The row with group "masters" also sets the count to 0; expecting the group's message proves
  // that check runs first. The ordinal row uses 3 against a count of 3, the first value out of
  // range. An address shared by groups x and y fails although each group alone is unique. The
  // repeated initial peer fails on a master and passes on a worker, which never has that list
  // checked.
  const Case cases[] = {
      {"worker", kRuntimeWorker, "<nil>"},
      {"master", master, "<nil>"},
      {"missing cluster name and secret provider", "secret_provider:\n  type: \"\"\n",
       "[\"Configuration key \\\"cluster^name\\\" is not defined\","
       "\"Configuration key \\\"secret_provider^type\\\" is not defined\"]"},
      {"no node group", "cluster:\n  name: \"c1\"\n", "node_group must be specified"},
      {"master group spelt masters", master, "Master's node_group value must be 'master'",
       "node_group: \"masters\"\nmaster_number: 0\n"},
      {"master without count", master, "master_number must be provided on master instances",
       "master_number: 0\n"},
      {"master without ordinal", master,
       "node_ordinal must be specified and must be an integer >= 0 on master instances",
       "node_ordinal: -1\n"},
      {"ordinal equal to the count", master,
       "node_ordinal must be less than the specified number of masters on master instances",
       "node_ordinal: 3\n"},
      {"same address in two master groups",
       std::string(kRuntimeWorker) +
           "master_addresses:\n  x: [\"10.0.0.9\"]\n  y: [\"10.0.0.9\"]\n",
       "Master address in the list is empty or non-unique: '10.0.0.9'"},
      {"two empty etcd entries",
       std::string(kRuntimeWorker) + "etcd_addresses:\n  x: [\"\", \"\"]\n",
       "Etcd address in the list is empty or non-unique: ''"},
      {"one empty master entry passes",
       std::string(kRuntimeWorker) + "master_addresses:\n  x: [\"\"]\n", "<nil>"},
      {"repeated initial peer on a master", master,
       "etcd_addresses_initial list contains empty or non-unique address: 'a'",
       "etcd_addresses_initial: [\"a\", \"a\"]\n"},
      {"repeated etcd address on a master", master,
       "etcd_addresses_all list contains empty or non-unique address: 'b'",
       "etcd_addresses_all: [\"b\", \"b\"]\n"},
      {"repeated initial peer on a worker",
       std::string(kRuntimeWorker) + "etcd_addresses_initial: [\"a\", \"a\"]\n", "<nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(Defaults(c.over, c.more)->validateConfigRuntime()), c.want) << c.name;
  }
}

TEST(ValidateRuntimeTest, NoMasterGroup) {
  // The defaults always hold one group; only a configuration built without
  // them can lack every group.
  std::shared_ptr<Config> c = New();
  c->SetConfigType("yaml");
  // Without the defaults, each required cluster key needs some value here, or the missing keys
  // would be reported before the groups are looked at. The values themselves are not examined, so
  // single letters do.
  ASSERT_TRUE(c->ReadConfig(R"(cluster:
  name: "c1"
  network: {clustercidr: a, servicecidr: b, podcidr: c, masterip: d, dnsip: e, dnsdomain: f}
nuvra_cloud_provider: {type: bare}
secret_provider: {type: dir}
node_group: "workers"
master_addresses: {}
)"));
  EXPECT_EQ(Text(c->validateConfigRuntime()), "No master address groups provided");
}

TEST(SliceIsUniqueTest, Table) {
  using V = std::vector<std::string>;
  EXPECT_THAT(sliceIsUnique(V{}), Pair(true, ""));
  // One empty text has nothing to repeat and passes; two of them, in the last line, fail and
  // report the empty text.
  EXPECT_THAT(sliceIsUnique(V{""}), Pair(true, ""));
  EXPECT_THAT(sliceIsUnique(V{"b", "a", "c"}), Pair(true, ""));
  // Both values are repeated; sorted they read b, b, z, z, so "b" is the one reported although "z"
  // comes first in the input.
  EXPECT_THAT(sliceIsUnique(V{"z", "b", "z", "b"}), Pair(false, "b"));
  EXPECT_THAT(sliceIsUnique(V{"", ""}), Pair(false, ""));
}

}  // namespace
}  // namespace nuvra::config
