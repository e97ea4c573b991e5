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
  if (!v.IsList()) return out;
  for (const Value& group : v.AsList()) {
    std::set<std::string> s;
    for (const Value& a : group.AsList()) s.insert(a.AsString());
    out.push_back(std::move(s));
  }
  return out;
}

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
    EXPECT_TRUE(cfg->Get("current_master_addresses").IsList());
    EXPECT_EQ(cfg->GetString("current_master_endpoint_url"), c.url);
  }
}

TEST(SetCurrentMasterAddresses, WorkersSpreadOverTheMastersOfAGroup) {
  auto cfg = test::LoadConfig("master_addresses: {g: [a, b, c, d]}\n");
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(setCurrentMasterAddresses(*cfg, lookupIn({})));
    const Value v = cfg->Get("current_master_addresses");
    ASSERT_EQ(v.AsList().size(), 1u);
    std::vector<std::string> order;
    for (const Value& a : v.AsList()[0].AsList()) order.push_back(a.AsString());
    orders.insert(order);
  }
  // 30 draws of 24 orders all alike would be a broken shuffle.
  EXPECT_GT(orders.size(), 1u);
}

TEST(SetCurrentMasterAddresses, Failures) {
  const std::string master =
      "is_master: true\ncurrent_etcd_address_group: before\n"
      "etcd_addresses: {g: [\"10.0.0.1\"]}\n";
  struct Failure {
    std::string name;
    std::string yaml;
    std::string message;
    bool groupWritten;
  };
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
