#include "platform/awsapi/service.h"

#include "base/random.h"
#include "platform/awsapi/credentials.h"
#include "platform/http/date.h"

namespace nuvra::awsapi {

Error ToError(const ApiError& e) {
  ErrorKind kind = ErrorKind::kOther;
  if (e.StatusCode == 404) kind = ErrorKind::kNotExist;
  if (e.StatusCode == 304) kind = ErrorKind::kNotModified;
  std::string text = e.Code;
  if (!e.Message.empty()) text += ": " + e.Message;
  text += "\n\tstatus code: " + std::to_string(e.StatusCode) + ", request id: " + e.RequestID;
  return Error(std::move(text), kind);
}

bool IsThrottleCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
  };
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

std::optional<std::chrono::system_clock::time_point> ParseISO8601(std::string_view t) {
  return http::ParseRFC3339UTC(t);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view t) {
  return http::ParseHTTPDate(t);
}

Result<Endpoint> ParseEndpoint(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return std::unexpected(Error("invalid endpoint URL " + std::string(url) + ": no scheme"));
  }
  Endpoint e;
  e.Scheme = std::string(url.substr(0, sep));
  if (e.Scheme != "http" && e.Scheme != "https") {
    return std::unexpected(
        Error("invalid endpoint URL " + std::string(url) + ": scheme must be http or https"));
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  e.Host = std::string(rest.substr(0, slash));
  if (e.Host.empty() || e.Host.find_first_of("@?# ") != std::string::npos) {
    return std::unexpected(Error("invalid endpoint URL " + std::string(url) + ": bad host"));
  }
  if (slash != std::string_view::npos) e.BasePath = std::string(rest.substr(slash));
  while (!e.BasePath.empty() && e.BasePath.back() == '/') e.BasePath.pop_back();
  return e;
}

std::string RegionalEndpoint(std::string_view prefix, std::string_view region) {
  const std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return "https://" + std::string(prefix) + "." + std::string(region) + "." + domain;
}

ServiceClient::ServiceClient(ServiceOptions options) : options_(std::move(options)) {
  if (!options_.Client) {
    http::ClientOptions o;
    o.connect_timeout = Duration{10 * Duration::kSecond};
    o.follow_redirects = false;
    options_.Client = http::NewClient(o);
  }
  auto e = ParseEndpoint(options_.Endpoint);
  if (e) {
    endpoint_ = *e;
  } else {
    endpointError_ = e.error();
  }
}

Result<http::Response> ServiceClient::Send(SigningRequest request,
                                           const ErrorParser& parseError) const {
  if (endpointError_) return std::unexpected(*endpointError_);
  if (!options_.Credentials) return std::unexpected(Error("no credentials provider"));
  request.Host = endpoint_.Host;
  request.Path = endpoint_.BasePath + (request.Path.empty() ? "/" : request.Path);
  std::string url = endpoint_.Scheme + "://" + endpoint_.Host + UriEncode(request.Path, true);
  if (!request.Query.empty()) url += "?" + EncodeQuery(request.Query);

  const int attempts = std::max(1, options_.MaxAttempts);
  std::optional<Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto credentials = options_.Credentials->Retrieve();
    if (!credentials) return std::unexpected(credentials.error());
    const V4Signature sig = SignV4(request, *credentials, options_.Region, options_.SigningName,
                                   options_.Time.now(), options_.ContentSha256);
    http::Request r;
    r.method = request.Method;
    r.url = url;
    r.body = request.Body;
    r.headers = request.Headers;
    r.headers.push_back({"Host", request.Host});
    for (const auto& h : sig.Headers) r.headers.push_back(h);

    bool throttled = false;
    auto response = options_.Client->Do(r);
    if (!response) {
      last = response.error();
    } else if (response->status_code >= 200 && response->status_code < 300) {
      return response;
    } else {
      ApiError e = parseError(*response);
      e.StatusCode = response->status_code;
      if (e.Code.empty()) e.Code = response->status;
      last = ToError(e);
      throttled = IsThrottleCode(e.Code) || e.StatusCode == 429;
      if (!throttled && e.StatusCode < 500) break;
    }
    if (attempt == attempts) break;
    // Exponential pauses with jitter; throttling starts from a longer one.
    const int64_t base = throttled ? 500 * Duration::kMillisecond : 100 * Duration::kMillisecond;
    int64_t delay = base << std::min(attempt - 1, 10);
    delay = std::min<int64_t>(delay, 20 * Duration::kSecond);
    delay = delay / 2 + rnd::Intn(delay / 2 + 1);
    options_.Time.sleep(Duration{delay});
  }
  return std::unexpected(*last);
}

}  // namespace nuvra::awsapi
