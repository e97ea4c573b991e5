#pragma once

#include <memory>

#include "agent/pkg/utils/managed_server.h"
#include "base/error.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/http/server.h"

namespace nuvra::config {
class Config;
}

// The masters' own secret store, served by their seeders over HTTPS.
namespace nuvra::secret_provider {

// A server whose port is held but which does not serve yet: serve it on its
// listener (utils::NewManagedServer) and close it.
struct AgentStoreServer {
  std::shared_ptr<http::Server> Server;
  utils::Listener Listener;
};

// Checks the agent store settings of cfg and builds the server for store,
// or, when store is null, for a directory store at local_storage_path.
// Every check comes before the port is bound, so a failure leaves no
// listener behind.
[[nodiscard]] Result<AgentStoreServer> InitServerWithConfigAndLocalStore(
    const config::Config& cfg, std::shared_ptr<object_store::ObjectStore> store);

}  // namespace nuvra::secret_provider
