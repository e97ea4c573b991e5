#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/utils/net.h"
#include "agent/pkg/utils/routing/router.h"
#include "base/error.h"

// Which IPv4 address of the host is the node's own: among the addresses of
// the interfaces that pass the filters, the only one, the configured one,
// the source towards the masters, or the first by address class and prefix.
namespace nuvra::routing {

// What the discovery reads from the configuration.
struct NodeAddressSettings {
  std::vector<std::string> InterfaceInclude;  // patterns, matched anywhere in the name
  std::vector<std::string> InterfaceExclude;
  std::vector<std::string> IPInclude;      // patterns on the dotted quad
  std::vector<std::string> SubnetInclude;  // CIDR texts
  std::vector<std::string> IPExclude;
  std::vector<std::string> SubnetExclude;
  std::vector<std::string> RouteToInclude;  // addresses or host names
  std::string NodeAddress;                  // an IPv4 address or a host name
  bool IsMaster = false;
  int64_t MasterNumber = 0;
  int64_t NodeOrdinal = -1;
  std::vector<std::string> EtcdPeerAddresses;
  // On other nodes: the master address groups in the order they are tried.
  std::vector<std::vector<std::string>> MasterGroups;
};

using ResolveFunc = std::function<utils::ResolvedIPv4(const std::vector<std::string>&)>;
using ListInterfacesFunc = std::function<Result<std::vector<Interface>>()>;

// The outside world of one run; each one left empty is the host's own.
struct DiscoveryFuncs {
  ResolveFunc resolve;
  ListInterfacesFunc listInterfaces;
  AddrLister addressLister;
  std::shared_ptr<Router> router;
};

// The node's address in dotted-quad form, or "" when no address passes the
// filters (said at WARN). Every other failure ends the run with its error.
[[nodiscard]] Result<std::string> DiscoverNodeAddressIP(const NodeAddressSettings& settings,
                                                        const DiscoveryFuncs& funcs = {});

// The sort key of an interface address: the class ("1" global unicast, "2"
// link-local, "3" loopback) followed by 128 minus the prefix length as
// three digits; "z" for anything else.
std::string ipSortFunc(const IPNet& addr);

// Every text parsed as CIDR; the first that fails ends it with its error.
[[nodiscard]] Result<std::vector<IPNet>> toIPNetSlice(const std::vector<std::string>& texts);

}  // namespace nuvra::routing
