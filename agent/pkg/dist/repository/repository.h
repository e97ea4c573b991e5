#pragma once

#include <optional>
#include <string>

#include "agent/pkg/dist/repository/docker_file.h"
#include "agent/pkg/utils/registry_login.h"
#include "base/clock.h"
#include "base/error.h"

// Registry credentials of the container runtime: the kubelet's credentials
// file kept in step with the configured registries, ECR tokens fetched and
// renewed before they run out.
namespace nuvra::repository {

inline constexpr const char* kLogTag = "repository-controller";
inline constexpr const char* kDockerConfigFile = "config.json";
inline constexpr const char* kExpirationsFile = "expirations.json";

// Holds no state but the clock that tells whether a token runs out soon.
class Controller {
 public:
  Controller() = default;
  explicit Controller(const Clock& clock) : clock_(&clock) {}

  // Brings <var_lib_dir>/kubelet/config.json and expirations.json in line
  // with nuvra^docker_registry^auth of the current configuration. Nothing
  // is written unless the credentials changed. Failures of single
  // registries are joined; the others are still processed.
  [[nodiscard]] Status AuthenticateRegistries() const;

 private:
  const Clock* clock_ = &SystemClock();
};

// The steps of one run, for the tests.

// The configured registries and the kubelet's directory.
[[nodiscard]] Result<utils::DockerLoginParams> readLoginParams();
// The file's content; a missing or empty file is an error.
[[nodiscard]] Result<std::string> readFileContent(const std::string& path);
// Never fails: a file that cannot be read or parsed gives a fresh document
// marked modified (so that it is written).
DockerFile readDockerConfigFile(const std::string& path);
// Never fails: a file that cannot be read or parsed gives an empty record.
ExpirationsFile readExpirationsFile(const std::string& path);
// Plain registries get their credentials, ECR registries a new token when
// needed, registries no longer configured leave both records (registries
// of an unknown kind stay as they are).
std::optional<Error> generateDockerConfigFile(const utils::DockerLoginParams& params,
                                              DockerFile& docker, ExpirationsFile& expirations,
                                              Clock::WallTime now);
// Whether a token that runs out at expiration is to be renewed at now:
// once fewer than 61 whole minutes remain.
bool isExpired(Clock::WallTime expiration, Clock::WallTime now);
// A fresh ECR token for the registry into both records.
[[nodiscard]] Status generateEcrToken(const utils::RegistryAuth& registry, DockerFile& docker,
                                      ExpirationsFile& expirations);
// The digest the expirations record keeps of the AWS keys.
std::string secretsHash(const utils::RegistryAuth& registry);

}  // namespace nuvra::repository
