#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/dist/secrets/layout.h"
#include "agent/pkg/dist/secrets/master.h"
#include "agent/pkg/exe/context.h"
#include "base/error.h"
#include "base/value.h"
#include "platform/fs/fs.h"

namespace nuvra::config {
class Config;
}
namespace nuvra::cri {
class Controller;
}
namespace nuvra::kubelet {
class Controller;
}
namespace nuvra::object_store {
class ObjectStore;
}

// The node's cluster secrets: read from the secret store, applied under
// <safe_config_dir>/current, and the runtime and kubelet restarted after a
// change.
namespace nuvra::secrets {

using Time = StartTime;

// Below <safe_config_dir>: the node's secret files, and the checksums of
// the file set and of the runtime configuration applied last.
inline constexpr std::string_view kCurrentDir = "current";
inline constexpr std::string_view kCurrentChecksumFile = "current-checksum";
inline constexpr std::string_view kCurrentMastersChecksumFile = "current-masters-checksum";
// The operation_type label of the step's runtime-operation metrics.
inline constexpr const char* kCheckSecretsOperation = "check_secrets";

// What a change of the secrets restarts. Empty members are the real ones:
// the container runtime's controller on a fresh context and the kubelet's
// on the secrets controller's own; the agent gives its own controllers.
struct Components {
  std::function<std::unique_ptr<cri::Controller>()> Runtime;
  std::function<std::unique_ptr<kubelet::Controller>()> Kubelet;
};

// The agent's secrets step. It keeps no state between calls but the files
// below <safe_config_dir>.
class Controller {
 public:
  // master is what the master pass takes from outside (its status
  // document above all); files is the file system the node's secrets are
  // saved through (null: the operating system's).
  explicit Controller(exe::Context ctx = exe::Context(), Components components = {},
                      MasterEnv master = {}, fs::Fs* files = nullptr);
  virtual ~Controller();

  // Opens the secret store, runs the master or the worker pass, saves a
  // changed file set into current/, merges the runtime configuration into
  // the process's configuration and restarts the kubelet (and, on masters,
  // the container runtime) when either changed. configSha is not used.
  //
  // current/ is replaced as one set (fs::ReplaceFiles): after a crash at
  // any moment it holds the old files or the new ones, all of them, once
  // the interrupted save is finished, which every call does first, before
  // it needs the store. The checksum files are replaced in one step each,
  // and only when their value changes.
  [[nodiscard]] virtual Status UpdateAndRestartAllOnChange(const std::string& nodeName,
                                                           const std::string& binarySha,
                                                           const std::string& configSha,
                                                           Time startTime);

 protected:
  // The master pass (is_master) or the worker pass over store.
  [[nodiscard]] virtual Result<SecretsResult> calculateSecrets(config::Config& cfg,
                                                               object_store::ObjectStore& store,
                                                               const std::string& nodeName,
                                                               const std::string& binarySha,
                                                               Time startTime) const;

  // Stops the kubelet, on masters stops and restarts the container runtime,
  // and restarts the kubelet. Only the failures of the two restarts count.
  [[nodiscard]] Status restartComponents(const config::Config& cfg) const;

  exe::Context ctx_;
  Components components_;
  MasterEnv master_;
  fs::Fs* files_;
};

std::unique_ptr<Controller> NewSecretsController(const exe::Context& ctx,
                                                 Components components = {}, MasterEnv master = {});

}  // namespace nuvra::secrets
