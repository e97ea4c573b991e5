#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/pkg/dist/cri/config_controller.h"
#include "agent/pkg/exe/context.h"

namespace nuvra::config {
class Config;
}
namespace nuvra::ormel {
class Ormel;
}

// dockerd's files per init system: under systemd a drop-in for the docker
// unit and an environment file of the agent's own; under upstart and SysV
// the agent's lines at the end of the environment files the init scripts
// read. Both also write the agent's configuration file and point dockerd at
// it.
namespace nuvra::cri {

inline constexpr const char* kDockerDropInPath =
    "/etc/systemd/system/docker.service.d/70-nuvra-override.conf";
inline constexpr const char* kDockerDropInTemplate =
    "templates/setup/etc/systemd/system/docker.service.d/70-nuvra-override.conf";
inline constexpr const char* kNuvraDockerEnvFile = "/etc/default/nuvra-docker";
// The variable the agent's own ExecStart passes to dockerd.
inline constexpr const char* kNuvraDockerOptions = "NUVRA_DOCKER_OPTIONS";

// The environment files of the upstart and SysV scripts, in the order read,
// and the variables taken from them and written into them.
inline constexpr std::array<const char*, 4> kSysVDockerEnvFiles = {
    "/etc/default/docker", "/etc/default/docker-storage", "/etc/sysconfig/docker",
    "/etc/sysconfig/docker-storage"};
inline constexpr std::array<const char*, 3> kSysVDockerEnvVars = {"OPTIONS", "DOCKER_OPTIONS",
                                                                  "DOCKER_STORAGE_OPTIONS"};

class DockerConfigController final : public ConfigController {
 public:
  explicit DockerConfigController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // The systemd form, and where that fails (no systemd, for one) the
  // upstart/SysV form; both failures are reported together.
  UpdateResult UpdateConfigs(const std::string& cgroupDriver, const std::string& storageDriver,
                             bool nvidia) override;

 private:
  exe::Context ctx_;
};

UpdateResult updateConfigsSystemD(const exe::Context& ctx, const config::Config& cfg,
                                  const std::string& cgroupDriver, const std::string& storageDriver,
                                  bool nvidia);
UpdateResult updateConfigsUpstartSysV(const exe::Context& ctx, const ormel::Ormel& cfg,
                                      const std::string& cgroupDriver,
                                      const std::string& storageDriver, bool nvidia);

// The content of an upstart/SysV environment file without the lines the
// agent added to it (every assignment that names the agent's configuration
// file, also one that spans several lines), and without trailing white
// space.
std::string cleanupNuvraAdditionsToSysVDockerEnvVarFile(std::string_view content);

// One switch as a word of a systemd command line that is read back as
// exactly that switch when systemd splits a variable's value into words.
std::string quoteSystemDWord(std::string_view word);

}  // namespace nuvra::cri
