#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

// Remote configuration sources: the records the registry keeps for them and
// the client that would fetch their documents. No client is installed by
// default, so the remote reads and watches fail with a RemoteConfigError.
namespace nuvra::ormel {

class RemoteProvider {
 public:
  virtual ~RemoteProvider() = default;
  virtual std::string Provider() const = 0;
  virtual std::string Endpoint() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string SecretKeyring() const = 0;
};

// The record AddRemoteProvider and AddSecureRemoteProvider register; two are
// equal when all four fields are.
class DefaultRemoteProvider : public RemoteProvider {
 public:
  DefaultRemoteProvider(std::string provider, std::string endpoint, std::string path,
                        std::string secretKeyring)
      : provider_(std::move(provider)),
        endpoint_(std::move(endpoint)),
        path_(std::move(path)),
        secretKeyring_(std::move(secretKeyring)) {}
  std::string Provider() const override { return provider_; }
  std::string Endpoint() const override { return endpoint_; }
  std::string Path() const override { return path_; }
  std::string SecretKeyring() const override { return secretKeyring_; }
  friend bool operator==(const DefaultRemoteProvider& a, const DefaultRemoteProvider& b) {
    return a.provider_ == b.provider_ && a.endpoint_ == b.endpoint_ && a.path_ == b.path_ &&
           a.secretKeyring_ == b.secretKeyring_;
  }

 private:
  std::string provider_;
  std::string endpoint_;
  std::string path_;
  std::string secretKeyring_;
};

// One new version of a watched remote document, or the failure to get it.
struct RemoteResponse {
  std::string Value;
  std::optional<Error> Err;
};

class RemoteConfigClient {
 public:
  virtual ~RemoteConfigClient() = default;
  // The provider's document.
  [[nodiscard]] virtual Result<std::string> Get(const RemoteProvider& provider) = 0;
  // Waits for the document's next version and returns it.
  [[nodiscard]] virtual Result<std::string> Watch(const RemoteProvider& provider) = 0;
  // Delivers every new version to fn from a task of the client's own, until
  // the returned stop function is called; the stop function waits until fn
  // is no longer running and is never called again.
  [[nodiscard]] virtual Result<std::function<void()>> WatchChannel(
      const RemoteProvider& provider, std::function<void(const RemoteResponse&)> fn) = 0;
};

// Installs the process-wide remote client (nullptr removes it) and returns
// the one installed before. Install it before any instance uses it.
std::shared_ptr<RemoteConfigClient> SetRemoteConfigClient(
    std::shared_ptr<RemoteConfigClient> client);
std::shared_ptr<RemoteConfigClient> GetRemoteConfigClient();

}  // namespace nuvra::ormel
