/*
 * Covers the path from settings to command line: deriving keys from flag texts, filling a FlagMap
 * from configuration values or single calls, and rendering it in a fixed order. Map builds the
 * nested input that a parsed file would give, and AdmissionPlugins supplies a multi-value flag
 * used for both plain rendering and overriding. Expected results are whole lists of strings, so a
 * changed order fails as surely as a missing flag.
 */
#include "agent/pkg/config/flag_map.h"

#include <gtest/gtest.h>

namespace nuvra::config {
namespace {

using Strings = std::vector<std::string>;

Value Map(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value m = Value::MakeMap();
  for (const auto& [k, v] : entries) m[k] = v;
  return m;
}

// The values are listed out of order on purpose, and "plain" is bare text without an order. Each
// call builds a new Value, so a test can alter its copy.
Value AdmissionPlugins() {
  return Map({{"flag", "--enable-admission-plugins="},
              {"values", Map({{"resource_quota", Map({{"value", "ResourceQuota"}, {"order", "999"}})},
                              {"namespace_lifecycle", Map({{"value", "NamespaceLifecycle"}, {"order", "020"}})},
                              {"limit_ranger", Map({{"value", "LimitRanger"}, {"order", "030"}})},
                              {"plain", "Plain"}})}});
}

TEST(FlagKeys, SwitchNamesAndKeys) {
  // The key ends at the first "=" and keeps its case: "--Feature.Gates=a=b" gives "Feature.Gates",
  // and normalizing turns that into "feature_gates". A line break after the "=" leaves no key at
  // all.
  struct Case {
    const char* text;
    const char* key;
    const char* normalized;
  } cases[] = {
      {"--v=1", "v", "v"},
      {"-update-wait-period=5m", "update-wait-period", "update_wait_period"},
      {"----x=y", "x", "x"},
      {"--enable-swagger-ui", "enable-swagger-ui", "enable_swagger_ui"},
      {"--register-with-taints=", "register-with-taints", "register_with_taints"},
      {"--Feature.Gates=a=b", "Feature.Gates", "feature_gates"},
      {"--a=b\nc", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractKey(c.text), c.key) << c.text;
    EXPECT_EQ(normalizeKey(c.text), c.normalized) << c.text;
  }
}

TEST(FlagMap, RendersSingleFlagsByKeyThenOrderedOnes) {
  FlagMap m;
  m.AppendConfigFlags(Map({{"snapshot_count", "--snapshot-count=10000"},
                           {"quota_backend_bytes", "--quota-backend-bytes=8589934592"}}));
  // The order comes from the keys, so "quota_backend_bytes" precedes "snapshot_count" although it
  // was given second.
  EXPECT_EQ(m.GenerateFlags({}),
            (Strings{"--quota-backend-bytes=8589934592", "--snapshot-count=10000"}));

  FlagMap abc;
  abc.AppendFlag("a", "--a=1").AppendFlag("b", "--b=2").AppendFlag("c", "--c=3");
  // The unlisted "c" leads, then "b" and "a" follow as the list names them.
  EXPECT_EQ(abc.GenerateFlags({"b", "a"}), (Strings{"--c=3", "--b=2", "--a=1"}));
  // A key named twice renders twice; unknown and empty keys add nothing.
  EXPECT_EQ(abc.GenerateFlags({"a", "", "zz", "a"}), (Strings{"--b=2", "--c=3", "--a=1", "--a=1"}));
}

TEST(FlagMap, MultiValueFlagsFollowOrders) {
  FlagMap m;
  m.AppendConfigFlags(Map({{"enable_admission_plugins", AdmissionPlugins()}}));
  EXPECT_EQ(m.GenerateFlags({}),
            (Strings{"--enable-admission-plugins=NamespaceLifecycle,LimitRanger,ResourceQuota,Plain"}));

  // A value without an order sorts by its name ("plain" after "999").
  // A user's file switches one value off and adds one at its own place.
  FlagMap user = m;
  // Adding the same section again changes nothing, since the entry is replaced and its values do
  // not double.
  user.AppendConfigFlags(Map({{"enable_admission_plugins", AdmissionPlugins()}}));
  Value changed = AdmissionPlugins();
  // An empty value switches off LimitRanger alone. The new order "025" falls between "020" and
  // "999", so NodeRestriction comes second.
  changed["values"]["limit_ranger"]["value"] = "";
  changed["values"]["node_restriction"] = Map({{"value", "NodeRestriction"}, {"order", "025"}});
  user.AppendConfigFlags(Map({{"enable_admission_plugins", changed}}));
  EXPECT_EQ(user.GenerateFlags({}),
            (Strings{"--enable-admission-plugins=NamespaceLifecycle,NodeRestriction,ResourceQuota,Plain"}));

  // All values off: the head alone. Empty flag text: nothing.
  FlagMap off;
  // The value key has to be given, because none can be derived from an empty value and the call
  // would then store nothing.
  off.AppendFlagValue("authorization_mode", "--authorization-mode=", "node", "", "");
  off.AppendFlag("gone", "");
  EXPECT_EQ(off.GenerateFlags({}), (Strings{"--authorization-mode="}));
}

TEST(FlagMap, EqualOrdersRenderStably) {
  FlagMap m;
  // The values "a" and "b" share the order "1", so their names decide and A precedes B although it
  // was added later. The order "0" puts C first.
  m.AppendFlagValue("f", "--f=", "b", "B", "1");
  m.AppendFlagValue("f", "--f=", "a", "A", "1");
  m.AppendFlagValue("f", "--f=", "c", "C", "0");
  EXPECT_EQ(m.GenerateFlags({}), (Strings{"--f=C,A,B"}));
}

TEST(FlagMap, AppendOperations) {
  FlagMap m;
  m.AppendFlag("", "--register-node=true");
  ASSERT_TRUE(m.entries().count("register_node"));
  m.AppendFlag("", "");  // no key can be derived: nothing stored
  EXPECT_EQ(m.entries().size(), 1u);

  // Both keys are derived. The value's key stops at its first "=", which cuts off ":NoSchedule",
  // and the dashes, dots and slash before it become underscores.
  m.AppendFlagValue("", "--register-with-taints=", "", "node-role.kubernetes.io/master=:NoSchedule", "010");
  const auto& taints = m.entries().at("register_with_taints");
  ASSERT_TRUE(taints.Values);
  EXPECT_EQ(taints.Values->at("node_role_kubernetes_io_master"),
            (FlagValue{"node-role.kubernetes.io/master=:NoSchedule", "010"}));
  // A second call without an order keeps the first order.
  m.AppendFlagValue("register_with_taints", "--register-with-taints=", "node_role_kubernetes_io_master", "x=:NoExecute", "");
  EXPECT_EQ(m.entries().at("register_with_taints").Values->at("node_role_kubernetes_io_master").Order, "010");
  // Without any order the name is the order.
  m.AppendFlagValue("k", "--k=", "name", "v", "");
  EXPECT_EQ(m.entries().at("k").Values->at("name").Order, "name");
  // AppendFlag replaces a multi-value entry together with its values.
  m.AppendFlag("k", "--k=plain");
  EXPECT_FALSE(m.entries().at("k").Values.has_value());
}

TEST(FlagMap, FindFlagsBySwitch) {
  FlagMap m;
  // The key has nothing to do with the switch, which shows that the search reads the flag text.
  m.AppendFlag("whatever", "--hostname-override=node-1");
  m.AppendFlag("v", "--v=2");
  auto found = m.FindFlagsBySwitch("hostname-override");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Flag, "--hostname-override=node-1");
  // The name is not normalized for the search, so underscores do not match dashes.
  EXPECT_TRUE(m.FindFlagsBySwitch("hostname_override").empty());
}

TEST(GetFlagMaps, ReadsComponentSections) {
  Value all = Map({{"nuvra", Map({{"etcd_flag", Map({{"snapshot_count", "--snapshot-count=1"}})},
                                  {"kubelet_flag", "not a map"},
                                  {"Proxy_FLAG", Map({{"x", "--x"}})},
                                  {"other", Map({{"x", "--x"}})}})}});
  auto maps = GetFlagMapsFromSettings(all);
  // The upper-case suffix and the name without a suffix are passed over. The kubelet section is
  // not a map but still yields a component, so two remain.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps.at("etcd").GenerateFlags({}), (Strings{"--snapshot-count=1"}));
  EXPECT_TRUE(maps.at("kubelet").entries().empty());
  // Entries of other kinds read as switched off.
  FlagMap odd;
  // A number, a list and a map whose "flag" is not text are each stored with an empty flag text,
  // which rendering leaves out.
  odd.AppendConfigFlags(Map({{"n", 5}, {"l", Value::MakeList()}, {"m", Map({{"flag", 3}})}}));
  EXPECT_TRUE(odd.GenerateFlags({}).empty());
  EXPECT_TRUE(GetFlagMapsFromSettings(Map({{"nuvra", "x"}})).empty());
}

}  // namespace
}  // namespace nuvra::config
