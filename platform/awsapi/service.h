#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/awsapi/sigv4.h"
#include "platform/http/client.h"

namespace nuvra::awsapi {

class CredentialsProvider;

// The clock and the sleep of the clients. Tests replace both to sign at a
// fixed time and to retry without waiting.
using Timing = nuvra::Timing;

// A failure the service reported.
struct ApiError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
};

// The error value of a service failure: "<Code>: <Message>" followed by a
// line with the status and the request id, as the service's other clients
// print it. 404 answers have the kind kNotExist, 304 answers kNotModified.
Error ToError(const ApiError& e);

// "2017-05-17T15:09:54Z", with or without fractions of a second (kept to
// the nanosecond); none for any other text.
std::optional<std::chrono::system_clock::time_point> ParseISO8601(std::string_view text);
// An HTTP date, "Wed, 12 Oct 2009 17:50:00 GMT".
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Codes that mean "too many requests, slow down".
bool IsThrottleCode(std::string_view code);

// The parts of an endpoint URL "scheme://host[:port][/base]".
struct Endpoint {
  std::string Scheme;
  std::string Host;  // with the port when the URL names one
  std::string BasePath;
};
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view url);

// The endpoint of a service in a region: "https://<prefix>.<region>.amazonaws.com",
// in the China partition (regions "cn-…") ending in "amazonaws.com.cn".
std::string RegionalEndpoint(std::string_view prefix, std::string_view region);

struct ServiceOptions {
  std::string Endpoint;  // URL of the service
  std::string Region;
  std::string SigningName;  // "ec2", "ecr", "s3"
  std::shared_ptr<CredentialsProvider> Credentials;
  std::shared_ptr<http::Client> Client;  // null: a client of its own
  Timing Time;
  // Tries of one call, counting the first; throttling, server errors (5xx,
  // 429) and failures to connect are tried again after a growing pause.
  int MaxAttempts = 5;
  bool ContentSha256 = false;  // S3 signs the payload digest as a header
};

// Signed calls to one AWS service with retries.
class ServiceClient {
 public:
  explicit ServiceClient(ServiceOptions options);

  // Reads the service's error answer (status, code, message).
  using ErrorParser = std::function<ApiError(const http::Response&)>;

  // Sends request (Host is filled in; Path is below the endpoint's base
  // path) and returns the first 2xx answer. A failure answer that is not
  // worth another try, or the last one, becomes ToError of its parsed
  // form; a credentials failure is returned as it came.
  [[nodiscard]] Result<http::Response> Send(SigningRequest request,
                                            const ErrorParser& parseError) const;

  const ServiceOptions& options() const { return options_; }

 private:
  ServiceOptions options_;
  Endpoint endpoint_;
  std::optional<Error> endpointError_;
};

}  // namespace nuvra::awsapi
