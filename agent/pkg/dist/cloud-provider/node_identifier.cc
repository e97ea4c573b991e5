#include "agent/pkg/dist/cloud-provider/node_identifier.h"

#include "agent/pkg/config/config.h"
#include "platform/fs/path.h"

namespace nuvra::cloud_provider {

std::string localNodeIdentifierPath(const config::Config& config) {
  return fs::Join(fs::Join(config.GetString("nuvra^fixed^var_lib_dir"), "nuvra"),
                  "nuvra-node-identifier");
}

Result<std::string> ReadLocalNodeIdentifier(const config::Config& config) {
  return config.ReadLocalNodeIdentifier();
}

Status WriteLocalNodeIdentifier(const config::Config& config, std::string_view identifier) {
  return config.WriteLocalNodeIdentifier(identifier);
}

}  // namespace nuvra::cloud_provider
