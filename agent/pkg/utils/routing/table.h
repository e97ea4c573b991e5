#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/utils/routing/ip.h"

// What the kernel reports of the host's network: interfaces, their
// addresses, routes of every table and the policy rules that pick tables.
namespace nuvra::routing {

// One network interface.
struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
};

// One address of an interface, in the kernel's order for that interface.
struct InterfaceAddr {
  int Index = 0;
  IPNet Net;           // the interface's own address and its prefix length
  uint8_t Scope = 0;   // RT_SCOPE_UNIVERSE, RT_SCOPE_LINK, RT_SCOPE_HOST
  uint32_t Flags = 0;  // IFA_F_SECONDARY, ...
};

// One route.
struct RtInfo {
  std::optional<IPNet> Src;  // a source prefix; none matches every source
  std::optional<IPNet> Dst;  // none for a default route, which matches every destination
  IP Gateway;                // empty when none
  IP PrefSrc;                // the preferred source address; empty when none
  uint32_t InputIface = 0;
  uint32_t OutputIface = 0;  // 0 when none
  uint32_t Priority = 0;     // the metric
  // What the kernel weighs besides the fields above.
  uint32_t Table = 254;  // RT_TABLE_MAIN
  uint8_t Type = 1;      // RTN_UNICAST, RTN_LOCAL, RTN_UNREACHABLE, RTN_THROW, ...
  uint8_t Tos = 0;
  uint8_t Scope = 0;
  bool Dead = false;  // no usable next hop

  std::string String() const;
};

// One policy rule; the kernel tries them in priority order and looks up a
// table for the first that selects one and finds a route there.
struct Rule {
  uint32_t Priority = 0;
  uint8_t Action = 1;  // FR_ACT_TO_TBL, FR_ACT_GOTO, FR_ACT_NOP, FR_ACT_UNREACHABLE, ...
  uint32_t Table = 0;
  bool Invert = false;
  std::optional<IPNet> Src;
  std::optional<IPNet> Dst;
  uint8_t Tos = 0;
  std::string IifName;
  std::string OifName;
  uint32_t Mark = 0;
  uint32_t MarkMask = 0;
  std::optional<uint32_t> Goto;
  int32_t SuppressPrefixLen = -1;
  std::optional<std::pair<uint32_t, uint32_t>> UidRange;
  uint8_t IPProto = 0;
  // Selectors a plain route query never satisfies (ports, tunnel ids,
  // VRF devices): such a rule does not select.
  bool NeedsPacket = false;
};

// The rules of a host without policy routing set up.
std::vector<Rule> DefaultRules();

// Everything one route lookup reads.
struct RoutingTable {
  std::map<uint32_t, Interface> ifaces;                  // by interface index
  std::map<uint32_t, std::vector<InterfaceAddr>> addrs;  // by interface index
  std::vector<RtInfo> v4;                                // by priority, smallest first
  std::vector<RtInfo> v6;
  std::vector<Rule> rules4 = DefaultRules();
  std::vector<Rule> rules6 = DefaultRules();
};

}  // namespace nuvra::routing
