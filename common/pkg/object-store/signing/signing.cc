/*
 * Signs a request and checks such a signature by computing it again. The request is reduced to a
 * canonical text of method, path, sorted query, filtered headers, signed names and payload hash;
 * the digest of that text, with the Date header's time and a scope, forms the string that the HMAC
 * runs over. Verification rebuilds a request from just the headers the received value lists, sends
 * it through the same signing path and compares the results. Both sides therefore have to derive
 * each canonical step identically, and a change to one step invalidates signatures made before it.
 */
#include "common/pkg/object-store/signing/signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/util/util.h"
#include "platform/digest/digest.h"
#include "platform/url/url.h"

namespace nuvra::signing {

namespace {

// Picks the headers a signature covers. The pattern is lower case and matches case-sensitively, so
// names must be lowered before the test.
const RE2& headerFilter() {
  static const RE2 re("^(x-nuvra-.*|content-type|date|last-modified)$");
  return re;
}

// Group 1 is the algorithm and group 2 the whole list of pairs. The pattern fixes neither the
// order nor the number of the pairs, and a value may hold anything but a comma.
const RE2& authPattern() {
  static const RE2 re(
      "^(NUVRA-HMAC-SHA256) (((Credential|SignedHeaders|Signature)=([^,]*)(,|$))+)$");
  return re;
}

// Keeps empty pieces: "a," gives "a" and "", and an empty text gives one empty piece, not none.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string hmacSHA256Hex(std::string_view key, std::string_view data) {
  return digest::HexEncode(digest::HmacSha256(key, data));
}

std::string scopeDate(object_store::Time t) {
  // Flooring gives the UTC day, also for times before 1970, where a plain cast would round towards
  // the later day.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  return Sprintf("%04d%02d%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

// Tue, 15 Dec 2026 08:05:09 UTC gives "20261215T080509Z".
std::string timestamp(object_store::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::hh_mm_ss hms(secs - day);
  return Sprintf("%sT%02d%02d%02dZ", scopeDate(t), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
}

}  // namespace

std::vector<std::string> Request::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : Header) {
    if (AsciiEqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::string Request::Get(std::string_view name) const {
  for (const auto& h : Header) {
    if (AsciiEqualFold(h.name, name)) return h.value;
  }
  return "";
}

std::string AuthString::String() const {
  return Sprintf("%v Credential=%v,SignedHeaders=%v,Signature=%v", Algorithm, Credential,
                 join(SignedHeaders, ";"), Signature);
}

bool AuthString::Match(const AuthString& other) const {
  if (Algorithm != other.Algorithm || Credential != other.Credential) return false;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // SignedHeaders is not compared: in VerifyRequest that list has already chosen the headers the
  // expected signature is computed over.
  if (Signature.size() != other.Signature.size()) return false;
  return CRYPTO_memcmp(Signature.data(), other.Signature.data(), Signature.size()) == 0;
}

Result<AuthString> Parse(std::string_view text) {
  std::string algorithm, pairs;
  if (!RE2::FullMatch(text, authPattern(), &algorithm, &pairs)) {
    return std::unexpected(
        Error("Authorization error: invalid structure of the Authorizaiton header"));
  }
  AuthString out;
  out.Algorithm = algorithm;
  // A later pair overwrites an earlier one of the same name, and a name that does not occur leaves
  // its field empty. A trailing comma passes the pattern but yields an empty last piece, which the
  // check for "=" refuses.
  for (const std::string& piece : split(pairs, ',')) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      return std::unexpected(
          Error("Authorization error: invalid structure of the Authorization header"));
    }
    const std::string name = piece.substr(0, eq);
    std::string value = piece.substr(eq + 1);
    if (name == "Credential") {
      out.Credential = std::move(value);
    } else if (name == "Signature") {
      out.Signature = std::move(value);
    } else if (name == "SignedHeaders") {
      out.SignedHeaders = split(value, ';');
    } else {
      return std::unexpected(
          Error("Authorization error: invalid structure of the Authorization header"));
    }
  }
  return out;
}

Result<object_store::Time> extractDateHeader(const Request& request) {
  const std::vector<std::string> values = request.Values("Date");
  // Only the first Date value counts: if it is empty the request is refused, even when a second
  // one holds a date.
  if (values.empty() || values.front().empty()) {
    return std::unexpected(Error("There is no Date header in the request"));
  }
  auto t = ParseDate(values.front());
  if (!t) {
    return std::unexpected(
        Error(Sprintf("Error parsing Date header in the request: %v", t.error().text())));
  }
  return *t;
}

std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // Maps a name to its place in out, so repeated names gather in one entry while out keeps the
  // order of first appearance.
  std::map<std::string, size_t> index;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t next = query.find_first_of("&;", pos);
    if (next == std::string_view::npos) next = query.size();
    const std::string_view pair = query.substr(pos, next - pos);
    pos = next + 1;
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Without "=", eq is npos and substr takes the whole pair as the name, so "flag" reads as
      // flag with an empty value.
      auto name = url::QueryUnescape(pair.substr(0, eq));
      auto value = url::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (name && value) {
        auto [it, added] = index.emplace(*name, out.size());
        if (added) out.push_back({*name, {}});
        out[it->second].second.push_back(std::move(*value));
      }
    }
    if (next == query.size()) break;
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  for (const auto& [n, values] : ParseQuery(query)) {
    if (n == name && !values.empty()) return values.front();
  }
  return "";
}

std::string generateCanonicalQuery(const Request& request) {
  auto values = ParseQuery(request.RawQuery);
  // ParseQuery returns each name once, so the unstable sort has no ties to reorder. Values stay in
  // query order: "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  std::sort(values.begin(), values.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> items;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) items.push_back(url::QueryEscape(name) + "=" + url::QueryEscape(v));
  }
  return join(items, "&");
}

std::pair<std::string, std::vector<std::string>> generateCanonicalHeaders(const Request& request) {
  // Values grouped under their lower-cased name, each group in stored order.
  std::map<std::string, std::vector<std::string>> kept;
  // The map sorts the names, so the order in which different headers arrive does not matter. The
  // order of values under one name does: each gets its own line, while the name is listed once.
  for (const auto& h : request.Header) {
    std::string name = AsciiLower(h.name);
    if (!RE2::FullMatch(name, headerFilter())) continue;
    kept[std::move(name)].push_back(h.value);
  }
  std::string block;
  std::vector<std::string> names;
  for (const auto& [name, values] : kept) {
    names.push_back(name);
    for (const auto& v : values) {
      block += name;
      block += ':';
      block += TrimSpace(v);
      block += '\n';
    }
  }
  return {block, names};
}

std::pair<std::string, std::string> generateCanonicalRequest(const Request& request,
                                                             std::string_view payloadHash) {
  auto [block, names] = generateCanonicalHeaders(request);
  std::string signedNames = join(names, ";");
  // The header block ends in a newline of its own, so the added one leaves an empty line before
  // the signed names. An empty query also keeps its line.
  std::string canonical = request.Method + "\n" + request.Path + "\n" +
                          generateCanonicalQuery(request) + "\n" + block + "\n" + signedNames +
                          "\n" + std::string(payloadHash);
  return {std::move(canonical), std::move(signedNames)};
}

Result<StringToSign> generateStringToSign(const Request& request, std::string_view payloadHash) {
  auto date = extractDateHeader(request);
  if (!date) {
    return std::unexpected(Error(Sprintf("Authorization error: %v", date.error().text())));
  }
  auto [canonical, signedNames] = generateCanonicalRequest(request, payloadHash);
  StringToSign out;
  // The scope's day and the timestamp both come from the request's Date header, not from the
  // clock, so a verifier arrives at the same text.
  out.scope = scopeDate(*date) + std::string(kScopeSuffix);
  out.text = std::string(kAlgorithm) + "\n" + timestamp(*date) + "\n" + out.scope + "\n" +
             util::ChecksumSha256(canonical);
  out.signedHeaders = std::move(signedNames);
  return out;
}

Result<std::string> SignRequest(const Request& request, std::string_view accessKeyID,
                                std::string_view secretAccessKey, std::string_view payloadHash) {
  auto toSign = generateStringToSign(request, payloadHash);
  if (!toSign) return std::unexpected(toSign.error());
  AuthString auth;
  auth.Algorithm = std::string(kAlgorithm);
  auth.Credential = std::string(accessKeyID) + "/" + toSign->scope;
  // Splitting an empty text would list one header with an empty name.
  if (!toSign->signedHeaders.empty()) auth.SignedHeaders = split(toSign->signedHeaders, ';');
  auth.Signature = hmacSHA256Hex(secretAccessKey, toSign->text);
  return auth.String();
}

Status VerifyRequest(const Request& request, std::string_view accessKeyID,
                     std::string_view secretAccessKey, std::string_view payloadHash,
                     std::string_view authorization) {
  auto received = Parse(authorization);
  if (!received) return std::unexpected(received.error());
  // Starts without headers and takes over just those named as signed, so others added on the way
  // cannot alter the result. Date has to be among them, or signing fails for want of a date. Each
  // value of a listed name is copied, so a doubled signed header changes the canonical block and
  // the signature.
  Request fresh;
  fresh.Method = request.Method;
  fresh.Path = request.Path;
  fresh.RawQuery = request.RawQuery;
  for (const auto& name : received->SignedHeaders) {
    for (const auto& h : request.Header) {
      if (AsciiEqualFold(h.name, name)) fresh.Header.push_back({name, h.value});
    }
  }
  auto signature = SignRequest(fresh, accessKeyID, secretAccessKey, payloadHash);
  if (!signature) return std::unexpected(signature.error());
  auto expected = Parse(*signature);
  if (!expected) return std::unexpected(expected.error());
  // The signature does not cover the access key ID; comparing Credential is what refuses a
  // different one.
  if (!expected->Match(*received)) {
    return std::unexpected(Error("Authorization error: signature does not match"));
  }
  return {};
}

}  // namespace nuvra::signing
