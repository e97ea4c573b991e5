#include "agent/pkg/dist/cloud-provider/node_identifier.h"

#include "agent/pkg/config/config.h"
#include "base/format.h"
#include "base/unicode.h"
#include "platform/fs/path.h"

namespace nuvra::cloud_provider {

std::string localNodeIdentifierPath(const config::Config& config) {
  return fs::Join(fs::Join(config.GetString("nuvra^fixed^var_lib_dir"), "nuvra"),
                  "nuvra-node-identifier");
}

Result<std::string> ReadLocalNodeIdentifier(const config::Config& config) {
  const std::string path = localNodeIdentifierPath(config);
  auto content = config.FileSystem()->ReadFile(path);
  if (!content) {
    if (content.error().Is(ErrorKind::kNotExist)) return std::string();
    return std::unexpected(
        Errorf("Cannot read nuvra node identifier from a file %q: %v", path, content.error()));
  }
  return std::string(TrimSpace(*content));
}

Status WriteLocalNodeIdentifier(const config::Config& config, std::string_view identifier) {
  const std::string path = localNodeIdentifierPath(config);
  if (auto made = config.FileSystem()->MkdirAll(fs::Dir(path), 0755); !made) return made;
  return config.FileSystem()->WriteFile(path, identifier, 0644);
}

}  // namespace nuvra::cloud_provider
