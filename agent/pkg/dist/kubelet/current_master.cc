/*
 * Settles which etcd group and API server endpoint this node works with, and hands the result on
 * through the configuration it was read from. Masters are checked for a valid number and ordinal
 * first; then the etcd step runs before the API server step, so a failed lookup leaves the
 * endpoint keys as they were. Workers skip the etcd member checks and get the local proxy's URL
 * plus the master groups, each sorted by a digest tied to the node. With the same input, repeated
 * passes write the same worker order.
 */
#include "agent/pkg/dist/kubelet/current_master.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/log.h"
#include "base/format.h"
#include "common/pkg/util/netaddr.h"
#include "platform/digest/digest.h"

namespace nuvra::kubelet {
namespace {

// Empty items keep their place, so the error text shows the gap: "a", "" and "b" give "a, , b".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// With neither value set the seed is empty, and nodes in that state share one order.
std::string masterOrderSeed(const config::Config& cfg) {
  if (std::string id = cfg.NodeIdentifier(); !id.empty()) return id;
  return cfg.GetString("node_address_ip");
}

// The length prefix keeps seed "a" with address "bc" ("1:abc") apart from seed "ab" with address
// "c" ("2:abc"). Each key depends on one address alone, not on its position, so the incoming order
// has no influence. Duplicates are kept and end up side by side.
void orderForNode(std::vector<std::string>& group, std::string_view seed) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(group.size());
  // The key is computed before the address is emptied: std::move is a mere cast here, and the move
  // happens inside emplace_back.
  for (std::string& address : group) {
    // The seed's length first, so that no seed and address pair reads as
    // another.
    keyed.emplace_back(
        digest::Sha256Sum(std::to_string(seed.size()) + ":" + std::string(seed) + address),
        std::move(address));
  }
  std::sort(keyed.begin(), keyed.end());
  group.clear();
  for (auto& [key, address] : keyed) group.push_back(std::move(address));
}

Status setCurrentMasterAddresses(config::Config& cfg, const utils::LookupFunc& lookup) {
  const int64_t masterNumber = cfg.MasterNumber();
  const int64_t nodeOrdinal = cfg.NodeOrdinal();
  if (cfg.IsMaster()) {
    // The numbers are quoted as texts in the messages.
    if (masterNumber < 1) {
      return std::unexpected(
          Errorf("master_number value is invalid: %q", std::to_string(masterNumber)));
    }
    // Ordinals count from zero: with master_number 3 the valid ones are 0, 1 and 2.
    if (nodeOrdinal < 0 || nodeOrdinal >= masterNumber) {
      return std::unexpected(Errorf("node_ordinal value is invalid: %q (master_number: %q)",
                                    std::to_string(nodeOrdinal), std::to_string(masterNumber)));
    }
  }
  if (auto st = processEtcdAddresses(cfg, lookup); !st) return st;
  processMasterAddresses(cfg);
  return {};
}

Status processEtcdAddresses(config::Config& cfg, const utils::LookupFunc& lookup) {
  const int64_t masterNumber = cfg.MasterNumber();
  // std::map orders the group names bytewise.
  const auto groups = cfg.GetStringMapStringSlice("etcd_addresses");
  // Stays empty when no group has an address, and is written even then.
  std::string chosen;
  for (const auto& [name, addresses] : groups) {
    Logger().Debugf("Scanning etcd priority group %q", name);
    // A group holding nothing but empty texts counts as empty. Bytewise order also means that
    // group "10" is tried before group "2".
    if (std::any_of(addresses.begin(), addresses.end(),
                    [](const std::string& a) { return !a.empty(); })) {
      chosen = name;
      break;
    }
    Logger().Debugf("Etcd priority group %q is empty", name);
  }
  Logger().Infof("Setting current_etcd_address_group to %v", chosen);
  cfg.SetMerge("current_etcd_address_group", Value(chosen));
  if (!cfg.IsMaster()) return {};

  const std::vector<std::string> members = cfg.GetStringSlice("etcd_peer_addresses");
  // Each master is expected to have one etcd member, so the counts must agree.
  if (static_cast<int64_t>(members.size()) != masterNumber) {
    return std::unexpected(
        Errorf("Number of etcd member addresses is incorrect: %v (master_number is %v)",
               static_cast<int64_t>(members.size()), masterNumber));
  }
  // Checked before the lookup, so that a blank entry is reported as such and not as a name that
  // fails to resolve.
  if (std::any_of(members.begin(), members.end(), [](const std::string& m) { return m.empty(); })) {
    return std::unexpected(
        Errorf("One of etcd member addresses is empty: %q", join(members, ", ")));
  }
  const utils::ResolvedIPv4 resolved =
      utils::ValidateResolveToIPv4SliceWithLookupFunction(members, lookup);
  if (resolved.err) return std::unexpected(*resolved.err);
  std::vector<std::string> peers;
  for (size_t i = 0; i < members.size(); ++i) {
    // Results are matched to members by index; a short list or an unset result both count as
    // unresolved.
    if (i >= resolved.results.size() || !resolved.results[i]) {
      return std::unexpected(Errorf("Cannot resolve etcd member # %q address %q to IPv4",
                                    std::to_string(i), members[i]));
    }
    peers.push_back(utils::IPv4String(*resolved.results[i]));
  }
  Logger().Infof("Setting etcd_peer_addresses to %v", peers);
  // Written after the last member resolved, so a failure cannot leave a half-converted list. This
  // is the key the members were read from.
  cfg.SetMerge("etcd_peer_addresses", Value(peers));
  return {};
}

void processMasterAddresses(config::Config& cfg) {
  if (cfg.IsMaster()) {
    const std::string nodeIP = cfg.GetString("node_address_ip");
    cfg.SetMerge("current_master_addresses", Value::MakeList());
    Logger().Debugf("current_master_addresses: always setting to empty on masters: %v",
                    cfg.Get("current_master_addresses"));
    std::string host = "127.0.0.1";
    if (!nodeIP.empty()) {
      Logger().Debugf("current_master_endpoint_url: setting from node_address_ip %v", nodeIP);
      host = nodeIP;
    } else {
      Logger().Debugf(
          "current_master_endpoint_url: node_address_ip is not set, fallback to 127.0.0.1");
    }
    // An IPv6 address goes in brackets, or the URL would not parse.
    cfg.SetMerge(
        "current_master_endpoint_url",
        Value("https://" +
              util::JoinHostPort(host, cfg.GetString("cluster^network^apiserversecureport"))));
    return;
  }

  Logger().Debugf("current_master_endpoint_url: always setting to %s on nodes", kLocalAPIProxyURL);
  cfg.SetMerge("current_master_endpoint_url", Value(kLocalAPIProxyURL));
  // Not drawn anew at every pass: a rewritten proxy configuration restarts
  // the proxy. An order of this node's own still spreads the workers over
  // the masters of a group.
  auto groups = cfg.CollectOrderedMasterGroupAddresses(false, true);
  const std::string seed = masterOrderSeed(cfg);
  // Sorts within each group; the groups keep their order of priority.
  for (auto& group : groups) orderForNode(group, seed);
  Value::List list;
  for (const auto& g : groups) list.emplace_back(g);
  cfg.SetMerge("current_master_addresses", Value(std::move(list)));
  if (!groups.empty()) {
    Logger().Debugf("current_master_addresses: setting from master_addresses: %v",
                    cfg.Get("current_master_addresses"));
  } else {
    Logger().Debugf("current_master_addresses: no master_addresses, setting to empty: %v",
                    cfg.Get("current_master_addresses"));
  }
}

}  // namespace nuvra::kubelet
