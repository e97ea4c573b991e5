#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/awsapi/service.h"
#include "platform/awsapi/sigv4.h"

namespace nuvra::awsapi {

class MetadataClient;

// Where a client's keys come from. Safe for concurrent use.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  [[nodiscard]] virtual Result<Credentials> Retrieve() = 0;
};

// Keys given by the caller (the configuration's).
class StaticCredentialsProvider : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials);
  [[nodiscard]] Result<Credentials> Retrieve() override;

 private:
  Credentials credentials_;
};

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
// AWS_SECRET_KEY) and AWS_SESSION_TOKEN of the environment, read through
// getenv at every call.
class EnvCredentialsProvider : public CredentialsProvider {
 public:
  using Getenv = std::function<const char*(const char* name)>;
  explicit EnvCredentialsProvider(Getenv getenv = nullptr);
  [[nodiscard]] Result<Credentials> Retrieve() override;

 private:
  Getenv getenv_;
};

// The temporary keys of the instance's role, from the metadata service.
// They are kept until refreshBefore ahead of their expiry and then fetched
// anew, so that no request is signed with keys about to lapse.
class InstanceRoleCredentialsProvider : public CredentialsProvider {
 public:
  InstanceRoleCredentialsProvider(std::shared_ptr<MetadataClient> metadata, Timing clock = {},
                                  Duration refreshBefore = Duration{5 * Duration::kMinute});
  [[nodiscard]] Result<Credentials> Retrieve() override;

 private:
  std::shared_ptr<MetadataClient> metadata_;
  Timing clock_;
  Duration refreshBefore_;
  std::mutex mu_;
  std::optional<Credentials> cached_;  // guarded by mu_
};

// The first provider that has keys; when none has, their failures joined.
class ChainCredentialsProvider : public CredentialsProvider {
 public:
  explicit ChainCredentialsProvider(std::vector<std::shared_ptr<CredentialsProvider>> providers);
  [[nodiscard]] Result<Credentials> Retrieve() override;

 private:
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
};

// The default sources: the environment, then the instance role.
std::shared_ptr<CredentialsProvider> DefaultCredentials(
    std::shared_ptr<MetadataClient> metadata, Timing clock = {},
    EnvCredentialsProvider::Getenv getenv = nullptr);

}  // namespace nuvra::awsapi
