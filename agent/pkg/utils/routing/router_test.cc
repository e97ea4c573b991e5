/*
 * Checks route lookup, the printed form of a routing table, and the address cache of RouterHelper.
 * Most tests start from the table that hosts() builds, add routes and policy rules, and move it
 * into a RouterSnapshot, so the expected answers come from hand-written data. The lookup helper
 * then turns a result or an error into strings for comparison. The last test puts a counting fake
 * and a counting callback behind RouterHelper, and the counts show which calls were answered
 * without reaching them.
 */
#include "agent/pkg/utils/routing/router.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace nuvra::routing {
namespace {

// The parse result is dereferenced unchecked, so the text has to be a valid literal; the same
// holds for net below.
IP ip(const char* text) { return *ParseIP(text); }
IPNet net(const char* text) { return *ParseCIDR(text); }

// An empty dst stands for a default route, a null gw leaves the gateway empty, and an oif of 0
// means no output interface. Table and Type keep their defaults, 254 and 1, so the route is a
// unicast route of the main table until a test overwrites them.
RtInfo route(std::optional<IPNet> dst, const char* gw, uint32_t oif, uint32_t metric) {
  RtInfo r;
  r.Dst = std::move(dst);
  if (gw != nullptr) r.Gateway = ip(gw);
  r.OutputIface = oif;
  r.Priority = metric;
  return r;
}

// lo (1), eth0 (2, 10.0.0.5/24 and 192.168.7.5/24), eth1 (3, 10.0.0.9/24,
// hardware address 02:00:00:00:00:03).
RoutingTable hosts() {
  RoutingTable t;
  t.ifaces[1] = {1, 65536, "lo", {}, IFF_UP | IFF_LOOPBACK};
  t.ifaces[2] = {2, 1500, "eth0", {2, 0, 0, 0, 0, 2}, IFF_UP};
  t.ifaces[3] = {3, 1500, "eth1", {2, 0, 0, 0, 0, 3}, IFF_UP};
  t.addrs[1] = {{1, net("127.0.0.1/8"), RT_SCOPE_HOST, 0}};
  // The order matters: cases with a gateway in the first subnet expect the first address as
  // source, while the case with a gateway in the second subnet expects the second one.
  t.addrs[2] = {{2, IPNet{ip("10.0.0.5"), 24}, 0, 0},
                {2, IPNet{ip("192.168.7.5"), 24}, 0, 0},
                {2, IPNet{ip("fd00::5"), 64}, 0, 0}};
  // This address shares its /24 with eth0, so a test has to look at the interface or the source to
  // tell which of the two links was picked.
  t.addrs[3] = {{3, IPNet{ip("10.0.0.9"), 24}, 0, 0}};
  return t;
}

// Fields are plain text so that a failure, a missing interface and an empty address can all be
// compared in the same way.
struct Want {
  std::string dev, gateway, src;
};

Want lookup(const Router& r, const char* dst) {
  auto got = r.Route(ip(dst));
  // The error text takes the place of the device name and the other two fields stay blank, which
  // lets a failing case sit in the same table as the successful ones.
  if (!got) return {"error: " + got.error().text(), "", ""};
  // A missing interface gives a blank name, whereas an empty gateway or source prints as "<nil>";
  // expected values have to keep the two apart.
  return {got->Iface ? got->Iface->Name : "", IPString(got->Gateway), IPString(got->PreferredSrc)};
}

TEST(RouterSnapshot, ChoosesAsTheKernelDoes) {
  struct Case {
    std::string name;
    std::vector<RtInfo> routes;
    const char* dst;
    Want want;
  };
  // The route names eth0 as its output, yet the case expects "lo": a destination that is the
  // host's own address is delivered over loopback.
  RtInfo local = route(net("10.0.0.5/32"), nullptr, 2, 0);
  local.Table = RT_TABLE_LOCAL;
  local.Type = RTN_LOCAL;
  local.PrefSrc = ip("10.0.0.5");
  // The /16 is longer than the default route's prefix, so an answer of eth0 would mean that the
  // lookup had ignored the type and fallen back to the default.
  RtInfo unreachable = route(net("10.7.0.0/16"), nullptr, 0, 0);
  unreachable.Type = RTN_UNREACHABLE;
  RtInfo thrown = route(net("10.7.0.0/16"), nullptr, 0, 0);
  thrown.Type = RTN_THROW;
  // A plain lookup carries no source address, so a route limited to a source prefix must not be
  // chosen even though its destination prefix is the longest match.
  RtInfo sourced = route(net("10.8.0.0/16"), nullptr, 3, 0);
  sourced.Src = net("10.9.0.0/16");
  RtInfo dead = route(net("10.6.0.0/16"), "10.0.0.9", 3, 0);
  dead.Dead = true;
  // Table 100 holds a matching /8, but the default rules do not lead there, so the shorter default
  // route in the main table has to win.
  RtInfo other = route(net("10.0.0.0/8"), "10.0.0.9", 3, 0);
  other.Table = 100;
  const std::vector<Case> cases = {
      {"only a default route: the interface's first IPv4 address",
       {route(std::nullopt, "10.0.0.1", 2, 0)},
       "8.8.8.8",
       {"eth0", "10.0.0.1", "10.0.0.5"}},
      {"a prefix beats the default",
       {route(std::nullopt, "10.0.0.1", 2, 0), route(net("10.0.0.0/24"), nullptr, 3, 100)},
       "10.0.0.7",
       {"eth1", "<nil>", "10.0.0.9"}},
      {"the default for the rest",
       {route(std::nullopt, "10.0.0.1", 2, 0), route(net("10.0.0.0/24"), nullptr, 3, 100)},
       "8.8.8.8",
       {"eth0", "10.0.0.1", "10.0.0.5"}},
      {"the longest prefix before the lowest metric",
       {route(net("10.1.0.0/16"), "10.0.0.1", 2, 0), route(net("10.0.0.0/8"), "10.0.0.9", 3, 100)},
       "10.1.2.3",
       {"eth0", "10.0.0.1", "10.0.0.5"}},
      {"the lowest metric among equal prefixes",
       {route(net("10.1.0.0/16"), "10.0.0.1", 2, 50), route(net("10.1.0.0/16"), "10.0.0.9", 3, 10)},
       "10.1.2.3",
       {"eth1", "10.0.0.9", "10.0.0.9"}},
      {"the gateway's subnet gives the source",
       {route(std::nullopt, "192.168.7.1", 2, 0)},
       "8.8.8.8",
       {"eth0", "192.168.7.1", "192.168.7.5"}},
      {"the local table first, delivered over loopback",
       {route(std::nullopt, "10.0.0.1", 2, 0), local},
       "10.0.0.5",
       {"lo", "<nil>", "10.0.0.5"}},
      {"an unreachable route is no route",
       {route(std::nullopt, "10.0.0.1", 2, 0), unreachable},
       "10.7.1.1",
       {"error: no route found for 10.7.1.1", "", ""}},
      {"a throw route ends the table",
       {route(std::nullopt, "10.0.0.1", 2, 0), thrown},
       "10.7.1.1",
       {"error: no route found for 10.7.1.1", "", ""}},
      {"a route with a source prefix is not ours",
       {route(std::nullopt, "10.0.0.1", 2, 0), sourced},
       "10.8.1.1",
       {"eth0", "10.0.0.1", "10.0.0.5"}},
      {"a dead route is passed over",
       {route(std::nullopt, "10.0.0.1", 2, 0), dead},
       "10.6.1.1",
       {"eth0", "10.0.0.1", "10.0.0.5"}},
      {"a table no rule selects is not looked at",
       {route(std::nullopt, "10.0.0.1", 2, 0), other},
       "10.1.1.1",
       {"eth0", "10.0.0.1", "10.0.0.5"}},
      {"nothing covers the destination",
       {route(net("10.0.0.0/24"), nullptr, 2, 0)},
       "8.8.8.8",
       {"error: no route found for 8.8.8.8", "", ""}},
      {"no output interface",
       {route(std::nullopt, "10.0.0.1", 0, 0)},
       "8.8.8.8",
       {"", "10.0.0.1", "<nil>"}},
      {"an IPv6 destination reads the IPv6 routes",
       {route(std::nullopt, "10.0.0.1", 2, 0), route(net("::/0"), "fd00::1", 2, 0)},
       "2001:db8::1",
       {"eth0", "fd00::1", "fd00::5"}},
  };
  for (const Case& c : cases) {
    RoutingTable t = hosts();
    // The family is read from the destination's address length, 16 bytes for IPv6. A route without
    // a destination therefore lands in v4, which is why the IPv6 default route is written as an
    // explicit ::/0.
    for (const RtInfo& r : c.routes) (r.Dst && r.Dst->Addr.size() == 16 ? t.v6 : t.v4).push_back(r);
    RouterSnapshot router(std::move(t));
    const Want got = lookup(router, c.dst);
    // EXPECT with the case name lets the remaining cases run after a mismatch and says which one
    // failed.
    EXPECT_EQ(got.dev, c.want.dev) << c.name;
    EXPECT_EQ(got.gateway, c.want.gateway) << c.name;
    EXPECT_EQ(got.src, c.want.src) << c.name;
  }
}

// Table 100 can be reached through the added rules alone, so the device in the answer tells which
// rule selected: eth1 comes from table 100, eth0 from the main table's default route.
TEST(RouterSnapshot, RulesPickTables) {
  RoutingTable t = hosts();
  t.v4 = {route(std::nullopt, "10.0.0.1", 2, 0), route(net("10.0.0.0/8"), "10.0.0.9", 3, 0)};
  t.v4[1].Table = 100;
  Rule toTable;
  toTable.Priority = 100;
  toTable.Table = 100;
  toTable.Dst = net("10.2.0.0/16");
  Rule refuse;
  refuse.Priority = 101;
  refuse.Action = 7;  // FR_ACT_UNREACHABLE
  refuse.Dst = net("10.3.0.0/16");
  // The copy keeps table 100 as its target; dropping the destination and setting a source leaves
  // the source prefix as what selects the rule.
  Rule fromElsewhere = toTable;
  fromElsewhere.Priority = 102;
  fromElsewhere.Dst.reset();
  fromElsewhere.Src = net("10.9.0.0/16");
  // The three rules go in right behind the first default rule, in rising priority 100, 101, 102,
  // ahead of the remaining defaults. This needs a rule list that is not empty.
  t.rules4.insert(t.rules4.begin() + 1, {toTable, refuse, fromElsewhere});
  RouterSnapshot router(std::move(t));
  EXPECT_EQ(lookup(router, "10.2.1.1").dev, "eth1");
  EXPECT_EQ(lookup(router, "10.3.1.1").dev, "error: no route found for 10.3.1.1");
  // No rule names this destination and the query has no source, so the third rule does not select
  // and the main table answers.
  EXPECT_EQ(lookup(router, "10.4.1.1").dev, "eth0");
  // With the source the third rule names, table 100 answers.
  auto got = router.RouteWithSrc({}, ip("10.9.0.1"), ip("10.4.1.1"));
  // ASSERT stops the test here, since the next line dereferences the result.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Iface->Name, "eth1");
}

TEST(RouterSnapshot, InputInterfaceAndSourcePrefix) {
  RoutingTable t = hosts();
  RtInfo fromEth1 = route(net("10.5.0.0/16"), "10.0.0.9", 3, 0);
  fromEth1.InputIface = 3;
  RtInfo sourced = route(net("10.8.0.0/16"), nullptr, 3, 0);
  sourced.Src = net("10.9.0.0/16");
  t.v4 = {route(std::nullopt, "10.0.0.1", 2, 0), fromEth1, sourced};
  RouterSnapshot router(std::move(t));
  // Without an input interface, the /16 bound to input interface 3 is passed over and the default
  // route answers.
  EXPECT_EQ(lookup(router, "10.5.1.1").dev, "eth0");
  // The bytes are eth1's hardware address in hosts(); they have to resolve to index 3 for the
  // route's InputIface to match.
  auto in = router.RouteWithSrc({2, 0, 0, 0, 0, 3}, {}, ip("10.5.1.1"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Iface->Name, "eth1");
  // Now the source lies inside the route's source prefix, so the route that a plain lookup skips
  // is taken.
  auto src = router.RouteWithSrc({}, ip("10.9.3.3"), ip("10.8.1.1"));
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Iface->Name, "eth1");
}

// hosts() has no routes, so a valid address would end in a "no route found" error; getting the
// length message instead shows that the length is checked first.
TEST(RouterSnapshot, RefusesAddressesOfOtherLengths) {
  RouterSnapshot router(hosts());
  for (const IP& bad : {IP{1, 2, 3, 4, 5}, IP{}}) {
    auto got = router.Route(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "IP length is not 4 or 16");
  }
}

TEST(RouterSnapshot, StringListsEachFamily) {
  RoutingTable t = hosts();
  // The metric 100 route is given ahead of the metric 0 route, while the expected text lists 0
  // first: the snapshot sorts by priority.
  t.v4 = {route(net("10.0.0.0/24"), nullptr, 2, 100), route(std::nullopt, "10.0.0.1", 2, 0)};
  t.v4[0].PrefSrc = ip("10.0.0.5");
  t.v6 = {route(net("fd00::/64"), nullptr, 2, 256)};
  EXPECT_EQ(RouterSnapshot(std::move(t)).String(),
            "ROUTER\n--- V4 ---\n"
            "{Src:<nil> Dst:<nil> Gateway:10.0.0.1 PrefSrc:<nil> InputIface:0 OutputIface:2 "
            "Priority:0 Table:254 Type:1}\n"
            "{Src:<nil> Dst:10.0.0.0/24 Gateway:<nil> PrefSrc:10.0.0.5 InputIface:0 OutputIface:2 "
            "Priority:100 Table:254 Type:1}\n"
            "--- V6 ---\n"
            "{Src:<nil> Dst:fd00::/64 Gateway:<nil> PrefSrc:<nil> InputIface:0 OutputIface:2 "
            "Priority:256 Table:254 Type:1}");
}

// A router that gives one fixed answer and counts lookups. Route goes through RouteWithSrc, so a
// lookup adds one to the count whichever of the two is called.
class CountingRouter : public Router {
 public:
  // Mutable because the overridden methods are const.
  mutable int calls = 0;
  Result<RouteResult> Route(const IP& dst) const override { return RouteWithSrc({}, {}, dst); }
  Result<RouteResult> RouteWithSrc(const std::vector<uint8_t>&, const IP&,
                                   const IP&) const override {
    ++calls;
    return RouteResult{Interface{2, 1500, "eth0", {}, 0}, ip("10.0.0.1"), ip("10.0.0.5")};
  }
};

// Successful address lists are kept per interface, failures are asked for again, and a null or
// nameless interface gives an empty list without asking.
TEST(RouterHelper, KeepsAddressListsButNotFailures) {
  int calls = 0;
  bool fail = false;
  RouterHelper h;
  auto counting = std::make_shared<CountingRouter>();
  // The callback captures by reference, so changing fail later alters its next answer.
  h.WithMocks(counting, [&](const Interface&) -> Result<std::vector<IPNet>> {
    ++calls;
    if (fail) return std::unexpected(Error("listing failed"));
    return std::vector<IPNet>{net("10.0.0.0/24")};
  });
  auto none = h.AddrsUnicastIPv4ByIface(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Interface unnamed;
  ASSERT_TRUE(h.AddrsUnicastIPv4ByIface(&unnamed));
  EXPECT_EQ(calls, 0);

  Interface eth0{2, 1500, "eth0", {}, 0};
  ASSERT_TRUE(h.AddrsUnicastIPv4ByIface(&eth0));
  ASSERT_TRUE(h.AddrsUnicastIPv4ByIface(&eth0));
  EXPECT_EQ(calls, 1);

  fail = true;
  // A second interface is needed because eth0's list is already cached and would hide the failure.
  Interface eth1{3, 1500, "eth1", {}, 0};
  EXPECT_EQ(h.AddrsUnicastIPv4ByIface(&eth1).error().text(), "listing failed");
  EXPECT_EQ(h.AddrsUnicastIPv4ByIface(&eth1).error().text(), "listing failed");
  // One call for eth0 and two for eth1: the failure was not remembered.
  EXPECT_EQ(calls, 3);

  auto r = h.Route(ip("8.8.8.8"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Iface->Name, "eth0");
  EXPECT_EQ(counting->calls, 1);
  auto same = h.GetRouter();
  ASSERT_TRUE(same);
  // Comparing pointers shows that the helper hands out the injected router itself.
  EXPECT_EQ(same->get(), counting.get());
}

}  // namespace
}  // namespace nuvra::routing
