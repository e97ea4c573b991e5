// The lookup against the kernel's own answer: routes, rules and addresses
// are set up in a network namespace of the test's own, and every
// destination of a table is asked of both the snapshot and "ip route get".
#include "testing/netns/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/pkg/utils/routing/netlink.h"
#include "agent/pkg/utils/routing/router.h"

namespace nuvra::routing {
namespace {

using testutil::NetNs;

// Interfaces: v0 (10.0.0.5/24, secondary 10.0.0.6, 192.168.7.5/24,
// fd00::5/64), v1 (10.1.0.5/24), v2 without addresses, and br0 a bridge
// (172.20.0.1/16) with v3's peer in it.
const std::vector<std::string> kTopology = {
    "link add v0 type veth peer name v0p",
    "link add v1 type veth peer name v1p",
    "link add v2 type veth peer name v2p",
    "link add v3 type veth peer name v3p",
    "link add br0 type bridge",
    "link set v3p master br0",
    "link set v0 up",
    "link set v0p up",
    "link set v1 up",
    "link set v1p up",
    "link set v2 up",
    "link set v2p up",
    "link set v3 up",
    "link set v3p up",
    "link set br0 up",
    "addr add 10.0.0.5/24 dev v0",
    "addr add 10.0.0.6/24 dev v0",
    "addr add 192.168.7.5/24 dev v0",
    "addr add fd00::5/64 dev v0 nodad",
    "addr add 10.1.0.5/24 dev v1",
    "addr add 172.20.0.1/16 dev br0",
    "route add default via 10.0.0.1 dev v0 metric 100",
    "route add default via 10.1.0.1 dev v1 metric 200",
    // The longest prefix wins over the lower metric.
    "route add 10.50.0.0/16 via 10.0.0.1 metric 0",
    "route add 10.0.0.0/8 via 10.1.0.1 metric 100",
    // One prefix at two metrics: the lower wins.
    "route add 10.90.0.0/16 via 10.0.0.1 metric 50",
    "route add 10.90.0.0/16 via 10.1.0.1 metric 10",
    // A gateway in the second subnet of v0 makes that subnet's address the source.
    "route add 10.70.0.0/16 via 192.168.7.1 dev v0",
    "route add 10.80.0.0/16 via 10.0.0.1 src 10.0.0.6",
    "route add 10.140.0.0/16 dev v1",
    "route add 10.150.0.0/16 dev v2",
    "route add unreachable 10.100.0.0/16",
    "route add blackhole 10.101.0.0/16",
    "route add prohibit 10.102.0.0/16",
    // A throw in main ends main; the default table has nothing.
    "route add throw 10.103.0.0/16",
    "route add 10.130.0.0/16 nexthop via 10.0.0.1 dev v0 nexthop via 10.1.0.1 dev v1",
    // Policy: table 100 for 10.110/16, except what it throws back.
    "route add 10.110.0.0/16 via 10.0.0.1 dev v0 table 100",
    "route add throw 10.110.5.0/24 table 100",
    "rule add to 10.110.0.0/16 lookup 100 pref 1000",
    // A table only sources from 10.9/16 reach: not ours.
    "route add 10.120.0.0/16 via 10.0.0.1 dev v0 table 200",
    "rule add from 10.9.0.0/16 lookup 200 pref 1001",
    // A rule that refuses outright.
    "rule add to 10.160.0.0/16 unreachable pref 1002",
    "-6 route add default via fd00::1 dev v0 metric 1024",
    "-6 route add fd10::/64 via fd00::2 dev v0 metric 10",
};

struct Answer {
  bool ok = false;
  std::string dev, gateway, src;
};

std::string str(const nlohmann::json& j, const char* key) {
  return j.contains(key) ? j[key].get<std::string>() : std::string();
}

Answer kernel(const NetNs& ns, const std::string& dst) {
  auto out = ns.Ip({"-j", "route", "get", dst});
  if (!out) return {};
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (!j.is_array() || j.empty()) return {};
  return {true, str(j[0], "dev"), str(j[0], "gateway"), str(j[0], "prefsrc")};
}

Answer ours(const Router& r, const std::string& dst) {
  auto ip = ParseIP(dst);
  if (!ip) return {};
  auto got = r.Route(*ip);
  if (!got) return {};
  return {true, got->Iface ? got->Iface->Name : "",
          got->Gateway.empty() ? "" : IPString(got->Gateway),
          got->PreferredSrc.empty() ? "" : IPString(got->PreferredSrc)};
}

class KernelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(ns_.ok()) << ns_.Error();
    ASSERT_TRUE(ns_.IpAll(kTopology)) << ns_.IpAll(kTopology).error().text();
    ASSERT_TRUE(ns_.Run([&] {
      auto made = New();
      ASSERT_TRUE(made) << made.error().text();
      router_ = std::move(*made);
    }));
  }

  NetNs ns_;
  std::unique_ptr<Router> router_;
};

TEST_F(KernelRoutes, LookupAgreesWithTheKernel) {
  const std::vector<std::string> destinations = {
      "8.8.8.8",       "10.0.0.77",  "10.1.0.77",  "172.20.5.5",  "10.50.2.3",  "10.60.1.1",
      "10.90.1.1",     "10.70.1.1",  "10.80.1.1",  "10.140.1.1",  "10.150.1.1", "10.100.1.1",
      "10.101.1.1",    "10.102.1.1", "10.103.1.1", "10.110.1.1",  "10.110.5.9", "10.120.1.1",
      "10.160.1.1",    "10.0.0.5",   "10.0.0.6",   "127.0.0.1",   "127.9.9.9",  "10.0.0.255",
      "192.168.7.200", "fd00::77",   "fd10::1",    "2001:db8::1", "fd00::5",    "::1",
  };
  for (const std::string& dst : destinations) {
    const Answer want = kernel(ns_, dst);
    const Answer got = ours(*router_, dst);
    EXPECT_EQ(got.ok, want.ok) << dst;
    EXPECT_EQ(got.dev, want.dev) << dst;
    EXPECT_EQ(got.gateway, want.gateway) << dst;
    EXPECT_EQ(got.src, want.src) << dst;
  }
}

TEST_F(KernelRoutes, MultipathTakesTheFirstHop) {
  const Answer got = ours(*router_, "10.130.1.1");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.dev, "v0");
  EXPECT_EQ(got.gateway, "10.0.0.1");
  EXPECT_EQ(got.src, "10.0.0.5");
  // The kernel spreads flows over the hops; whichever it takes is one of them.
  const Answer want = kernel(ns_, "10.130.1.1");
  ASSERT_TRUE(want.ok);
  EXPECT_TRUE(want.dev == "v0" || want.dev == "v1") << want.dev;
}

TEST_F(KernelRoutes, NoRouteNamesTheDestination) {
  auto got = router_->Route(*ParseIP("10.100.1.1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no route found for 10.100.1.1");
}

TEST_F(KernelRoutes, InterfaceAndAddressListsAreTheKernels) {
  ASSERT_TRUE(ns_.Run([&] {
    auto ifaces = ListInterfaces();
    ASSERT_TRUE(ifaces) << ifaces.error().text();
    std::vector<std::string> names;
    for (const auto& i : *ifaces) names.push_back(i.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "v0p", "v0", "v1p", "v1", "v2p", "v2", "v3p",
                                               "v3", "br0"}));
    const Interface& v0 = (*ifaces)[2];
    EXPECT_EQ(v0.HardwareAddr.size(), 6u);
    auto addrs = InterfaceAddrs(v0);
    ASSERT_TRUE(addrs) << addrs.error().text();
    std::vector<std::string> texts;
    for (const auto& a : *addrs) texts.push_back(a.String());
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(texts.begin(), texts.begin() + 4),
        (std::vector<std::string>{"10.0.0.5/24", "192.168.7.5/24", "10.0.0.6/24", "fd00::5/64"}));
  }));
}

}  // namespace
}  // namespace nuvra::routing
