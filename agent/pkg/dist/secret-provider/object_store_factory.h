#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/config/derived.h"
#include "base/error.h"
#include "common/pkg/object-store/agent-store/client.h"
#include "common/pkg/object-store/object_store.h"
#include "common/pkg/util/tls.h"

namespace nuvra::config {
class Config;
}
namespace nuvra::exe {
class Context;
}

namespace nuvra::secret_provider {

// Builds the store of one type from the configuration. The context is
// passed through for back ends that run commands.
using objectStoreFactory = std::function<Result<std::unique_ptr<object_store::ObjectStore>>(
    const exe::Context& ctx, const config::Config& cfg)>;

// The cluster's secret store as "secret_provider^type" names it, built anew
// for this call; the caller closes it when done. An unknown type is logged
// at ERROR and refused with "Unrecognized type '<type>' is specified for
// secret_provider.type"; a factory's failure comes back unchanged.
[[nodiscard]] Result<std::unique_ptr<object_store::ObjectStore>> GetObjectStore(
    const exe::Context& ctx, const config::Config& cfg);

// The clients of the masters' own store in the order to try them: the
// extra endpoints, then the endpoints of master own (own >= 0), then every
// other endpoint; inside each of those by priority, and at random within
// one priority. Fails when there are no endpoints at all.
[[nodiscard]] Result<std::vector<std::shared_ptr<agent_store::RemoteStoreClient>>>
getStoresForSeederOrAgent(const config::NuvraAgentSecretStoreConfig& record,
                          const std::vector<config::NuvraAgentSecretStoreEndpointConfig>& extras,
                          int64_t own);

// The clients of the store the "nuvraagent" type builds: on a master its
// own server on the loopback address first (at the record's port), then
// its own endpoints, then the other masters'; elsewhere every endpoint.
[[nodiscard]] Result<std::vector<std::shared_ptr<agent_store::RemoteStoreClient>>>
nuvraagentStoreClients(const config::Config& cfg);

// "https://<address>:<port>/secret-store"; an IPv6 address gets the
// brackets a URL needs.
std::string AgentStoreEndpointURL(const std::string& address, int64_t port);

// The authorities of "tls_certs"; null (the platform's roots) when none
// can be read.
std::shared_ptr<const util::CertPool> AgentStoreRootCAs(
    const config::NuvraAgentSecretStoreConfig& record);

}  // namespace nuvra::secret_provider
