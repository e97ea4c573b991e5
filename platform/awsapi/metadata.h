#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "platform/awsapi/service.h"
#include "platform/awsapi/sigv4.h"
#include "platform/http/client.h"

namespace nuvra::awsapi {

inline constexpr const char* kMetadataEndpoint = "http://169.254.169.254";

struct MetadataOptions {
  std::string Endpoint = kMetadataEndpoint;
  // The service is a link-local neighbour: it answers at once or not at
  // all, so that a host off EC2 finds out quickly.
  Duration ConnectTimeout{1 * Duration::kSecond};
  Duration RequestTimeout{5 * Duration::kSecond};
  int MaxAttempts = 3;  // per request, for failures to connect and 5xx answers
  Timing Time;
  // Null: a client of its own that never goes through a proxy.
  std::shared_ptr<http::Client> Client;
};

// The instance identity document.
struct InstanceIdentityDocument {
  std::string AccountID;
  std::string Architecture;
  std::string AvailabilityZone;
  std::string ImageID;
  std::string InstanceID;
  std::string InstanceType;
  std::string PrivateIP;
  std::string Region;
};

// The instance metadata service. Sessions first: a token is asked for with
// PUT /latest/api/token and sent with every read; only when the service
// refuses token requests as unsupported (403, 404 or 405) does the client
// read without one from then on. Tokens are kept until shortly before they
// expire and are never part of an error text. Safe for concurrent use.
class MetadataClient {
 public:
  explicit MetadataClient(MetadataOptions options = {});

  // The text under /latest/meta-data/<path>, such as "local-ipv4" or
  // "mac". A missing key fails with the kind kNotExist.
  [[nodiscard]] Result<std::string> GetMetadata(std::string_view path);
  [[nodiscard]] Result<InstanceIdentityDocument> GetInstanceIdentityDocument();
  // The role keys under iam/security-credentials/<role>.
  [[nodiscard]] Result<Credentials> GetRoleCredentials();

  // Whether reads go without a token because the service refused one.
  bool UsingV1();

 private:
  [[nodiscard]] Result<std::string> get(const std::string& path);
  [[nodiscard]] Result<std::optional<std::string>> token(bool renew);
  [[nodiscard]] Result<http::Response> send(const http::Request& request);

  MetadataOptions options_;
  std::shared_ptr<http::Client> client_;
  std::mutex mu_;
  std::string token_;                                 // guarded by mu_
  std::chrono::system_clock::time_point tokenUntil_;  // guarded by mu_
  bool v1_ = false;                                   // guarded by mu_
};

}  // namespace nuvra::awsapi
