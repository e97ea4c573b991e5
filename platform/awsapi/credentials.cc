/*
 * Supplies AWS credentials through one Retrieve call, whichever source holds them.
 * DefaultCredentials builds a chain that asks the environment first and the instance role second;
 * the chain hands back the first success, or one error holding the text of each failure. Only the
 * instance-role provider changes state between calls: a cached key set behind its mutex.
 */
#include "platform/awsapi/credentials.h"

#include <cstdlib>

#include "platform/awsapi/metadata.h"

namespace nuvra::awsapi {

StaticCredentialsProvider::StaticCredentialsProvider(Credentials credentials)
    : credentials_(std::move(credentials)) {}

Result<Credentials> StaticCredentialsProvider::Retrieve() {
  if (credentials_.AccessKeyID.empty() || credentials_.SecretAccessKey.empty()) {
    return std::unexpected(Error("static credentials are empty"));
  }
  return credentials_;
}

EnvCredentialsProvider::EnvCredentialsProvider(Getenv getenv) : getenv_(std::move(getenv)) {
  // Retrieve calls getenv_ unchecked, and calling an empty std::function throws, so the default is
  // filled in here.
  if (!getenv_) getenv_ = [](const char* name) { return std::getenv(name); };
}

Result<Credentials> EnvCredentialsProvider::Retrieve() {
  auto first = [this](const char* a, const char* b) -> std::string {
    const char* v = getenv_(a);
    // A variable set to "" counts as unset, so an empty AWS_ACCESS_KEY_ID still falls through to
    // AWS_ACCESS_KEY. A null b means there is no second name.
    if (v == nullptr || *v == '\0') v = b == nullptr ? nullptr : getenv_(b);
    return v == nullptr ? std::string() : std::string(v);
  };
  Credentials c;
  c.AccessKeyID = first("AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  c.SecretAccessKey = first("AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  c.SessionToken = first("AWS_SESSION_TOKEN", nullptr);
  if (c.AccessKeyID.empty()) {
    return std::unexpected(Error(
        "EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment"));
  }
  if (c.SecretAccessKey.empty()) {
    return std::unexpected(Error(
        "EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment"));
  }
  return c;
}

InstanceRoleCredentialsProvider::InstanceRoleCredentialsProvider(
    std::shared_ptr<MetadataClient> metadata, Timing clock, Duration refreshBefore)
    : metadata_(std::move(metadata)), clock_(std::move(clock)), refreshBefore_(refreshBefore) {}

Result<Credentials> InstanceRoleCredentialsProvider::Retrieve() {
  // Held across the fetch as well, so callers arriving together wait and then find the new keys in
  // cached_.
  std::lock_guard lock(mu_);
  // Keys without an expiry are kept for good. With the default five minutes, keys expiring at
  // 12:00 are served until just before 11:55.
  if (cached_ &&
      (!cached_->Expires || clock_.now() + refreshBefore_.chrono() < *cached_->Expires)) {
    return *cached_;
  }
  auto fresh = metadata_->GetRoleCredentials();
  if (!fresh) {
    return std::unexpected(
        Error::Wrap(fresh.error(), "EC2RoleRequestError: no EC2 instance role found"));
  }
  cached_ = *fresh;
  return *fresh;
}

ChainCredentialsProvider::ChainCredentialsProvider(
    std::vector<std::shared_ptr<CredentialsProvider>> providers)
    : providers_(std::move(providers)) {}

Result<Credentials> ChainCredentialsProvider::Retrieve() {
  std::string failures;
  for (const auto& p : providers_) {
    auto c = p->Retrieve();
    if (c) return c;
    failures += "\n\t" + c.error().text();
  }
  return std::unexpected(Error("NoCredentialProviders: no valid providers in chain" + failures));
}

std::shared_ptr<CredentialsProvider> DefaultCredentials(std::shared_ptr<MetadataClient> metadata,
                                                        Timing clock,
                                                        EnvCredentialsProvider::Getenv getenv) {
  return std::make_shared<ChainCredentialsProvider>(
      std::vector<std::shared_ptr<CredentialsProvider>>{
          std::make_shared<EnvCredentialsProvider>(std::move(getenv)),
          std::make_shared<InstanceRoleCredentialsProvider>(std::move(metadata),
                                                            std::move(clock))});
}

}  // namespace nuvra::awsapi
