#pragma once

#include "base/error.h"

namespace nuvra::config {
class Config;
}

// The node's own IPv4 address, chosen from the host's interfaces.
namespace nuvra::routing {

// The configuration loader's callback that records the node's address under
// "node_address_ip". This build carries no routing-table reader yet, so it
// discovers nothing: it says so at WARN and leaves "node_address_ip" as the
// configuration has it (empty by default), which the rest of the agent
// treats as "no address found".
[[nodiscard]] Status DiscoverNodeAddressIP(config::Config& cfg);

}  // namespace nuvra::routing
