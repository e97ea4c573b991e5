#include "platform/awsapi/service.h"

#include <ctime>

#include "base/random.h"
#include "platform/awsapi/credentials.h"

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

namespace {

bool Digits(std::string_view s, size_t from, size_t n, int& out) {
  if (from + n > s.size()) return false;
  out = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> FromParts(int y, int mo, int d, int h, int mi,
                                                               int s) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseISO8601(std::string_view t) {
  int y, mo, d, h, mi, s;
  if (!Digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' ||
      !Digits(t, 8, 2, d) || t[10] != 'T' || !Digits(t, 11, 2, h) || t[13] != ':' ||
      !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, s)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (t[i] == '.') {
    int64_t scale = 100000000;
    ++i;
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      nanos += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
  auto at = FromParts(y, mo, d, h, mi, s);
  if (!at) return std::nullopt;
  return *at + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(nanos));
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Wed, 12 Oct 2009 17:50:00 GMT"
  if (t.size() != 29 || t.substr(3, 2) != ", " || t.substr(25) != " GMT") return std::nullopt;
  int d, y, h, mi, s, mo = 0;
  for (int m = 0; m < 12; ++m) {
    if (t.substr(8, 3) == kMonths[m]) mo = m + 1;
  }
  if (mo == 0 || !Digits(t, 5, 2, d) || !Digits(t, 12, 4, y) || !Digits(t, 17, 2, h) ||
      !Digits(t, 20, 2, mi) || !Digits(t, 23, 2, s)) {
    return std::nullopt;
  }
  return FromParts(y, mo, d, h, mi, s);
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
