/*
 * Answers route queries from an in-memory copy of the kernel's routing state. New fills a
 * RoutingTable from netlink listings and hands it to RouterSnapshot, whose constructor sorts it
 * once; lookups afterwards only read it. A query becomes a Flow, lookupRules walks the policy
 * rules with it, and lookupTable searches the tables those rules name until a route or a refusal
 * ends the walk. RouteWithSrc then turns the route into an interface, a gateway and a source
 * address. RouterHelper sits on top and keeps the router and address lists between calls.
 */
#include "agent/pkg/utils/routing/router.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "agent/pkg/utils/routing/netlink.h"
#include "base/format.h"

namespace nuvra::routing {
namespace {

// What a lookup is asked for.
struct Flow {
  IP src;  // the zero address of the family when none was given
  bool hasSrc = false;
  IP dst;
  uint32_t input = 0;    // the input interface a route may be bound to; 0 for none
  uint32_t ruleIif = 0;  // the interface rules see: the input, or loopback for our own packets
};

// kNext sends the walk on to the next rule, while kNoRoute ends the whole lookup without a route.
enum class Outcome { kRoute, kNext, kNoRoute };

bool isErrorType(uint8_t type) {
  return type == RTN_UNREACHABLE || type == RTN_BLACKHOLE || type == RTN_PROHIBIT;
}

// A missing prefix counts as length 0, so a default route loses to a longer matching prefix.
int prefixLen(const std::optional<IPNet>& n) { return n ? n->PrefixLen : 0; }

// The best route of one table: the longest destination prefix, then the
// longest source prefix, then the lowest metric; routes that cannot carry
// the packet are passed over as the kernel passes them.
std::pair<Outcome, const RtInfo*> lookupTable(const std::vector<RtInfo>& routes, uint32_t table,
                                              const Flow& f) {
  const RtInfo* best = nullptr;
  for (const RtInfo& r : routes) {
    if (r.Table != table || r.Dead || r.Tos != 0) continue;
    if (r.InputIface != 0 && r.InputIface != f.input) continue;
    // A route bound to a source prefix needs a known source; without one it is passed over, not
    // matched against the zero address.
    if (r.Src && !(f.hasSrc && r.Src->Contains(f.src))) continue;
    if (r.Dst && !r.Dst->Contains(f.dst)) continue;
    if (best != nullptr) {
      // The metric is negated so that a greater key is better: at equal prefixes, metric 10 gives
      // (16, 0, -10) and beats (16, 0, -50). It is widened to 64 bits first because negating an
      // unsigned 32-bit value would wrap.
      const auto key = [](const RtInfo& x) {
        return std::tuple(prefixLen(x.Dst), prefixLen(x.Src), -static_cast<int64_t>(x.Priority));
      };
      if (key(r) <= key(*best)) continue;
    }
    best = &r;
  }
  if (best == nullptr || best->Type == RTN_THROW) return {Outcome::kNext, nullptr};
  if (isErrorType(best->Type)) return {Outcome::kNoRoute, nullptr};
  return {Outcome::kRoute, best};
}

uint32_t loopbackIndex(const RoutingTable& t) {
  for (const auto& [index, iface] : t.ifaces) {
    if (iface.Flags & IFF_LOOPBACK) return index;
  }
  return 0;
}

// The conditions are joined by "and": after the input interface check sets m, later ones can only
// clear it.
bool ruleSelects(const RoutingTable& t, const Rule& r, const Flow& f) {
  auto nameOf = [&](uint32_t index) -> std::string {
    auto it = t.ifaces.find(index);
    return it == t.ifaces.end() ? std::string() : it->second.Name;
  };
  const uint32_t uid = static_cast<uint32_t>(::geteuid());
  bool m = true;
  if (!r.IifName.empty()) m = f.ruleIif != 0 && nameOf(f.ruleIif) == r.IifName;
  // Our own packets carry no output interface and no firewall mark yet.
  if (!r.OifName.empty()) m = false;
  // The packet's mark is taken as 0, so a rule for mark 0x10 with mask 0xff fails, while one whose
  // masked mark is 0 still matches.
  if ((r.Mark & r.MarkMask) != 0) m = false;
  if (r.UidRange && (uid < r.UidRange->first || uid > r.UidRange->second)) m = false;
  if (r.NeedsPacket || r.Tos != 0) m = false;
  if (m && r.Src) m = r.Src->Contains(f.src);
  if (m && r.Dst) m = r.Dst->Contains(f.dst);
  // Inversion comes last and covers the joint result, so an inverted rule matches as soon as one
  // of its conditions fails.
  return r.Invert ? !m : m;
}

// The rules in order, as the kernel walks them.
const RtInfo* lookupRules(const RoutingTable& t, const std::vector<RtInfo>& routes,
                          const std::vector<Rule>& rules, const Flow& f) {
  size_t i = 0;
  while (i < rules.size()) {
    const Rule& r = rules[i];
    if (!ruleSelects(t, r, f)) {
      ++i;
      continue;
    }
    switch (r.Action) {
      case FR_ACT_GOTO: {
        // The target is sought only after the current rule, so a jump cannot loop and the walk
        // ends. With no such target the rule is skipped.
        size_t j = i + 1;
        while (j < rules.size() && !(r.Goto && rules[j].Priority == *r.Goto)) ++j;
        i = j < rules.size() ? j : i + 1;
        continue;
      }
      case FR_ACT_TO_TBL: {
        auto [outcome, route] = lookupTable(routes, r.Table, f);
        if (outcome == Outcome::kNoRoute) return nullptr;
        // A suppress length of 0 rejects a default route (0 <= 0) but accepts a /16, and the walk
        // goes on after a rejection. A negative length turns this off.
        if (outcome == Outcome::kRoute &&
            !(r.SuppressPrefixLen >= 0 && prefixLen(route->Dst) <= r.SuppressPrefixLen)) {
          return route;
        }
        break;
      }
      case FR_ACT_BLACKHOLE:
      case FR_ACT_UNREACHABLE:
      case FR_ACT_PROHIBIT:
        return nullptr;
      default:
        break;
    }
    ++i;
  }
  return nullptr;
}

// The kernel's source for an IPv4 route without one: a primary address of
// the output interface wide enough in scope, preferably in the gateway's
// subnet; failing that, the first suitable primary address of any
// interface.
IP selectSourceV4(const RoutingTable& t, const RtInfo& r, uint32_t oif) {
  IP first;
  if (auto it = t.addrs.find(oif); it != t.addrs.end()) {
    for (const InterfaceAddr& a : it->second) {
      if (a.Net.Addr.size() != 4 || (a.Flags & IFA_F_SECONDARY)) continue;
      // Scope numbers grow as the reach narrows: global is 0, link 253, host 254. A link address
      // therefore cannot serve a global route, but a global address can serve a link route.
      if (std::min<int>(a.Scope, RT_SCOPE_HOST) > r.Scope) continue;
      if (r.Gateway.empty() || a.Net.Contains(r.Gateway)) return a.Net.Addr;
      if (first.empty()) first = a.Net.Addr;
    }
  }
  if (!first.empty()) return first;
  // Reached when the output interface has no suitable address, for example none at all. Link-scope
  // addresses are left out here because they mean nothing beyond their own link.
  for (const auto& [index, list] : t.addrs) {
    for (const InterfaceAddr& a : list) {
      if (a.Net.Addr.size() != 4 || (a.Flags & IFA_F_SECONDARY)) continue;
      if (a.Scope != RT_SCOPE_LINK && a.Scope <= r.Scope) return a.Net.Addr;
    }
  }
  return {};
}

// Takes the first 16-byte address in listing order; the result is empty when the interface has
// none.
IP firstV6(const RoutingTable& t, uint32_t oif) {
  if (auto it = t.addrs.find(oif); it != t.addrs.end()) {
    for (const InterfaceAddr& a : it->second) {
      if (a.Net.Addr.size() == 16) return a.Net.Addr;
    }
  }
  return {};
}

std::string ipOrNil(const IP& ip) { return IPString(ip); }
std::string netOrNil(const std::optional<IPNet>& n) { return n ? n->String() : "<nil>"; }

}  // namespace

std::vector<Rule> DefaultRules() {
  auto lookup = [](uint32_t priority, uint32_t table) {
    Rule r;
    r.Priority = priority;
    r.Action = FR_ACT_TO_TBL;
    r.Table = table;
    return r;
  };
  return {lookup(0, RT_TABLE_LOCAL), lookup(32766, RT_TABLE_MAIN), lookup(32767, RT_TABLE_DEFAULT)};
}

std::string RtInfo::String() const {
  return Sprintf(
      "{Src:%s Dst:%s Gateway:%s PrefSrc:%s InputIface:%d OutputIface:%d Priority:%d Table:%d "
      "Type:%d}",
      netOrNil(Src), netOrNil(Dst), ipOrNil(Gateway), ipOrNil(PrefSrc), InputIface, OutputIface,
      Priority, Table, Type);
}

// Rule order decides the lookup: lookupRules walks by position and searches goto targets forward.
// The stable sort keeps the kernel's order among equal priorities. For routes lookupTable compares
// metrics itself, and String prints them in this order.
RouterSnapshot::RouterSnapshot(RoutingTable table) : t_(std::move(table)) {
  for (auto* routes : {&t_.v4, &t_.v6}) {
    std::stable_sort(routes->begin(), routes->end(),
                     [](const RtInfo& a, const RtInfo& b) { return a.Priority < b.Priority; });
  }
  for (auto* rules : {&t_.rules4, &t_.rules6}) {
    std::stable_sort(rules->begin(), rules->end(),
                     [](const Rule& a, const Rule& b) { return a.Priority < b.Priority; });
  }
}

Result<RouteResult> RouterSnapshot::Route(const IP& dst) const { return RouteWithSrc({}, {}, dst); }

Result<RouteResult> RouterSnapshot::RouteWithSrc(const std::vector<uint8_t>& input, const IP& src,
                                                 const IP& dst) const {
  if (dst.size() != 4 && dst.size() != 16)
    return std::unexpected(Error("IP length is not 4 or 16"));
  const bool v4 = dst.size() == 4;
  Flow f;
  f.dst = dst;
  f.hasSrc = !src.empty();
  f.src = f.hasSrc ? src : IP(dst.size(), 0);
  // An address that no interface has leaves f.input at 0, so neither rules naming an input
  // interface nor routes bound to one match directly.
  if (!input.empty()) {
    for (const auto& [index, iface] : t_.ifaces) {
      if (iface.HardwareAddr == input) {
        f.input = index;
        break;
      }
    }
  }
  const uint32_t loopback = loopbackIndex(t_);
  // Rules see loopback as the input of the host's own packets, so "iif lo" selects them, while
  // f.input stays 0 for route matching.
  f.ruleIif = input.empty() ? loopback : f.input;

  const RtInfo* r = lookupRules(t_, v4 ? t_.v4 : t_.v6, v4 ? t_.rules4 : t_.rules6, f);
  if (r == nullptr) return std::unexpected(Errorf("no route found for %v", IPString(dst)));

  const bool local = r->Type == RTN_LOCAL;
  // The kernel delivers packets to its own addresses over loopback.
  const uint32_t oif = local && loopback != 0 ? loopback : r->OutputIface;
  RouteResult out;
  if (auto it = t_.ifaces.find(oif); oif != 0 && it != t_.ifaces.end()) out.Iface = it->second;
  out.Gateway = r->Gateway;
  // The route's own source comes first, then the destination itself for a local route, and only
  // then a choice among interface addresses. That choice uses the route's output interface.
  if (!r->PrefSrc.empty()) {
    out.PreferredSrc = r->PrefSrc;
  } else if (local) {
    out.PreferredSrc = dst;
  } else if (r->OutputIface != 0) {
    out.PreferredSrc = v4 ? selectSourceV4(t_, *r, r->OutputIface) : firstV6(t_, r->OutputIface);
  }
  return out;
}

std::string RouterSnapshot::String() const {
  std::string out = "ROUTER\n--- V4 ---";
  for (const RtInfo& r : t_.v4) out += "\n" + r.String();
  out += "\n--- V6 ---";
  for (const RtInfo& r : t_.v6) out += "\n" + r.String();
  return out;
}

Result<std::unique_ptr<Router>> New() {
  RoutingTable t;
  auto routes = ListRoutes();
  if (!routes) return std::unexpected(routes.error());
  for (auto& [family, r] : *routes) (family == AF_INET ? t.v4 : t.v6).push_back(std::move(r));
  for (auto [family, rules] : {std::pair{AF_INET, &t.rules4}, std::pair{AF_INET6, &t.rules6}}) {
    // A failed or empty listing is not an error here: the rules the table started with stay in
    // place.
    if (auto listed = ListRules(family); listed && !listed->empty()) *rules = std::move(*listed);
  }
  auto ifaces = ListInterfaces();
  if (!ifaces) return std::unexpected(ifaces.error());
  for (Interface& i : *ifaces) t.ifaces[static_cast<uint32_t>(i.Index)] = std::move(i);
  auto addrs = ListAddrs();
  if (!addrs) return std::unexpected(addrs.error());
  // Appending keeps the listing order within each interface, which selectSourceV4 and firstV6 rely
  // on for their first match.
  for (InterfaceAddr& a : *addrs) t.addrs[static_cast<uint32_t>(a.Index)].push_back(std::move(a));
  return std::make_unique<RouterSnapshot>(std::move(t));
}

// The index is passed on as it is, so an Interface with index 0 yields the addresses of every
// interface.
Result<std::vector<IPNet>> InterfaceAddrs(const Interface& iface) {
  auto addrs = ListAddrs(iface.Index);
  if (!addrs) return std::unexpected(addrs.error());
  std::vector<IPNet> out;
  out.reserve(addrs->size());
  for (InterfaceAddr& a : *addrs) out.push_back(std::move(a.Net));
  return out;
}

// Address lists already cached are not dropped, so a new lister takes effect only for interfaces
// not yet queried.
RouterHelper& RouterHelper::WithMocks(std::shared_ptr<Router> router, AddrLister lister) {
  router_ = std::move(router);
  unicastAddrLister_ = std::move(lister);
  return *this;
}

Result<std::shared_ptr<Router>> RouterHelper::GetRouter() {
  if (!router_) {
    auto made = New();
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::unexpected(Error("Router object is created incorrectly"));
    // Ownership becomes shared, so a caller may keep the router after the helper is gone.
    router_ = std::move(*made);
  }
  return router_;
}

Result<RouteResult> RouterHelper::Route(const IP& dst) {
  auto router = GetRouter();
  if (!router) return std::unexpected(router.error());
  return (*router)->Route(dst);
}

// The cache is keyed by name alone, and a successful empty list is cached too. Callers get a copy,
// so changing it leaves the cache as it was.
Result<std::vector<IPNet>> RouterHelper::AddrsUnicastIPv4ByIface(const Interface* iface) {
  if (iface == nullptr || iface->Name.empty()) return std::vector<IPNet>{};
  if (!ifaceIPv4SrcCache_) ifaceIPv4SrcCache_.emplace();
  if (auto it = ifaceIPv4SrcCache_->find(iface->Name); it != ifaceIPv4SrcCache_->end()) {
    return it->second;
  }
  if (!unicastAddrLister_) unicastAddrLister_ = InterfaceAddrs;
  auto list = unicastAddrLister_(*iface);
  if (!list) return std::unexpected(list.error());
  (*ifaceIPv4SrcCache_)[iface->Name] = *list;
  return list;
}

}  // namespace nuvra::routing
