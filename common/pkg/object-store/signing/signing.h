#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/http/client.h"

// The "NUVRA-HMAC-SHA256" request signature of the masters' secret-store
// protocol: an HMAC-SHA256 over a canonical form of the request, keyed with
// the access key's secret as configured. Pure computation: nothing here
// does input or output or keeps state, so any thread may sign and verify.
namespace nuvra::signing {

inline constexpr std::string_view kAlgorithm = "NUVRA-HMAC-SHA256";
inline constexpr std::string_view kScopeSuffix = "/cluster/secret_store/nuvra_request";

// What the signature covers of an HTTP request.
struct Request {
  std::string Method;
  // The URL path in decoded form, as the HTTP layer holds it on either side.
  std::string Path;
  // The URL query as sent, without "?".
  std::string RawQuery;
  // The header fields in their stored order; names compare without regard
  // to case.
  std::vector<http::Header> Header;

  // The values stored under name, in their order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value stored under name, or "".
  std::string Get(std::string_view name) const;
};

// The value of the "Authorization" header.
struct AuthString {
  std::string Algorithm;
  // Access key ID, "/", credential scope.
  std::string Credential;
  // Lower-case header names, ascending.
  std::vector<std::string> SignedHeaders;
  // 64 lower-case hex digits.
  std::string Signature;

  std::string String() const;
  // Algorithm, Credential and Signature equal; the signatures are compared
  // in constant time.
  bool Match(const AuthString& other) const;
};

[[nodiscard]] Result<AuthString> Parse(std::string_view text);

// The header value that signs request with the key; the caller sets it as
// "Authorization".
[[nodiscard]] Result<std::string> SignRequest(const Request& request, std::string_view accessKeyID,
                                              std::string_view secretAccessKey,
                                              std::string_view payloadHash);

// No error when authorization holds the signature that this key gives the
// request.
[[nodiscard]] Status VerifyRequest(const Request& request, std::string_view accessKeyID,
                                   std::string_view secretAccessKey, std::string_view payloadHash,
                                   std::string_view authorization);

// The steps of the two, exposed for tests.
[[nodiscard]] Result<object_store::Time> extractDateHeader(const Request& request);
std::string generateCanonicalQuery(const Request& request);
// The header block and the signed names.
std::pair<std::string, std::vector<std::string>> generateCanonicalHeaders(const Request& request);
// The canonical request and the signed names joined by ";".
std::pair<std::string, std::string> generateCanonicalRequest(const Request& request,
                                                             std::string_view payloadHash);
struct StringToSign {
  std::string text;
  std::string scope;
  std::string signedHeaders;  // joined by ";"
};
[[nodiscard]] Result<StringToSign> generateStringToSign(const Request& request,
                                                        std::string_view payloadHash);

// Form data of a URL query: pairs split at "&" or ";", name and value at the
// first "=", "+" read as a blank and percent escapes resolved. Pairs that do
// not decode are left out. Names keep the order of their first appearance.
std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view query);
// The first value of name in the query, or "".
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace nuvra::signing
