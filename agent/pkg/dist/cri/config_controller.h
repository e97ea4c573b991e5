#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace nuvra::cri {

// What one configuration update did: whether any file was rewritten, and
// the failure, if any. Files rewritten before a failure stay rewritten, so
// Changed may be set together with Err.
struct [[nodiscard]] UpdateResult {
  bool Changed = false;
  std::optional<Error> Err;
};

// Brings the files of one container runtime in line with the configuration
// and the host's drivers, rewriting only what differs.
class ConfigController {
 public:
  virtual ~ConfigController() = default;
  // cgroupDriver: "systemd", "cgroupfs" or empty for none; storageDriver:
  // Docker's name of the storage driver, empty for none; nvidia: whether
  // the NVIDIA runtime is to be the default.
  virtual UpdateResult UpdateConfigs(const std::string& cgroupDriver,
                                     const std::string& storageDriver, bool nvidia) = 0;
};

// The logger tag of the runtime package.
inline constexpr const char* kLogTag = "docker-controller";

}  // namespace nuvra::cri
