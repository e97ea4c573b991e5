/*
 * Forwards reading and writing of the local node identifier to Config and returns its results
 * unchanged, errors included.
 */
#include "agent/pkg/dist/cloud-provider/node_identifier.h"

#include "agent/pkg/config/config.h"

namespace nuvra::cloud_provider {

Result<std::string> ReadLocalNodeIdentifier(const config::Config& config) {
  return config.ReadLocalNodeIdentifier();
}

Status WriteLocalNodeIdentifier(const config::Config& config, std::string_view identifier) {
  return config.WriteLocalNodeIdentifier(identifier);
}

}  // namespace nuvra::cloud_provider
