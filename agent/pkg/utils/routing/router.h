#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/utils/routing/table.h"
#include "base/error.h"

// Through which interface, via which gateway and from which source address
// the host sends a packet to an address, answered from a snapshot of the
// kernel's routing state with the kernel's own choice of route.
namespace nuvra::routing {

// The answer of one route lookup.
struct RouteResult {
  std::optional<Interface> Iface;  // none when the route names no interface
  IP Gateway;                      // empty when the destination is on the link
  IP PreferredSrc;                 // empty when none can be told
};

class Router {
 public:
  virtual ~Router() = default;
  // RouteWithSrc without an input interface and without a source.
  [[nodiscard]] virtual Result<RouteResult> Route(const IP& dst) const = 0;
  // The route of a packet from src (empty: none) to dst that arrived on the
  // interface with the hardware address input (empty: sent by this host).
  [[nodiscard]] virtual Result<RouteResult> RouteWithSrc(const std::vector<uint8_t>& input,
                                                         const IP& src, const IP& dst) const = 0;
};

// A Router over a fixed table. The kernel's choice: policy rules in priority
// order pick the tables (by default local, then main, then default); in a
// table the longest matching destination prefix wins, then the lowest
// metric; an unreachable, blackhole or prohibit route ends the lookup with
// no route, and a throw route sends it on to the next rule. A multipath
// route leaves through its first usable next hop, a local destination
// through the loopback interface. Without a route source, the source is
// the interface address the kernel would pick.
class RouterSnapshot : public Router {
 public:
  explicit RouterSnapshot(RoutingTable table);

  [[nodiscard]] Result<RouteResult> Route(const IP& dst) const override;
  [[nodiscard]] Result<RouteResult> RouteWithSrc(const std::vector<uint8_t>& input, const IP& src,
                                                 const IP& dst) const override;
  // "ROUTER", "--- V4 ---", one line per IPv4 route, "--- V6 ---", one line
  // per IPv6 route; for debugging output.
  std::string String() const;

 private:
  RoutingTable t_;
};

// A snapshot of the kernel's routes, rules, interfaces and addresses; it is
// never refreshed. The first failing read fails the whole snapshot, except
// that a kernel that cannot list policy rules is taken to have the default
// ones.
[[nodiscard]] Result<std::unique_ptr<Router>> New();

// An interface's address list (every family, each with its prefix length).
using AddrLister = std::function<Result<std::vector<IPNet>>(const Interface&)>;

// The operating system's address list of an interface.
[[nodiscard]] Result<std::vector<IPNet>> InterfaceAddrs(const Interface& iface);

// Takes the kernel's snapshot at the first route query and keeps every
// interface's address list for as long as it lives (one discovery run).
// Not safe for concurrent use.
class RouterHelper {
 public:
  // Uses the given router and address lister instead of the kernel's; a
  // null router or an empty lister keeps the default.
  RouterHelper& WithMocks(std::shared_ptr<Router> router, AddrLister lister);
  // The router, taken on first use; a failure is not kept.
  [[nodiscard]] Result<std::shared_ptr<Router>> GetRouter();
  [[nodiscard]] Result<RouteResult> Route(const IP& dst);
  // Every address of the interface (despite the name not only IPv4 ones);
  // none for no interface or one without a name. A failed read is not
  // kept, so it is tried again on the next call.
  [[nodiscard]] Result<std::vector<IPNet>> AddrsUnicastIPv4ByIface(const Interface* iface);

 private:
  std::shared_ptr<Router> router_;
  AddrLister unicastAddrLister_;
  std::optional<std::map<std::string, std::vector<IPNet>>> ifaceIPv4SrcCache_;
};

}  // namespace nuvra::routing
