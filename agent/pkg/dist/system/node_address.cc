/*
 * Turns the configuration into the settings of the address discovery, runs the discovery and
 * merges the address it finds back into the same configuration. The caller's funcs pass through
 * untouched; the one-argument form hands over an empty set of them. A configuration key is a path
 * whose levels are parted by "^".
 */
#include "agent/pkg/dist/system/node_address.h"

#include "agent/pkg/config/config.h"

namespace nuvra::system {

routing::NodeAddressSettings NodeAddressSettingsFrom(const config::Config& cfg) {
  constexpr std::string_view kFilters = "node_address_ip_discovery^filters^";
  auto list = [&](std::string_view key) {
    return cfg.GetStringSlice(std::string(kFilters) + std::string(key));
  };
  routing::NodeAddressSettings s;
  s.InterfaceInclude = list("network_interface_regexp_include");
  s.InterfaceExclude = list("network_interface_regexp_exclude");
  s.IPInclude = list("ip_regexp_include");
  s.SubnetInclude = list("ip_subnet_include");
  s.IPExclude = list("ip_regexp_exclude");
  s.SubnetExclude = list("ip_subnet_exclude");
  s.RouteToInclude = list("route_to_include");
  s.NodeAddress = cfg.GetString("node_address");
  s.IsMaster = cfg.IsMaster();
  // A master carries its number, ordinal and etcd peers, a worker the master groups; the fields of
  // the other role keep their defaults.
  if (s.IsMaster) {
    s.MasterNumber = cfg.MasterNumber();
    s.NodeOrdinal = cfg.NodeOrdinal();
    s.EtcdPeerAddresses = cfg.GetStringSlice("etcd_peer_addresses");
  } else {
    s.MasterGroups = cfg.CollectOrderedMasterGroupAddresses(false, true);
  }
  return s;
}

Status discoverNodeAddressIP(config::Config& cfg, const routing::DiscoveryFuncs& funcs) {
  auto address = routing::DiscoverNodeAddressIP(NodeAddressSettingsFrom(cfg), funcs);
  if (!address) return std::unexpected(address.error());
  cfg.SetMerge("node_address_ip", Value(*address));
  return OkStatus();
}

Status DiscoverNodeAddressIP(config::Config& cfg) { return discoverNodeAddressIP(cfg, {}); }

}  // namespace nuvra::system
