/*
 * Runs the node address discovery against a host made of in-memory tables, in place of real
 * interfaces, routes and name lookups. A test fills a FakeHost, edits a copy of the default
 * settings and calls discover, which passes the host's callbacks to DiscoverNodeAddressIP and
 * folds address or error into one string to compare. The callbacks and the router point back into
 * the FakeHost, so it must outlive the run, and tables changed between two runs are seen by the
 * next. Some tests also read the host's counters or the captured log to prove which path was
 * taken.
 */
#include "agent/pkg/utils/routing/discovery.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/log-capture/log_capture.h"

namespace nuvra::routing {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid address literal.
IP ip(const char* text) { return *ParseIP(text); }

// A host of interfaces with their addresses, routes by destination, and
// names to resolve; every query is counted.
struct FakeHost {
  std::vector<std::pair<std::string, std::vector<std::string>>> ifaces;
  std::map<std::string, RouteResult> routes;  // by destination; a missing one has no route
  std::map<std::string, std::vector<std::string>> names;
  // One element per resolver call, in call order; a call with no entries is recorded too, as an
  // empty list.
  std::vector<std::vector<std::string>> resolved;
  int routeQueries = 0;

  // Answers by destination alone: the other two arguments of RouteWithSrc are ignored.
  class FakeRouter : public Router {
   public:
    explicit FakeRouter(FakeHost* h) : h_(h) {}
    Result<RouteResult> Route(const IP& dst) const override { return RouteWithSrc({}, {}, dst); }
    Result<RouteResult> RouteWithSrc(const std::vector<uint8_t>&, const IP&,
                                     const IP& dst) const override {
      // Counted before the lookup, so a query that finds no route counts as well.
      ++h_->routeQueries;
      auto it = h_->routes.find(IPString(dst));
      if (it == h_->routes.end())
        return std::unexpected(Error("no route found for " + IPString(dst)));
      return it->second;
    }

   private:
    FakeHost* h_;
  };

  // Indexes start at 1, so eth1 listed second gets 2; an unknown name gives a default Interface.
  Interface iface(const std::string& name) const {
    for (size_t i = 0; i < ifaces.size(); ++i) {
      if (ifaces[i].first == name) return Interface{static_cast<int>(i + 1), 1500, name, {}, 0};
    }
    return {};
  }
  // The interface is looked up at this call, so ifaces has to be filled before any route is added.
  void route(const char* dst, const std::string& dev, const char* src) {
    routes[dst] = RouteResult{iface(dev), {}, ip(src)};
  }

  DiscoveryFuncs funcs() {
    DiscoveryFuncs f;
    f.resolve = [this](const std::vector<std::string>& entries) {
      resolved.push_back(entries);
      return utils::ValidateResolveToIPv4SliceWithLookupFunction(
          entries, [this](const std::string& name) -> Result<std::vector<std::string>> {
            // A missing name fails with the text that the tests expect to find inside the
            // discovery's own error.
            auto it = names.find(name);
            if (it == names.end())
              return std::unexpected(Error("lookup " + name + ": no such host"));
            return it->second;
          });
    };
    f.listInterfaces = [this]() -> Result<std::vector<Interface>> {
      std::vector<Interface> out;
      for (const auto& [name, addrs] : ifaces) out.push_back(iface(name));
      return out;
    };
    f.addressLister = [this](const Interface& i) -> Result<std::vector<IPNet>> {
      std::vector<IPNet> out;
      for (const auto& [name, addrs] : ifaces) {
        if (name != i.Name) continue;
        for (const std::string& a : addrs) {
          const size_t slash = a.find('/');
          out.push_back(IPNet{ip(a.substr(0, slash).c_str()), std::stoi(a.substr(slash + 1))});
        }
      }
      return out;
    };
    f.router = std::make_shared<FakeRouter>(this);
    return f;
  }
};

NodeAddressSettings defaults() {
  NodeAddressSettings s;
  s.InterfaceExclude = {"^docker.*$", "^flannel.*$", "^cali.*$",
                        "^virbr.*$",  "^lxcbr.*$",   "^nodelocaldns.*$"};
  return s;
}

// An empty result means that nothing passed the filters; a failure is told apart by its "error: "
// prefix.
std::string discover(FakeHost& h, const NodeAddressSettings& s) {
  auto got = DiscoverNodeAddressIP(s, h.funcs());
  return got ? *got : "error: " + got.error().text();
}

TEST(DiscoverNodeAddressIP, TheOnlyCandidate) {
  FakeHost h;
  h.ifaces = {{"eth0", {"10.0.0.5/24", "fd00::5/64"}}, {"docker0", {"172.17.0.1/16"}}};
  testutil::LogCapture logs(log::kDebug);
  EXPECT_EQ(discover(h, defaults()), "10.0.0.5");
  // With a single candidate left there is nothing to choose, so the router must not be asked.
  EXPECT_EQ(h.routeQueries, 0);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("interface \"docker0\" is excluded due to "
                      "node_address_ip_discovery.filters.network_interface_regexp_exclude rule "
                      "\"^docker.*$\""),
            std::string::npos);
  EXPECT_NE(text.find("address \"fd00::5/64\" on interface \"eth0\" is skipped as non-IPv4"),
            std::string::npos);
  EXPECT_NE(text.find("filtered node IP address list = [\"10.0.0.5/24\"]"), std::string::npos);
}

// Both ways of losing an address are mixed: docker0 falls to the name filter, while eth0 passes it
// but has only an IPv6 address.
TEST(DiscoverNodeAddressIP, NothingPassesGivesEmptyWithAWarning) {
  FakeHost h;
  h.ifaces = {{"docker0", {"172.17.0.1/16"}}, {"eth0", {"fd00::5/64"}}};
  testutil::LogCapture logs;
  EXPECT_EQ(discover(h, defaults()), "");
  EXPECT_NE(logs.Text().find("WARN"), std::string::npos);
  EXPECT_NE(logs.Text().find("node_address_ip: no source IP addresses pass discovery filter, "
                             "setting node_address_ip to empty"),
            std::string::npos);
}

TEST(DiscoverNodeAddressIP, Filters) {
  struct Case {
    std::string name;
    NodeAddressSettings s;
    std::string want;
  };
  // Each case edits its own copy of the defaults, so the docker and similar excludes stay unless
  // the edit replaces them.
  auto with = [](auto edit) {
    NodeAddressSettings s = defaults();
    edit(s);
    return s;
  };
  // eth0 10.0.0.5/24, eth1 192.168.1.5/24, lo 127.0.0.1/8.
  const std::vector<Case> cases = {
      {"interface include", with([](auto& s) { s.InterfaceInclude = {"h1"}; }), "192.168.1.5"},
      {"include and exclude: excluded", with([](auto& s) {
         // The include admits eth0 and eth1, and the exclude then takes eth0 away: exclusion has
         // the last word.
         s.InterfaceInclude = {"^eth"};
         s.InterfaceExclude = {"eth0"};
       }),
       "192.168.1.5"},
      {"ip pattern include", with([](auto& s) { s.IPInclude = {"^192\\."}; }), "192.168.1.5"},
      {"subnet include", with([](auto& s) { s.SubnetInclude = {"192.168.0.0/16"}; }),
       "192.168.1.5"},
      {"pattern or subnet", with([](auto& s) {
         s.IPInclude = {"^127"};
         s.SubnetInclude = {"192.168.0.0/16"};
       }),
       "192.168.1.5"},
      {"ip pattern exclude", with([](auto& s) {
         s.IPExclude = {"^10\\.", "^127"};
       }),
       "192.168.1.5"},
      {"subnet exclude", with([](auto& s) {
         s.SubnetExclude = {"10.0.0.0/8", "127.0.0.0/8"};
       }),
       "192.168.1.5"},
      {"a bad pattern", with([](auto& s) { s.IPExclude = {"("}; }),
       "error: error parsing regexp: missing ): (: `(`"},
      {"a bad subnet", with([](auto& s) { s.SubnetInclude = {"10.0.0.0/40"}; }),
       "error: invalid CIDR address: 10.0.0.0/40"},
  };
  for (const Case& c : cases) {
    FakeHost h;
    h.ifaces = {{"eth0", {"10.0.0.5/24"}}, {"eth1", {"192.168.1.5/24"}}, {"lo", {"127.0.0.1/8"}}};
    EXPECT_EQ(discover(h, c.s), c.want) << c.name;
  }
}

TEST(DiscoverNodeAddressIP, RouteToInclude) {
  FakeHost h;
  h.ifaces = {
      {"eth0", {"10.0.0.5/24"}}, {"eth1", {"192.168.1.5/24"}}, {"docker0", {"172.17.0.1/16"}}};
  // The IPv6 address must be dropped on resolving: the fake router has no route to fd00::1, so
  // asking for it would turn the expected address into an error.
  h.names["gw.example"] = {"192.168.1.1", "fd00::1"};
  h.route("192.168.1.1", "eth1", "192.168.1.5");
  h.route("172.17.0.9", "docker0", "172.17.0.1");
  NodeAddressSettings s = defaults();
  s.RouteToInclude = {"gw.example"};
  EXPECT_EQ(discover(h, s), "192.168.1.5");
  // Routed through an excluded interface only: nothing passes.
  s.RouteToInclude = {"172.17.0.9"};
  EXPECT_EQ(discover(h, s), "");
  s.RouteToInclude = {"nowhere.example"};
  EXPECT_EQ(discover(h, s),
            "error: node_address_ip disovery: could not resolve some of the addresses to route "
            "to: lookup nowhere.example: no such host");
  // A target without a route fails the run; it is not passed over.
  s.RouteToInclude = {"10.99.0.1"};
  EXPECT_EQ(discover(h, s),
            "error: node_address_ip disovery: error querying route to address \"10.99.0.1\": "
            "\"no route found for 10.99.0.1\"");
}

TEST(DiscoverNodeAddressIP, NodeAddress) {
  FakeHost h;
  h.ifaces = {{"eth0", {"10.0.0.5/24"}}, {"eth1", {"192.168.1.5/24"}}};
  h.names["me.example"] = {"10.9.9.9", "192.168.1.5"};
  h.names["other.example"] = {"10.9.9.9"};
  NodeAddressSettings s = defaults();
  s.NodeAddress = "192.168.1.5";
  EXPECT_EQ(discover(h, s), "192.168.1.5");
  // A literal that equals a candidate is taken directly, with neither a lookup nor a route query.
  EXPECT_TRUE(h.resolved.empty());
  EXPECT_EQ(h.routeQueries, 0);

  // The first address of the name is no candidate, the second is, so every resolved address has to
  // be compared.
  s.NodeAddress = "me.example";
  EXPECT_EQ(discover(h, s), "192.168.1.5");

  // An address that is no candidate is not resolved; the sort decides.
  h.resolved.clear();
  s.NodeAddress = "10.9.9.9";
  EXPECT_EQ(discover(h, s), "10.0.0.5");
  // The one recorded call has an empty list, which shows that the literal never reached the
  // resolver. Both candidates have the key 1104, and the one listed first wins.
  EXPECT_EQ(h.resolved, (std::vector<std::vector<std::string>>{{}}));

  // A name that resolves to no candidate falls through to the sort, whereas the unknown name below
  // is an error.
  s.NodeAddress = "other.example";
  EXPECT_EQ(discover(h, s), "10.0.0.5");

  s.NodeAddress = "unknown.example";
  EXPECT_EQ(discover(h, s),
            "error: node_address_ip: error resolving node_address \"unknown.example\": "
            "\"lookup unknown.example: no such host\"");
}

TEST(DiscoverNodeAddressIP, RouteTargets) {
  FakeHost h;
  h.ifaces = {{"eth0", {"10.0.0.5/24", "10.0.0.6/24"}}, {"eth1", {"192.168.1.5/24"}}};
  h.route("192.168.1.1", "eth1", "192.168.1.5");
  h.route("10.0.0.1", "eth0", "10.0.0.6");
  h.route("10.0.0.3", "eth0", "10.0.0.99");

  NodeAddressSettings master = defaults();
  master.IsMaster = true;
  master.MasterNumber = 3;
  master.NodeOrdinal = 1;
  master.EtcdPeerAddresses = {"192.168.1.1", "10.0.0.2", "10.0.0.1", "10.0.0.4"};
  EXPECT_EQ(discover(h, master), "192.168.1.5");
  EXPECT_EQ(h.resolved.back(), (std::vector<std::string>{"192.168.1.1", "10.0.0.1"}));

  // The preferred source picks among the candidates on the interface.
  NodeAddressSettings worker = defaults();
  worker.MasterGroups = {{"10.0.0.1"}};
  EXPECT_EQ(discover(h, worker), "10.0.0.6");
  // A source that is no candidate: every candidate there, sorted.
  worker.MasterGroups = {{"10.0.0.3"}};
  EXPECT_EQ(discover(h, worker), "10.0.0.5");

  worker.MasterGroups = {{"10.7.7.7"}};
  EXPECT_EQ(discover(h, worker),
            "error: node_address_ip: route to target \"10.7.7.7\" error, iface - \"\", "
            "preferredSrc - \"<nil>\": no route found for 10.7.7.7");
  worker.MasterGroups = {{"bad.example"}};
  EXPECT_EQ(discover(h, worker),
            "error: node_address_ip: error resolving master addresses [\"bad.example\"]: "
            "\"lookup bad.example: no such host\"");
}

TEST(DiscoverNodeAddressIP, SortedByClassAndPrefix) {
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.5/24", "10.0.1.7/32"}, "10.0.1.7"},
      {{"169.254.3.4/16", "127.0.0.1/8", "10.0.0.5/8"}, "10.0.0.5"},
      {{"127.0.0.1/8", "169.254.3.4/16"}, "169.254.3.4"},
  };
  for (const Case& c : cases) {
    FakeHost h;
    h.ifaces = {{"eth0", c.addrs}};
    EXPECT_EQ(discover(h, defaults()), c.want);
  }
}

// The prefix part is padded because keys compare as text: /32 gives 128 - 32 = 96, written 096.
// Unpadded, "196" would sort after the "1104" of a /24. Multicast and IPv6 get "z", which sorts
// after any digit.
TEST(IpSortFunc, Keys) {
  const std::vector<std::pair<IPNet, std::string>> cases = {
      {{ip("10.1.2.3"), 32}, "1096"},    {{ip("10.1.2.3"), 24}, "1104"},
      {{ip("169.254.1.1"), 16}, "2112"}, {{ip("127.0.0.1"), 8}, "3120"},
      {{ip("224.0.0.1"), 4}, "z"},       {{ip("fd00::1"), 64}, "z"},
      {{ip("192.168.0.1"), 0}, "1128"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ipSortFunc(addr), want) << addr.String();
}

}  // namespace
}  // namespace nuvra::routing
