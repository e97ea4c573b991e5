#pragma once

#include <sys/socket.h>

#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/utils/routing/table.h"
#include "base/error.h"

// The kernel's view of the network, read over rtnetlink. Every call dumps
// afresh; a dump that the kernel reports as interrupted by a change is
// retried.
namespace nuvra::routing {

// The interfaces in the kernel's order.
[[nodiscard]] Result<std::vector<Interface>> ListInterfaces();
// The addresses of one interface (index 0: of every interface), IPv4 ones
// first, each family in the kernel's order.
[[nodiscard]] Result<std::vector<InterfaceAddr>> ListAddrs(int index = 0);
// The routes of every table, type and scope (IPv4 and IPv6).
[[nodiscard]] Result<std::vector<std::pair<int, RtInfo>>> ListRoutes();
// The policy rules of one address family (AF_INET or AF_INET6) in the
// kernel's order.
[[nodiscard]] Result<std::vector<Rule>> ListRules(int family);

// The same from a dump's answer held in memory, a run of netlink messages
// as the kernel sends them.
[[nodiscard]] Result<std::vector<std::pair<int, RtInfo>>> ParseRouteDump(
    std::string_view messages);
[[nodiscard]] Result<std::vector<Rule>> ParseRuleDump(std::string_view messages, int family);

}  // namespace nuvra::routing
