/*
 * Reconciles the kubelet's registry credentials with the configuration in one pass over two JSON
 * records. AuthenticateRegistries drives it: readLoginParams gives the wanted registries, the two
 * tolerant readers load what is stored, generateDockerConfigFile changes both records in memory,
 * and the writes follow if the credentials record is marked modified. The two records travel by
 * reference through the steps and have to change together, because needsToken keeps a stored token
 * only when the expirations record holds a matching key digest and a late enough expiry.
 */
#include "agent/pkg/dist/repository/repository.h"

#include <set>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/aws/aws.h"
#include "common/pkg/util/errors.h"
#include "ormel/decode.h"
#include "platform/digest/digest.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/http/date.h"
#include "platform/json/json.h"

namespace nuvra::repository {
namespace {

// The logger is built on first use, so it does not depend on the order in which static objects of
// different files are constructed.
const log::Logger& logger() {
  static const log::Logger instance = log::New(kLogTag);
  return instance;
}

constexpr const char* kAwsEcr = "awsecr";

// A token is renewed once no more than this many whole minutes remain.
constexpr int64_t kRenewMinutes = 60;

// Both files hold credentials: readable by root only, and replaced in one
// step so that neither the kubelet nor the runtime reads half a file.
Status writeCredentials(const std::string& path, std::string_view data) {
  fs::AtomicWriteOptions options;
  options.perm = 0600;
  return fs::WriteFileAtomic(path, data, options);
}

Status writeExpirationsFile(const std::string& path, const ExpirationsFile& expirations) {
  auto text = expirations.JSON();
  if (!text) return std::unexpected(text.error());
  return writeCredentials(path, *text);
}

// Whether a new ECR token is needed for the registry.
bool needsToken(const utils::RegistryAuth& auth, const DockerFile& docker,
                const ExpirationsFile& expirations, Clock::WallTime now) {
  // An entry can exist with an empty token, so being found is not enough to keep it.
  auto [token, ok] = docker.GetToken(auth.Registry);
  if (!ok || token.empty()) return true;
  auto [hash, known] = expirations.GetCredsHash(auth.Registry);
  // A changed key pair forces a new token even while the old one is still valid; a null digest
  // counts as changed.
  if (!known || !hash || *hash != secretsHash(auth)) return true;
  const RepoMetadata meta = expirations.GetMetadata(auth.Registry);
  // Without a recorded expiry the remaining life is unknown, so the token is treated as run out.
  return !meta.Expiration || isExpired(*meta.Expiration, now);
}

}  // namespace

Result<utils::DockerLoginParams> readLoginParams() {
  auto cfg = config::Current();
  if (!cfg) return std::unexpected(Error("no configuration is loaded"));
  utils::DockerLoginParams params;
  const Value raw = cfg->Get("nuvra^docker_registry^auth");
  // A null list is no error: Auths keeps its default, and a run without registries then drops the
  // stored entries.
  if (!raw.IsNull()) {
    // Credentials are taken by their exact types: a password written as a
    // number is an error, not silently reformatted.
    if (auto s = ormel::Decode(raw, params.Auths, ormel::DecoderConfig{}); !s) {
      return std::unexpected(
          Error::Wrap(s.error(), "Cannot unmarshal configuration: nuvra.docker_registry.auth"));
    }
  }
  params.ClientConfigPath = fs::Join(cfg->GetString("nuvra^fixed^var_lib_dir"), "kubelet");
  return params;
}

Result<std::string> readFileContent(const std::string& path) {
  auto info = fs::Os().Stat(path);
  // A zero size takes the same error as a failed Stat, so an emptied file reaches the callers'
  // fallback before any parsing.
  if (!info || info->Size() == 0) return std::unexpected(Errorf("file %s does not exist", path));
  return fs::Os().ReadFile(path);
}

DockerFile readDockerConfigFile(const std::string& path) {
  auto text = readFileContent(path);
  if (!text) {
    logger().Warnf("Can't read docker config file %s: %+v", path, text.error());
    return DockerFile(Value::Map{}, true);
  }
  // Fields this code does not manage must survive the rewrite: 12345678901234567 is above 2^53 and
  // would be rounded if it were held as a double.
  auto parsed = json::Read(*text, json::ReadOptions{.wholeNumbersAsInt = true});
  // Valid JSON such as null or [] is replaced too, since the entries need an object at the top.
  if (!parsed || !parsed->IsMap()) {
    const Error cause = parsed
                            ? Errorf("json: cannot unmarshal %s into an object", parsed->TypeName())
                            : parsed.error();
    logger().Warnf("Can't parse docker config file %s: %+v", path, cause);
    return DockerFile(Value::Map{}, true);
  }
  return DockerFile(std::move(parsed->AsMap()), false);
}

ExpirationsFile readExpirationsFile(const std::string& path) {
  auto text = readFileContent(path);
  if (!text) {
    logger().Warnf("Can't read expirations config file %s: %+v", path, text.error());
    // With an empty record no digest is found, so needsToken asks for a new token for each
    // configured ECR registry and the record is rebuilt.
    return {};
  }
  auto parsed = ExpirationsFile::Parse(*text);
  if (!parsed) {
    logger().Warnf("Can't parse expirations config file %s: %+v", path, parsed.error());
    return {};
  }
  return std::move(*parsed);
}

bool isExpired(Clock::WallTime expiration, Clock::WallTime now) {
  if (expiration < now) return true;
  // The cast drops the part of a minute: 60 min 59 s counts as 60 and is renewed, 61 min counts as
  // 61 and is kept.
  const auto left = std::chrono::duration_cast<std::chrono::minutes>(expiration - now);
  return left.count() <= kRenewMinutes;
}

std::string secretsHash(const utils::RegistryAuth& registry) {
  // Changing how this text is built makes the stored digests mismatch, which costs one new token
  // per ECR registry.
  return digest::Sha256Hex(registry.AwsEcrAccessKey + registry.AwsEcrSecretKey);
}

Status generateEcrToken(const utils::RegistryAuth& registry, DockerFile& docker,
                        ExpirationsFile& expirations) {
  auto desc = aws::NewEcrDesc(registry.Registry);
  if (!desc) {
    logger().LogErrorf("Can't parse aws ecr registry: %v", desc.error());
    return std::unexpected(desc.error());
  }
  auto token = aws::GenerateAwsEcrToken(desc->RegistryID, registry.AwsEcrAccessKey,
                                        registry.AwsEcrSecretKey, desc->Region);
  if (!token) return std::unexpected(token.error());
  // Both records change only once a token is in hand, so a failed request leaves the old token and
  // its expiry in place. SetSecret takes the token as it comes, because ECR already delivers it as
  // base64 user and password.
  docker.SetSecret(registry.Registry, token->AuthorizationToken);
  expirations.SetData(registry.Registry, token->ExpiresAt, secretsHash(registry));
  logger().Infof("Key for %s was generated, expiration %+v", registry.Registry,
                 http::FormatRFC3339UTC(token->ExpiresAt));
  return OkStatus();
}

std::optional<Error> generateDockerConfigFile(const utils::DockerLoginParams& params,
                                              DockerFile& docker, ExpirationsFile& expirations,
                                              Clock::WallTime now) {
  std::set<std::string> configured;
  std::optional<Error> errs;
  for (const auto& auth : params.Auths) {
    // The name is noted before the kind is looked at, so a registry whose token request fails or
    // whose kind is unknown is not deleted by the last loop.
    configured.insert(auth.Registry);
    if (auth.RepositoryType.empty()) {
      // Comparing first leaves the record unmodified when the credentials are the same, and the
      // run then writes nothing.
      if (!docker.HasCreds(auth.Registry, auth.Username, auth.Password)) {
        docker.SetCreds(auth.Registry, auth.Username, auth.Password);
      }
    } else if (auth.RepositoryType == kAwsEcr) {
      if (!needsToken(auth, docker, expirations, now)) continue;
      if (auto s = generateEcrToken(auth, docker, expirations); !s) {
        logger().LogErrorf("Can not generate ecr token: %+v", s.error());
        errs = util::AppendErrors(errs, s.error());
      }
    } else {
      logger().Warnf("Unknown registry subtype %s", auth.RepositoryType);
    }
  }
  for (const auto& registry : docker.GetRepositories()) {
    if (configured.contains(registry)) continue;
    docker.DeleteRepo(registry);
    expirations.DeleteRepo(registry);
  }
  return errs;
}

Status Controller::AuthenticateRegistries() const {
  auto params = readLoginParams();
  if (!params) return std::unexpected(params.error());
  const std::string configPath = fs::Join(params->ClientConfigPath, kDockerConfigFile);
  const std::string expirationsPath = fs::Join(params->ClientConfigPath, kExpirationsFile);

  DockerFile docker = readDockerConfigFile(configPath);
  ExpirationsFile expirations = readExpirationsFile(expirationsPath);

  std::optional<Error> kept = generateDockerConfigFile(*params, docker, expirations, clock_->Now());
  // An error here does not end the run: the registries that succeeded still have to reach the
  // disk.
  if (kept) logger().LogErrorf("Can not generate docker config file: %+v", *kept);
  // This one mark decides for both files. A renewal sets it through SetSecret even if the new
  // token has the same text, so a changed expiry is not lost.
  if (!docker.Modified()) return util::ToStatus(kept);

  logger().Infof("Docker config was modified: %s", expirations.String());
  auto text = docker.JSON();
  if (!text) return util::ToStatus(util::AppendErrors(kept, text.error()));
  // The credentials go first. If the second write fails, the old expiry stays beside the new token
  // and at worst causes an early renewal; the reverse order could record a late expiry for an old
  // token, which would then be kept past its end.
  if (auto s = writeCredentials(configPath, *text); !s) {
    logger().LogErrorf("Can not write docker config file: %+v", s.error());
    return util::ToStatus(util::AppendErrors(
        kept, Error::Wrap(s.error(), "Can not write docker config file: " + configPath)));
  }
  if (auto s = writeExpirationsFile(expirationsPath, expirations); !s) {
    logger().LogErrorf("Can not write docker expirations file: %+v", s.error());
    return util::ToStatus(util::AppendErrors(
        kept, Error::Wrap(s.error(), "Can not write docker expirations file: " + expirationsPath)));
  }
  return util::ToStatus(kept);
}

}  // namespace nuvra::repository
