#pragma once

#include "agent/pkg/utils/routing/discovery.h"
#include "base/error.h"

namespace nuvra::config {
class Config;
}

namespace nuvra::system {

// The discovery's settings as the configuration holds them.
routing::NodeAddressSettings NodeAddressSettingsFrom(const config::Config& cfg);

// The configuration loader's callback: discovers the node's own IPv4
// address among the host's interfaces and merges it under
// "node_address_ip" ("" when no address passes the filters). A failure
// leaves "node_address_ip" as it was and ends the load.
[[nodiscard]] Status DiscoverNodeAddressIP(config::Config& cfg);
// The same with the outside world replaced where funcs say so.
[[nodiscard]] Status discoverNodeAddressIP(config::Config& cfg,
                                           const routing::DiscoveryFuncs& funcs);

}  // namespace nuvra::system
