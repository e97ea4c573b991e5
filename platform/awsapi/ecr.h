#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/awsapi/service.h"

namespace nuvra::awsapi {

// One ECR authorisation: the token is the base64 of "AWS:<password>", a
// credential in its own right.
struct AuthorizationData {
  std::string AuthorizationToken;
  std::chrono::system_clock::time_point ExpiresAt;
  std::string ProxyEndpoint;
};

// The ECR API (JSON 1.1 protocol).
class EcrClient {
 public:
  // options.SigningName is set to "ecr".
  explicit EcrClient(ServiceOptions options);

  [[nodiscard]] Result<std::vector<AuthorizationData>> GetAuthorizationToken(
      const std::vector<std::string>& registryIDs);

 private:
  ServiceClient service_;
};

// The error of a JSON protocol answer: "__type" (the code after any "#")
// and "message".
ApiError ParseJSONError(const http::Response& response);

}  // namespace nuvra::awsapi
