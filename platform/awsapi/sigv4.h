#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.h"

// Signature Version 4 of AWS requests, and the small encoding rules that the
// services share.
namespace nuvra::awsapi {

// One set of keys. SessionToken is set for temporary keys (an instance
// role's); Expires is set when the keys stop working at a known time.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::optional<std::chrono::system_clock::time_point> Expires;
};

// What a signature covers. Path and Query hold the unescaped texts: the
// signer and the URL builder escape them the same way.
struct SigningRequest {
  std::string Method = "GET";
  // The Host header's value: the host name and, unless it is the scheme's
  // default, ":" and the port.
  std::string Host;
  std::string Path = "/";
  std::vector<std::pair<std::string, std::string>> Query;
  // Further headers to sign and send (names in any letter case).
  std::vector<http::Header> Headers;
  std::string Body;
};

struct V4Signature {
  // To send besides the request's own: X-Amz-Date, X-Amz-Security-Token
  // (temporary keys), X-Amz-Content-Sha256 (when asked for) and
  // Authorization.
  std::vector<http::Header> Headers;
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Value;  // the hex signature
};

// Signs request for the service in region at the time at. With
// contentSha256Header the payload digest is also sent and signed as
// X-Amz-Content-Sha256, as S3 requires.
V4Signature SignV4(const SigningRequest& request, const Credentials& credentials,
                   std::string_view region, std::string_view service,
                   std::chrono::system_clock::time_point at, bool contentSha256Header = false);

// The raw signing key of a day (yyyymmdd), region and service.
std::string DeriveSigningKey(std::string_view secret, std::string_view date,
                             std::string_view region, std::string_view service);

// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);
// Hex SHA-256 of bytes.
std::string HexSha256(std::string_view bytes);
// Raw HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);

// RFC 3986 escaping: every byte but letters, digits and "-._~" becomes
// %XX; with keepSlash "/" stays as it is.
std::string UriEncode(std::string_view text, bool keepSlash = false);
// name=value pairs escaped with UriEncode and joined by "&", in the given
// order.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The time forms of the protocol: "20150830T123600Z" and "20150830".
std::string AmzDate(std::chrono::system_clock::time_point at);

}  // namespace nuvra::awsapi
