#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/value.h"

// The two documents of the kubelet's directory that hold registry
// credentials: the container client's credentials file and the record of
// when each ECR token runs out. Both are edited in memory and written whole.
namespace nuvra::repository {

// The credentials document: "auths" keyed by registry, each with an "auth"
// text; every other member is kept as read.
class DockerFile {
 public:
  // content must be a JSON object; "auths" is made an empty object when it
  // is missing or not an object.
  DockerFile(Value::Map content, bool modified);

  // The registries under "auths", sorted.
  std::vector<std::string> GetRepositories() const;
  bool HasRepository(std::string_view registry) const;
  // The registry's "auth" text and true; empty and false when the registry,
  // its object or a text "auth" is missing.
  std::pair<std::string, bool> GetToken(std::string_view registry) const;
  // Whether "auth" is the Base64 of user ":" password.
  bool HasCreds(std::string_view registry, std::string_view user, std::string_view password) const;
  void SetCreds(const std::string& registry, std::string_view user, std::string_view password);
  // Sets "auth" to secret as it is.
  void SetSecret(const std::string& registry, std::string secret);
  // Removes the registry. A removal changes the document, so it is marked
  // modified: the registry's credentials must leave the file.
  void DeleteRepo(std::string_view registry);
  bool Modified() const { return modified_; }
  // Two-space indentation, members in byte order, "<", ">" and "&"
  // escaped, one line feed at the end.
  [[nodiscard]] Result<std::string> JSON() const;

 private:
  Value::Map& auths();
  const Value::Map& auths() const;

  Value content_;
  bool modified_;
};

// What is remembered of one ECR registry's token.
struct RepoMetadata {
  std::optional<Clock::WallTime> Expiration;
  std::optional<std::string> SecretsHash;

  friend bool operator==(const RepoMetadata&, const RepoMetadata&) = default;
};

// The expirations document: registry to RepoMetadata.
class ExpirationsFile {
 public:
  ExpirationsFile() = default;
  // Reads the JSON form; anything else than an object of such records is
  // an error.
  [[nodiscard]] static Result<ExpirationsFile> Parse(std::string_view text);

  std::vector<std::string> GetRepositories() const;
  // Both empty when the registry has no entry.
  RepoMetadata GetMetadata(const std::string& registry) const;
  // The secrets hash and true when the registry has an entry.
  std::pair<std::optional<std::string>, bool> GetCredsHash(const std::string& registry) const;
  void SetData(const std::string& registry, std::optional<Clock::WallTime> expiration,
               std::optional<std::string> hash);
  void DeleteRepo(const std::string& registry);
  // Each entry as {"expiration", "secretsHash"}, in the credentials file's
  // layout.
  [[nodiscard]] Result<std::string> JSON() const;
  // Registries and expiry times only: the secrets hash is a digest of AWS
  // keys and stays out of logs.
  std::string String() const;

 private:
  std::map<std::string, RepoMetadata> content_;
};

// Standard Base64 with padding of user ":" password.
std::string basicAuth(std::string_view user, std::string_view password);

}  // namespace nuvra::repository
