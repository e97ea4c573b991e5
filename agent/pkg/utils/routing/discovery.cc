/*
 * Chooses one IPv4 address of this host for the node and returns it as text without the prefix
 * length. First the settings' filters reduce the addresses of all interfaces to candidates; none
 * gives an empty string rather than an error, and a single one is taken at once. Among several,
 * the configured node address wins if it is a candidate, directly or after resolving; otherwise
 * candidates on the routes to the masters are preferred, and a sort key decides what is left.
 * Interface listing, routing and name resolution come in as replaceable functions, and an error
 * from one of them ends the discovery.
 */
#include "agent/pkg/utils/routing/discovery.h"

#include <algorithm>
#include <set>

#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/routing/netlink.h"
#include "agent/pkg/utils/strings.h"
#include "base/format.h"

namespace nuvra::routing {
namespace {

const log::Logger logger = log::New("system");

std::optional<utils::IPv4> ipv4Of(const IPNet& addr) { return utils::ParseIPv4(addr.String()).ip; }

// The four-byte form, the one handed to Contains and Route and compared with a route's preferred
// source.
IP bytes(const utils::IPv4& ip) { return IP(ip.begin(), ip.end()); }

std::vector<std::string> texts(const std::vector<IPNet>& list) {
  std::vector<std::string> out;
  for (const IPNet& n : list) out.push_back(n.String());
  return out;
}

std::vector<std::string> texts(const std::vector<utils::IPv4>& list) {
  std::vector<std::string> out;
  for (const utils::IPv4& ip : list) out.push_back(utils::IPv4String(ip));
  return out;
}

// The match is not anchored: the pattern "eth" also finds "veth0". The result belongs to patterns
// and is null for an empty list, so include filters must test for emptiness themselves.
const RE2* firstMatch(const utils::RegexpSlice& patterns, const std::string& text) {
  for (const auto& re : patterns.patterns) {
    if (RE2::PartialMatch(text, *re)) return re.get();
  }
  return nullptr;
}

const IPNet* firstContaining(const std::vector<IPNet>& nets, const IP& ip) {
  for (const IPNet& n : nets) {
    if (n.Contains(ip)) return &n;
  }
  return nullptr;
}

// The compiled filters, in the order they are applied.
struct Filters {
  // An empty include list sets no condition, and an empty exclude list rejects nothing.
  utils::RegexpSlice ifaceInclude, ifaceExclude, ipInclude, ipExclude;
  std::vector<IPNet> subnetInclude, subnetExclude;
};

Result<Filters> compileFilters(const NodeAddressSettings& s) {
  Filters f;
  // The pairs hold pointers, so writing through out fills f although the pairs are copied.
  for (auto [patterns, out] :
       {std::pair{&s.InterfaceInclude, &f.ifaceInclude},
        std::pair{&s.InterfaceExclude, &f.ifaceExclude}, std::pair{&s.IPInclude, &f.ipInclude}}) {
    *out = utils::ToRegexpSlice(*patterns);
    // The first bad pattern ends the compilation instead of being skipped, as a dropped exclude
    // rule would let unwanted addresses in.
    if (out->err) return std::unexpected(*out->err);
  }
  auto include = toIPNetSlice(s.SubnetInclude);
  if (!include) return std::unexpected(include.error());
  f.subnetInclude = std::move(*include);
  f.ipExclude = utils::ToRegexpSlice(s.IPExclude);
  if (f.ipExclude.err) return std::unexpected(*f.ipExclude.err);
  auto exclude = toIPNetSlice(s.SubnetExclude);
  if (!exclude) return std::unexpected(exclude.error());
  f.subnetExclude = std::move(*exclude);
  return f;
}

// The masters this node's traffic to the cluster goes to.
std::vector<std::string> routeTargets(const NodeAddressSettings& s) {
  std::vector<std::string> out;
  if (s.IsMaster) {
    // Bounds the index below by both the configured number and the list. With 3 masters, 5 peer
    // addresses and ordinal 1 the result is peers 0 and 2.
    const auto n =
        std::min<int64_t>(s.MasterNumber, static_cast<int64_t>(s.EtcdPeerAddresses.size()));
    for (int64_t i = 0; i < n; ++i) {
      if (i != s.NodeOrdinal) out.push_back(s.EtcdPeerAddresses[static_cast<size_t>(i)]);
    }
    return out;
  }
  for (const auto& group : s.MasterGroups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

std::string ifaceName(const std::optional<Interface>& iface) { return iface ? iface->Name : ""; }

}  // namespace

std::string ipSortFunc(const IPNet& addr) {
  const utils::ParsedIPv4 p = utils::ParseIPv4(addr.String());
  if (!p.ip) return "z";
  const utils::IPv4& ip = *p.ip;
  std::string cls;
  if (ip[0] == 127) {
    cls = "3";
  } else if (ip[0] == 169 && ip[1] == 254) {
    cls = "2";
  } else if (ip == utils::IPv4{0, 0, 0, 0} || ip == utils::IPv4{255, 255, 255, 255} ||
             (ip[0] & 0xf0) == 224) {
    // The unspecified and the broadcast address and multicast (224 to 239 in the first byte) can't
    // serve as a host's own address, so they come last.
    return "z";
  } else {
    cls = "1";
  }
  // Three digits with leading zeros make text order agree with number order; the clamp keeps the
  // value from 0 to 128.
  return cls + Sprintf("%03d", 128 - std::clamp(p.prefix, 0, 128));
}

// All or nothing: the first text that does not parse gives its error, and no partial list is
// returned.
Result<std::vector<IPNet>> toIPNetSlice(const std::vector<std::string>& texts) {
  std::vector<IPNet> out;
  for (const std::string& t : texts) {
    auto n = ParseCIDR(t);
    if (!n) return std::unexpected(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

Result<std::string> DiscoverNodeAddressIP(const NodeAddressSettings& s,
                                          const DiscoveryFuncs& funcs) {
  auto filters = compileFilters(s);
  if (!filters) return std::unexpected(filters.error());
  const Filters& f = *filters;
  const ResolveFunc resolve =
      funcs.resolve ? funcs.resolve : [](const std::vector<std::string>& e) {
        return utils::ValidateResolveToIPv4Slice(e);
      };
  const ListInterfacesFunc listInterfaces =
      funcs.listInterfaces ? funcs.listInterfaces : ListInterfacesFunc(ListInterfaces);
  RouterHelper helper;
  helper.WithMocks(funcs.router, funcs.addressLister);

  // Addresses on the interfaces that lead to route_to_include.
  std::set<std::string> routeReachable;
  // Kept apart from the set: targets may resolve while their routes yield no address, and then the
  // filter must reject everything instead of being off.
  bool routeFilter = false;
  if (!s.RouteToInclude.empty()) {
    utils::ResolvedIPv4 resolved = resolve(s.RouteToInclude);
    if (resolved.err) {
      return std::unexpected(Errorf(
          "node_address_ip disovery: could not resolve some of the addresses to route to: %v",
          *resolved.err));
    }
    routeFilter = !resolved.all.empty();
    for (const utils::IPv4& ip : resolved.all) {
      auto route = helper.Route(bytes(ip));
      if (!route) {
        return std::unexpected(
            Errorf("node_address_ip disovery: error querying route to address %q: %q",
                   utils::IPv4String(ip), route.error()));
      }
      if (!route->Iface) continue;
      auto addrs = helper.AddrsUnicastIPv4ByIface(&*route->Iface);
      if (!addrs) {
        return std::unexpected(Errorf(
            "node_address_ip disovery: error querying addresses on a network interface %q: %q",
            route->Iface->Name, addrs.error()));
      }
      // Stored without the prefix length, the form in which the filter further down looks
      // addresses up.
      for (const IPNet& a : *addrs) {
        if (auto v4 = ipv4Of(a)) routeReachable.insert(utils::IPv4String(*v4));
      }
    }
  }

  auto ifaces = listInterfaces();
  if (!ifaces) {
    return std::unexpected(Errorf("Error querying network interfaces: %q", ifaces.error()));
  }
  // The same addresses in three forms: the list keeps prefix and discovery order, candidateAddrs
  // has the texts with prefix for the route step, and candidateIPs the bare addresses for
  // comparing with the node address.
  std::vector<IPNet> candidates;
  std::set<std::string> candidateAddrs;
  std::set<std::string> candidateIPs;
  for (const Interface& iface : *ifaces) {
    const std::string& name = iface.Name;
    logger.Debugf("node_address_ip: testing interface %q", name);
    if (!f.ifaceInclude.patterns.empty() && firstMatch(f.ifaceInclude, name) == nullptr) {
      logger.Debugf(
          "node_address_ip: interface %q is not included due to "
          "node_address_ip_discovery.filters.network_interface_regexp_include rule",
          name);
      continue;
    }
    if (const RE2* re = firstMatch(f.ifaceExclude, name)) {
      logger.Debugf(
          "node_address_ip: interface %q is excluded due to "
          "node_address_ip_discovery.filters.network_interface_regexp_exclude rule %q",
          name, re->pattern());
      continue;
    }
    auto addrs = helper.AddrsUnicastIPv4ByIface(&iface);
    if (!addrs) {
      return std::unexpected(
          Errorf("Error querying addresses on a network interface %q: %q", name, addrs.error()));
    }
    for (const IPNet& a : *addrs) {
      const std::string text = a.String();
      logger.Debugf("node_address_ip: testing address %q on interface %q", text, name);
      const auto v4 = ipv4Of(a);
      if (!v4) {
        logger.Debugf("node_address_ip: address %q on interface %q is skipped as non-IPv4", text,
                      name);
        continue;
      }
      const std::string ip = utils::IPv4String(*v4);
      if ((!f.ipInclude.patterns.empty() || !f.subnetInclude.empty()) &&
          firstMatch(f.ipInclude, ip) == nullptr &&
          firstContaining(f.subnetInclude, bytes(*v4)) == nullptr) {
        logger.Debugf(
            "node_address_ip: address %q on interface %q is not included due to "
            "node_address_ip_discovery.filters.ip_regexp_include and "
            "node_address_ip_discovery.filters.ip_subnet_include rules",
            ip, name);
        continue;
      }
      if (const RE2* re = firstMatch(f.ipExclude, ip)) {
        logger.Debugf(
            "node_address_ip: address %q on interface %q is excluded due to "
            "node_address_ip_discovery.filters.ip_regexp_exclude rule %q",
            ip, name, re->pattern());
        continue;
      }
      if (const IPNet* n = firstContaining(f.subnetExclude, bytes(*v4))) {
        logger.Debugf(
            "node_address_ip: address %q on interface %q is excluded due to "
            "node_address_ip_discovery.filters.ip_subnet_exclude rule %q",
            ip, name, n->String());
        continue;
      }
      if (routeFilter && !routeReachable.contains(ip)) {
        logger.Debugf(
            "node_address_ip: address %q on interface %q is excluded due to "
            "node_address_ip_discovery.filters.route_to_include rule",
            ip, name);
        continue;
      }
      candidates.push_back(a);
      candidateAddrs.insert(text);
      candidateIPs.insert(ip);
    }
  }
  logger.Debugf("node_address_ip: filtered node IP address list = %q", texts(candidates));

  if (candidates.empty()) {
    logger.Warn(
        "node_address_ip: no source IP addresses pass discovery filter, setting node_address_ip "
        "to empty");
    return std::string();
  }
  if (candidates.size() == 1) {
    logger.Debugf("node_address_ip: setting node_address_ip to %q", candidates[0].String());
    return utils::IPv4String(*ipv4Of(candidates[0]));
  }
  // A comparison of texts, so it settles the case only when the node address is written as a plain
  // IPv4 address.
  if (candidateIPs.contains(s.NodeAddress)) {
    logger.Debugf("node_address_ip: setting node_address_ip from node_address: %q", s.NodeAddress);
    return s.NodeAddress;
  }
  // An IPv4 literal that reaches this point is not a candidate, and resolving it would add
  // nothing; a name may still stand for one.
  if (!s.NodeAddress.empty() && !utils::ParseIPv4(s.NodeAddress).ip) {
    utils::ResolvedIPv4 resolved = resolve({s.NodeAddress});
    if (resolved.err) {
      return std::unexpected(Errorf("node_address_ip: error resolving node_address %q: %q",
                                    s.NodeAddress, *resolved.err));
    }
    for (const utils::IPv4& ip : resolved.all) {
      const std::string text = utils::IPv4String(ip);
      if (candidateIPs.contains(text)) {
        logger.Debugf("node_address_ip: setting node_address_ip from resolved node_address: %q",
                      text);
        return text;
      }
    }
  }

  const std::vector<std::string> targets = routeTargets(s);
  logger.Debugf("node_address_ip: route targets to check: %q", targets);
  utils::ResolvedIPv4 resolvedTargets = resolve(targets);
  if (resolvedTargets.err) {
    return std::unexpected(Errorf("node_address_ip: error resolving master addresses %q: %q",
                                  targets, *resolvedTargets.err));
  }
  logger.Debugf("node_address_ip: resolved route targets to check: %q", texts(resolvedTargets.all));
  std::vector<IPNet> selected;
  // Each target adds its own group, so an address may be in selected more than once when targets
  // share an interface; only the first entry after sorting is used.
  for (const utils::IPv4& target : resolvedTargets.all) {
    const std::string targetText = utils::IPv4String(target);
    auto route = helper.Route(bytes(target));
    if (!route) {
      return std::unexpected(
          Errorf("node_address_ip: route to target %q error, iface - %q, preferredSrc - %q: %v",
                 targetText, "", IPString({}), route.error()));
    }
    logger.Debugf("node_address_ip: route to target %q: iface - %q, preferredSrc - %q", targetText,
                  ifaceName(route->Iface), IPString(route->PreferredSrc));
    std::vector<IPNet> addrs;
    if (route->Iface) {
      auto listed = helper.AddrsUnicastIPv4ByIface(&*route->Iface);
      if (!listed) {
        return std::unexpected(
            Errorf("node_address_ip: error getting IP addresses from interface %q: %v",
                   route->Iface->Name, listed.error()));
      }
      addrs = std::move(*listed);
    }
    std::vector<IPNet> matching, other;
    for (const IPNet& a : addrs) {
      const auto v4 = ipv4Of(a);
      // An address the filters rejected stays out even if the route prefers it.
      if (!v4 || !candidateAddrs.contains(a.String())) continue;
      (bytes(*v4) == route->PreferredSrc ? matching : other).push_back(a);
    }
    // The interface's other addresses count only if the preferred source isn't a candidate.
    const auto& group = matching.empty() ? other : matching;
    selected.insert(selected.end(), group.begin(), group.end());
  }

  // Never empty: at least two candidates are left at this point, and they stand in when no route
  // led to one.
  std::vector<IPNet>& list = selected.empty() ? candidates : selected;
  std::stable_sort(list.begin(), list.end(),
                   [](const IPNet& a, const IPNet& b) { return ipSortFunc(a) < ipSortFunc(b); });
  logger.Debugf("node_address_ip: setting node_address_ip to %q", list[0].String());
  return utils::IPv4String(*ipv4Of(list[0]));
}

}  // namespace nuvra::routing
