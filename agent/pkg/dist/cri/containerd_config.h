#pragma once

#include <string>
#include <string_view>

#include "agent/pkg/dist/cri/config_controller.h"
#include "agent/pkg/exe/context.h"
#include "base/value.h"

namespace nuvra::ormel {
class Ormel;
}

// containerd's configuration: the host's main file is touched only to keep
// the CRI plugin enabled and to import the agent's own file, which holds
// everything the agent sets and is rewritten whenever it differs.
namespace nuvra::cri {

inline constexpr const char* kContainerdConfigDir = "/etc/containerd";
inline constexpr const char* kContainerdConfigPath = "/etc/containerd/config.toml";
inline constexpr const char* kContainerdNuvraConfigPath = "/etc/containerd/nuvra.toml";
// The CRI plugin's full name; in a version 2 configuration containerd
// refuses its short name "cri".
inline constexpr const char* kContainerdCRIPlugin = "io.containerd.grpc.v1.cri";

class ContainerdConfigController final : public ConfigController {
 public:
  explicit ContainerdConfigController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Reads the current configuration; nvidia is not used.
  UpdateResult UpdateConfigs(const std::string& cgroupDriver, const std::string& storageDriver,
                             bool nvidia) override;

 private:
  exe::Context ctx_;
};

// UpdateConfigs on the given configuration (null: none loaded, so the
// administrator's part is empty).
UpdateResult updateContainerdConfigs(const ormel::Ormel* cfg, const std::string& cgroupDriver,
                                     const std::string& storageDriver);

// The administrator's part, nuvra^containerd^config: keys holding an
// upper-case letter are left out with their values, and so are values TOML
// cannot hold (null). Keys keep their dots, so registry hosts such as
// "docker.io" and plugin names stay one key.
Value::Map containerdAdminConfig(const ormel::Ormel& cfg);

// The desired content of the agent's file.
Value::Map generateRequiredContainerdConfigurationChanges(const ormel::Ormel& cfg,
                                                          const std::string& cgroupDriver,
                                                          const std::string& storageDriver,
                                                          bool nvidia);

// The administrator's part with the agent's settings on top: the settings of
// the short plugin name "cri" move under the full name (where the full
// name's own settings win), the snapshotter follows the storage driver
// (left out when that is empty), and the "systemd" cgroup driver selects
// runc v2 with systemd cgroups.
Value::Map augmentDesiredContainerdConfig(Value::Map adminPart, const std::string& storageDriver,
                                          const std::string& cgroupDriver);

// containerd's snapshotter for Docker's name of a storage driver
// ("overlay2" is "overlayfs", "devicemapper" is "devmapper"; other names
// are the same in both).
std::string containerdSnapshotter(std::string_view storageDriver);

}  // namespace nuvra::cri
