#include "platform/awsapi/sigv4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "platform/digest/digest.h"
#include "platform/http/url.h"

namespace nuvra::awsapi {
namespace {

// Header values are signed trimmed, with inner runs of blanks as one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string Format(std::chrono::system_clock::time_point at, const char* layout) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string HexEncode(std::string_view bytes) { return digest::HexEncode(bytes); }

std::string HexSha256(std::string_view bytes) { return digest::Sha256Hex(bytes); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  return digest::HmacSha256(key, data);
}

std::string UriEncode(std::string_view text, bool keepSlash) {
  return http::PercentEncode(text, keepSlash ? "/" : "");
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(name) + "=" + UriEncode(value);
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point at) {
  return Format(at, "%Y%m%dT%H%M%SZ");
}

std::string DeriveSigningKey(std::string_view secret, std::string_view date,
                             std::string_view region, std::string_view service) {
  const std::string kDate = HmacSha256("AWS4" + std::string(secret), date);
  const std::string kRegion = HmacSha256(kDate, region);
  const std::string kService = HmacSha256(kRegion, service);
  return HmacSha256(kService, "aws4_request");
}

V4Signature SignV4(const SigningRequest& request, const Credentials& credentials,
                   std::string_view region, std::string_view service,
                   std::chrono::system_clock::time_point at, bool contentSha256Header) {
  V4Signature sig;
  const std::string amzDate = AmzDate(at);
  const std::string day = amzDate.substr(0, 8);
  const std::string payloadHash = HexSha256(request.Body);

  sig.Headers.push_back({"X-Amz-Date", amzDate});
  if (!credentials.SessionToken.empty()) {
    sig.Headers.push_back({"X-Amz-Security-Token", credentials.SessionToken});
  }
  if (contentSha256Header) sig.Headers.push_back({"X-Amz-Content-Sha256", payloadHash});

  // Headers by lower-case name; repeated names are signed as one header
  // with the values joined by ",".
  std::vector<std::pair<std::string, std::string>> headers;
  auto add = [&headers](std::string_view name, std::string_view value) {
    const std::string key = AsciiLower(name);
    for (auto& [n, v] : headers) {
      if (n == key) {
        v += "," + CanonicalValue(value);
        return;
      }
    }
    headers.emplace_back(key, CanonicalValue(value));
  };
  add("host", request.Host);
  for (const auto& h : request.Headers) add(h.name, h.value);
  for (const auto& h : sig.Headers) add(h.name, h.value);
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [n, v] : request.Query) query.emplace_back(UriEncode(n), UriEncode(v));
  std::sort(query.begin(), query.end());

  std::string canonicalHeaders, signedHeaders, canonicalQuery;
  for (const auto& [n, v] : headers) {
    canonicalHeaders += n + ":" + v + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + n;
  }
  for (const auto& [n, v] : query) {
    canonicalQuery += (canonicalQuery.empty() ? "" : "&") + n + "=" + v;
  }
  const std::string path = request.Path.empty() ? "/" : request.Path;

  sig.CanonicalRequest = request.Method + "\n" + UriEncode(path, true) + "\n" + canonicalQuery +
                         "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + payloadHash;
  const std::string scope =
      day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  sig.StringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + HexSha256(sig.CanonicalRequest);
  sig.Value = HexEncode(HmacSha256(
      DeriveSigningKey(credentials.SecretAccessKey, day, region, service), sig.StringToSign));
  sig.Headers.push_back({"Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.AccessKeyID +
                                              "/" + scope + ", SignedHeaders=" + signedHeaders +
                                              ", Signature=" + sig.Value});
  return sig;
}

}  // namespace nuvra::awsapi
