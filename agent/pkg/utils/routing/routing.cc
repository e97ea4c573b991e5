#include "agent/pkg/utils/routing/routing.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"

namespace nuvra::routing {
namespace {

const log::Logger logger = log::New("routing");

}  // namespace

// Failing here would fail every configuration load of the agent, validate
// and the etcd commands, although only the address is unknown; the empty
// address is the documented outcome of a host where no address qualifies.
Status DiscoverNodeAddressIP(config::Config& cfg) {
  logger.Warnf(
      "node address discovery over the routing table is not available in this build; "
      "node_address_ip stays %q",
      cfg.GetString("node_address_ip"));
  return {};
}

}  // namespace nuvra::routing
