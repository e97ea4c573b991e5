#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/utils/net.h"
#include "base/error.h"

namespace nuvra::config {
class Config;
}

// Which etcd members and which API server endpoint this node's kubelet
// configuration uses. The choice is made afresh at every kubelet restart
// from the address priority groups (which master autodiscovery keeps
// changing) and written back into the configuration, where the rendered
// manifests, kubeconfigs, the local API proxy and the kubelet's flags read
// it:
//   current_etcd_address_group   the first etcd group, by name, with an address
//   etcd_peer_addresses          masters: the members as IPv4 texts
//   current_master_addresses     workers: the API server groups for the proxy
//   current_master_endpoint_url  masters: their own API server; workers: the proxy
namespace nuvra::kubelet {

// The API server URL of every worker: the local proxy that fails over
// between the master groups.
inline constexpr const char* kLocalAPIProxyURL = "https://127.0.0.1:1443";

// Both steps below, after checking a master's number and ordinal (a bad
// one fails before anything is written). lookup resolves etcd member names.
[[nodiscard]] Status setCurrentMasterAddresses(config::Config& cfg,
                                               const utils::LookupFunc& lookup = utils::LookupHost);

// Chooses the etcd group; on a master also resolves the members.
[[nodiscard]] Status processEtcdAddresses(config::Config& cfg, const utils::LookupFunc& lookup);
// Sets the API server endpoint and, on workers, the proxy's groups, each
// in this node's order (orderForNode with masterOrderSeed). Never fails.
void processMasterAddresses(config::Config& cfg);

// What makes this node's order of the masters its own: the node's
// identifier, or its address when it has none.
std::string masterOrderSeed(const config::Config& cfg);
// Orders a group by a digest of the seed and each address: the same seed
// always gives the same order, different seeds independent ones, and an
// address added or removed leaves the others in their order.
void orderForNode(std::vector<std::string>& group, std::string_view seed);

}  // namespace nuvra::kubelet
