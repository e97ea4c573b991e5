#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "base/error.h"
#include "base/format.h"

namespace nuvra::utils {

// One registry credential of the configuration.
struct RegistryAuth {
  std::string Registry{};  // a registry domain; "" and "*" mean any registry
  std::string Username{};
  std::string Password{};
  std::string RepositoryType{};
  std::string AwsEcrAccessKey{};
  std::string AwsEcrSecretKey{};
};

struct DockerLoginParams {
  std::string ClientConfigPath{};  // the container client's configuration directory
  std::vector<RegistryAuth> Auths{};
};

// The registry domain of an image reference and the rest of it, by the
// standard normalisation (bare names live in the public registry's
// "library" namespace).
std::pair<std::string, std::string> splitDockerDomain(std::string_view name);

// docker login to every configured registry; the failures joined.
[[nodiscard]] Status DockerLogin(const exe::Context& ctx, const DockerLoginParams& params,
                                 Duration limit);

// Runs the container; when that fails, logs in (docker) or pulls the image
// with fitting credentials (ctr) and runs it once more. The outputs are
// those of the last run; no error when either run succeeded.
exe::Output DockerRunWithLogin(const exe::Context& ctx, const exe::DockerRun& run,
                               const DockerLoginParams& params, Duration limit);
exe::Output CtrRunWithLogin(const exe::Context& ctx, const exe::CtrRun& run,
                            const DockerLoginParams& params, Duration limit);

// The same container for containerd's client: the docker volumes become
// bind mounts (read-only when their options say "ro"), "-e" options become
// "--env", an entrypoint the command's first word, host networking
// "--net-host"; images live in the "k8s.io" namespace, where the kubelet's
// runtime keeps them.
exe::CtrRun CtrRunFromDockerRun(const exe::DockerRun& run);

}  // namespace nuvra::utils
