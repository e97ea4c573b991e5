/*
 * Checks how a node's view of the masters is derived from its configuration. The table test loads
 * a YAML text, runs setCurrentMasterAddresses with a lookup answered from a map, and reads the
 * results back from the same configuration object. Two further tests pin the order in which a node
 * gets the addresses: it follows from the node's seed and not from the input order. The last test
 * covers rejected settings and how far a pass had written when it stopped.
 */
#include "agent/pkg/dist/kubelet/current_master.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/test_util.h"

namespace nuvra::kubelet {
namespace {

using Hosts = std::map<std::string, std::vector<std::string>>;

// The closure holds its own copy of hosts, so a temporary map, as in lookupIn({}), may be gone by
// the time a name is looked up. A name not in the map is an error, whose text the failure table
// compares word for word.
utils::LookupFunc lookupIn(const Hosts& hosts) {
  return [hosts](const std::string& name) -> Result<std::vector<std::string>> {
    auto it = hosts.find(name);
    if (it == hosts.end()) return std::unexpected(Error("lookup " + name + ": no such host"));
    return it->second;
  };
}

// The groups of current_master_addresses as sets: their inner order is
// random by design.
std::vector<std::set<std::string>> masterGroups(const config::Config& cfg) {
  std::vector<std::set<std::string>> out;
  const Value v = cfg.Get("current_master_addresses");
  // A value that is no list and an empty list both come back as no groups; the table test tells
  // the two apart with a separate IsList check.
  if (!v.IsList()) return out;
  for (const Value& group : v.AsList()) {
    std::set<std::string> s;
    for (const Value& a : group.AsList()) s.insert(a.AsString());
    out.push_back(std::move(s));
  }
  return out;
}

// One configuration and what it must lead to. The order of the groups in masterGroups is compared,
// the order inside a group is not; peers is compared in order.
struct Case {
  std::string name;
  std::string yaml;
  Hosts hosts;
  std::string group;
  std::vector<std::string> peers;
  std::vector<std::set<std::string>> masterGroups;
  std::string url;
};

TEST(SetCurrentMasterAddresses, TableOfConfigurations) {
  const std::vector<Case> cases = {
      {"fresh worker", "", {}, "", {}, {}, "https://127.0.0.1:1443"},
      {"worker with priority groups",
       R"(etcd_addresses: {b: ["10.0.0.2"], a: [""]}
master_addresses: {g2: [b, a, a], g1: [a, c]}
)",
       {},
       "b",
       {},
       {{"a", "c"}, {"b"}},
       "https://127.0.0.1:1443"},
      {"worker whose second group repeats the first",
       "master_addresses: {g1: [a], g2: [a]}\n",
       {},
       "",
       {},
       {{"a"}},
       "https://127.0.0.1:1443"},
      {"worker with IPv6 masters",
       R"(master_addresses:
  nuvra_dynamic_master_discovery: ["fd00::1", "fd00::2", "fd00::1"]
  static: ["fd00::2", "10.0.0.5", ""]
)",
       {},
       "",
       {},
       {{"fd00::1", "fd00::2"}, {"10.0.0.5"}},
       "https://127.0.0.1:1443"},
      {"single master",
       R"(is_master: true
master_number: 1
node_ordinal: 0
node_address_ip: "10.0.0.1"
etcd_peer_addresses: ["10.0.0.1"]
etcd_addresses: {nuvra_dynamic_master_discovery: ["10.0.0.1"]}
master_addresses: {nuvra_dynamic_master_discovery: ["10.0.0.1"]}
)",
       {},
       "nuvra_dynamic_master_discovery",
       {"10.0.0.1"},
       {},
       "https://10.0.0.1:443"},
      {"three masters, autodiscovered and static groups",
       R"(is_master: true
master_number: 3
node_ordinal: 1
node_address_ip: "10.0.0.2"
cluster: {network: {apiserversecureport: 6443}}
etcd_peer_addresses: ["master-0.cluster.example", "10.0.0.2/24", "10.0.0.3"]
etcd_addresses:
  a_static: ["", ""]
  nuvra_dynamic_master_discovery: ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
  z_fallback: ["etcd.cluster.example"]
master_addresses: {nuvra_dynamic_master_discovery: ["10.0.0.1", "10.0.0.2", "10.0.0.3"]}
)",
       {{"master-0.cluster.example", {"fd00::1", "10.0.0.1", "10.9.9.9"}}},
       "nuvra_dynamic_master_discovery",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {},
       "https://10.0.0.2:6443"},
      {"master with an IPv6 node address",
       R"(is_master: true
master_number: 1
node_ordinal: 0
node_address_ip: "fd00::10"
etcd_peer_addresses: ["10.0.0.1"]
)",
       {},
       "",
       {"10.0.0.1"},
       {},
       "https://[fd00::10]:443"},
      {"master without a node address",
       R"(is_master: true
master_number: 1
node_ordinal: 0
etcd_peer_addresses: ["10.0.0.1"]
)",
       {},
       "",
       {"10.0.0.1"},
       {},
       "https://127.0.0.1:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = test::LoadConfig(c.yaml);
    auto st = setCurrentMasterAddresses(*cfg, lookupIn(c.hosts));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(cfg->GetString("current_etcd_address_group"), c.group);
    EXPECT_EQ(cfg->GetStringSlice("etcd_peer_addresses"), c.peers);
    EXPECT_EQ(masterGroups(*cfg), c.masterGroups);
    // masterGroups gives nothing for a missing value too, so this makes sure that masters, which
    // expect no groups, still get an empty list.
    EXPECT_TRUE(cfg->Get("current_master_addresses").IsList());
    // Workers expect the loopback address with port 1443. Masters expect their own address, in
    // brackets if it is IPv6, with the secure port, and fall back to loopback when they have no
    // address.
    EXPECT_EQ(cfg->GetString("current_master_endpoint_url"), c.url);
  }
}

// Each worker keeps its own order from pass to pass (a rewritten proxy
// configuration restarts the proxy); the workers of a cluster spread over
// the masters of a group.
TEST(SetCurrentMasterAddresses, WorkersSpreadOverTheMastersOfAGroup) {
  // Loads a fresh configuration for each call, so nothing stored in one pass can make the next
  // pass for the same node agree with it.
  auto orderOf = [](const std::string& node) {
    auto cfg =
        test::LoadConfig("master_addresses: {g: [a, b, c, d]}\nnode_identifier: " + node + "\n");
    EXPECT_TRUE(setCurrentMasterAddresses(*cfg, lookupIn({})));
    std::vector<std::string> order;
    const Value groups = cfg->Get("current_master_addresses");
    for (const Value& a : groups.AsList().at(0).AsList()) {
      order.push_back(a.AsString());
    }
    return order;
  };
  std::set<std::vector<std::string>> orders;
  std::set<std::string> firsts;
  for (int i = 0; i < 30; ++i) {
    const std::string node = "node-" + std::to_string(i);
    const auto order = orderOf(node);
    EXPECT_EQ(orderOf(node), order) << node;
    orders.insert(order);
    firsts.insert(order.front());
  }
  // 30 nodes of 24 orders all alike would be no spreading at all.
  EXPECT_GT(orders.size(), 1u);
  EXPECT_EQ(firsts.size(), 4u) << "every master is some node's first";
}

TEST(OrderForNode, TheSeedAloneDecides) {
  std::vector<std::string> one = {"a", "b", "c", "d", "e"};
  std::vector<std::string> other = {"e", "d", "c", "b", "a"};
  orderForNode(one, "node-1");
  orderForNode(other, "node-1");
  EXPECT_EQ(one, other) << "whatever order the addresses came in";
  // An address more or less leaves the others in their order.
  std::vector<std::string> fewer = {"a", "b", "d", "e"};
  // c is removed before ordering here and after it below. Equal results mean that the rank of the
  // other addresses does not depend on c being present, so losing one master does not reshuffle
  // the rest.
  orderForNode(fewer, "node-1");
  std::vector<std::string> without = one;
  std::erase(without, "c");
  EXPECT_EQ(fewer, without);

  auto cfg = test::LoadConfig("node_address_ip: 10.0.0.9\n");
  EXPECT_EQ(masterOrderSeed(*cfg), "10.0.0.9");
  cfg = test::LoadConfig("node_address_ip: 10.0.0.9\nnode_identifier: node-1\n");
  EXPECT_EQ(masterOrderSeed(*cfg), "node-1");
}

TEST(SetCurrentMasterAddresses, Failures) {
  // The group starts as "before" and etcd_addresses would make it g, so its value after a failure
  // shows whether the pass got beyond choosing the group.
  const std::string master =
      "is_master: true\ncurrent_etcd_address_group: before\n"
      "etcd_addresses: {g: [\"10.0.0.1\"]}\n";
  struct Failure {
    std::string name;
    std::string yaml;
    std::string message;
    bool groupWritten;
  };
  // Valid ordinals run from 0 to master_number - 1, so 3 of 3 is refused. The number and the
  // ordinal are checked before the group is written, the etcd members after it; hence groupWritten
  // is false in the first three cases and true in the rest.
  const std::vector<Failure> failures = {
      {"no masters", "master_number: 0\nnode_ordinal: 0\n",
       R"(master_number value is invalid: "0")", false},
      {"ordinal past the last master", "master_number: 3\nnode_ordinal: 3\n",
       R"(node_ordinal value is invalid: "3" (master_number: "3"))", false},
      {"negative ordinal", "master_number: 3\nnode_ordinal: -1\n",
       R"(node_ordinal value is invalid: "-1" (master_number: "3"))", false},
      {"too few members",
       "master_number: 3\nnode_ordinal: 0\netcd_peer_addresses: [\"10.0.0.1\", \"10.0.0.2\"]\n",
       "Number of etcd member addresses is incorrect: 2 (master_number is 3)", true},
      {"an empty member",
       "master_number: 3\nnode_ordinal: 0\n"
       "etcd_peer_addresses: [\"10.0.0.1\", \"\", \"10.0.0.3\"]\n",
       R"(One of etcd member addresses is empty: "10.0.0.1, , 10.0.0.3")", true},
      {"a member that cannot be looked up",
       "master_number: 1\nnode_ordinal: 0\netcd_peer_addresses: [\"gone.example\"]\n",
       "lookup gone.example: no such host", true},
      {"a member with only IPv6 addresses",
       "master_number: 2\nnode_ordinal: 0\n"
       "etcd_peer_addresses: [\"10.0.0.1\", \"v6only.example\"]\n",
       R"(Cannot resolve etcd member # "1" address "v6only.example" to IPv4)", true},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto cfg = test::LoadConfig(master + f.yaml);
    // v6only.example is found but has no IPv4 address, while gone.example is not in the table at
    // all, so the two end in different errors.
    auto st = setCurrentMasterAddresses(*cfg, lookupIn({{"v6only.example", {"fd00::1"}}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), f.message);
    EXPECT_EQ(cfg->GetString("current_etcd_address_group"), f.groupWritten ? "g" : "before");
    // The members and the endpoint are left as they were.
    EXPECT_EQ(cfg->GetString("current_master_endpoint_url"), "https://127.0.0.1:1443");
  }
}

}  // namespace
}  // namespace nuvra::kubelet
