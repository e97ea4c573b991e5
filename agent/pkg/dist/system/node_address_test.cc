// The node address discovery on a real kernel: interfaces, addresses and
// routes in a network namespace of the test's own, read over rtnetlink;
// only host names are answered by the test.
#include "agent/pkg/dist/system/node_address.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/pkg/config/config.h"
#include "testing/log-capture/log_capture.h"
#include "testing/netns/netns.h"

namespace nuvra::system {
namespace {

// v0 10.0.0.5/24 and 10.0.0.6/24, v1 192.168.1.5/24, docker0 (a bridge)
// 172.17.0.1/16, lo 127.0.0.1/8. One master network is reached through v0
// with the source 10.0.0.6, the other through v1.
const std::vector<std::string> kTopology = {
    "link add v0 type veth peer name v0p",
    "link add v1 type veth peer name v1p",
    "link add docker0 type bridge",
    "link set v0 up",
    "link set v0p up",
    "link set v1 up",
    "link set v1p up",
    "link set docker0 up",
    "addr add 10.0.0.5/24 dev v0",
    "addr add 10.0.0.6/24 dev v0",
    "addr add 192.168.1.5/24 dev v1",
    "addr add fd00::5/64 dev v1 nodad",
    "addr add 172.17.0.1/16 dev docker0",
    "route add 10.20.0.0/16 via 10.0.0.1 src 10.0.0.6",
    "route add 192.168.50.0/24 via 192.168.1.1",
};

constexpr const char* kDefaults = R"(
node_address: ""
node_address_ip: "unset"
is_master: false
master_addresses: {}
node_address_ip_discovery:
  filters:
    network_interface_regexp_include: []
    network_interface_regexp_exclude: ["^docker.*$", "^flannel.*$"]
    ip_regexp_include: []
    ip_subnet_include: []
    ip_regexp_exclude: []
    ip_subnet_exclude: []
    route_to_include: []
)";

// GoogleTest builds a new fixture object for each test, so each one lays out kTopology in an ns_
// of its own.
class NodeAddressInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping or failing in SetUp keeps the test body from running, so no discovery is tried
    // without the full topology.
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(ns_.ok()) << ns_.Error();
    auto s = ns_.IpAll(kTopology);
    ASSERT_TRUE(s) << s.error().text();
  }

  // The configuration of kDefaults with yaml merged over it, after one
  // discovery in the namespace; names resolve only when listed here.
  struct Run {
    std::shared_ptr<config::Config> cfg;
    // The discovery's own outcome, kept apart from the EXPECT checks in discover so that a test
    // may ask for a failure.
    Status status;
  };
  Run discover(const std::string& yaml) {
    Run r{config::New(), OkStatus()};
    r.cfg->SetConfigType("yaml");
    EXPECT_TRUE(r.cfg->ReadConfig(kDefaults));
    EXPECT_TRUE(r.cfg->MergeConfig(yaml));
    // resolve is the one function set here; the rest stay empty, and interfaces, addresses and
    // routes come from the namespace.
    routing::DiscoveryFuncs funcs;
    funcs.resolve = [](const std::vector<std::string>& entries) {
      return utils::ValidateResolveToIPv4SliceWithLookupFunction(
          entries, [](const std::string& name) -> Result<std::vector<std::string>> {
            if (name == "master.example") return std::vector<std::string>{"192.168.50.9"};
            return std::unexpected(Error("lookup " + name + ": no such host"));
          });
    };
    // Two results come out of this step: r.status is the discovery's, while ran tells whether the
    // function could be run in the namespace.
    auto ran = ns_.Run([&] { r.status = discoverNodeAddressIP(*r.cfg, funcs); });
    EXPECT_TRUE(ran) << ran.error().text();
    return r;
  }
  // A failure comes back as text with "error: " in front, so a comparison with an expected address
  // fails and prints the cause.
  std::string address(const std::string& yaml) {
    Run r = discover(yaml);
    if (!r.status) return "error: " + r.status.error().text();
    return r.cfg->GetString("node_address_ip");
  }

  testutil::NetNs ns_;
};

TEST_F(NodeAddressInNamespace, Filters) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the first by class and prefix", "{}", "10.0.0.5"},
      {"interface include",
       R"(node_address_ip_discovery: {filters: {network_interface_regexp_include: ["^v1$"]}})",
       "192.168.1.5"},
      {"interface exclude",
       R"(node_address_ip_discovery: {filters: {network_interface_regexp_exclude: ["^v0$", "^lo$"]}})",
       "192.168.1.5"},
      {"address pattern and subnet",
       R"(node_address_ip_discovery: {filters: {ip_regexp_exclude: ["^127\\."], ip_subnet_exclude: ["10.0.0.0/8"]}})",
       "192.168.1.5"},
      {"address include",
       R"(node_address_ip_discovery: {filters: {ip_subnet_include: ["172.16.0.0/12"], network_interface_regexp_exclude: []}})",
       "172.17.0.1"},
      {"route to include",
       R"(node_address_ip_discovery: {filters: {route_to_include: ["master.example"]}})",
       "192.168.1.5"},
      {"the configured address", R"(node_address: "10.0.0.6")", "10.0.0.6"},
      {"master targets: the route's source among the interface's addresses",
       R"({is_master: true, master_number: 2, node_ordinal: 0, etcd_peer_addresses: ["10.0.0.5", "10.20.0.9", "192.168.50.9"]})",
       "10.0.0.6"},
      {"worker targets", R"(master_addresses: {a: ["master.example"]})", "192.168.1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(address(c.yaml), c.want) << c.name;
}

TEST_F(NodeAddressInNamespace, NothingPassesLeavesTheAddressEmpty) {
  // The capture has to exist before the discovery runs, or the warning would be missed.
  testutil::LogCapture logs;
  EXPECT_EQ(
      address(
          R"(node_address_ip_discovery: {filters: {network_interface_regexp_include: ["^none$"]}})"),
      "");
  EXPECT_NE(logs.Text().find("WARN: node_address_ip: no source IP addresses pass discovery "
                             "filter, setting node_address_ip to empty"),
            std::string::npos)
      << logs.Text();
}

TEST_F(NodeAddressInNamespace, FailuresKeepTheAddress) {
  // node.invalid is unknown to the lookup in discover, so the run fails before an address is
  // merged.
  Run r = discover(R"(node_address: "node.invalid")");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "node_address_ip: error resolving node_address \"node.invalid\": \"lookup "
            "node.invalid: no such host\"");
  EXPECT_EQ(r.cfg->GetString("node_address_ip"), "unset");

  r = discover(R"(master_addresses: {a: ["10.99.0.1"]})");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "node_address_ip: route to target \"10.99.0.1\" error, iface - \"\", preferredSrc - "
            "\"<nil>\": no route found for 10.99.0.1");
  EXPECT_EQ(r.cfg->GetString("node_address_ip"), "unset");
}

}  // namespace
}  // namespace nuvra::system
