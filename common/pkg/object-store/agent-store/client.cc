/*
 * Reads, writes, lists and deletes objects in a remote store over HTTP. An operation checks its
 * key and builds a request; send then completes the URL, adds the hash and date headers, has
 * prepareAuthorization sign the result and collects the answer up to a size limit. The operation
 * maps the status to an error or a value, with 404 and 304 handled before the general conversion
 * where they have a meaning of their own. Requests without a body pass kEmptySHA256 as their
 * payload hash. The HTTP client is shared between calls and created on first use.
 */
#include "common/pkg/object-store/agent-store/client.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "common/pkg/object-store/object_info_json.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "platform/http/date.h"
#include "platform/url/url.h"

namespace nuvra::agent_store {

namespace {

using object_store::Object;
using object_store::ObjectInfo;
using object_store::Time;

// A header value that must be a non-negative decimal number.
std::optional<int64_t> decimal(std::string_view text) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed: "12a" stops at the "a" and is refused. Overflow of int64_t is
  // reported through ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || n < 0) {
    return std::nullopt;
  }
  return n;
}

// The modification time an answer carries.
Result<Time> modTimeOf(const http::Response& res) {
  Result<Time> t = std::unexpected(Error(""));
  // The store's own header wins when both are present. If it is malformed the result is an error,
  // with no second try through Last-Modified.
  if (auto v = res.Get(kHeaderContentModTime)) {
    t = object_store::ParseModTime(*v);
  } else if (auto lm = res.Get("Last-Modified")) {
    t = signing::ParseDate(*lm);
  } else {
    return std::unexpected(Error("Modification time header is not present in the response"));
  }
  if (!t) {
    return std::unexpected(
        Error(Sprintf("Time format is invalid in the response: %v", t.error().text())));
  }
  return t;
}

}  // namespace

// Gives nullopt for 200 to 299 and an error for any other status, so a caller that accepts 304 or
// treats 404 specially must test for it first.
std::optional<Error> convertHTTPStatusToError(const http::Response& response) {
  if (response.status_code >= 200 && response.status_code <= 299) return std::nullopt;
  std::string body = response.body;
  if (body.empty() && response.status_code == 401) body = "Authorization error: Access denied";
  // Only 401 becomes kPermission; a 403, for example, is kOther.
  Error err(
      Sprintf("Error response status code %v(%v): %v", response.status_code, response.status, body),
      response.status_code == 401 ? ErrorKind::kPermission : ErrorKind::kOther);
  return err;
}

// The lock lets concurrent first calls create one client between them, and a client that is
// already set is kept. Returning a shared_ptr lets the caller go on using it after the lock is
// released.
std::shared_ptr<http::Client> RemoteStoreClient::client() {
  std::lock_guard lock(clientLock_);
  if (!HTTPClient) HTTPClient = http::NewClient(http::ClientOptions{});
  return HTTPClient;
}

Result<http::Response> RemoteStoreClient::send(http::Request request, const std::string* key,
                                               std::string rawQuery, std::string_view payloadHash) {
  // The URL as Go's client writes it, and its decoded path for the
  // signature, which the server computes from the path it decoded.
  auto target = url::Parse(Endpoint);
  if (!target) return std::unexpected(target.error());
  // A null key addresses the endpoint itself, as the listing does. Otherwise the key follows a
  // slash: path "/v1" and key "a/b" give "/v1/a/b". raw_path is cleared because it described the
  // path before the key was added.
  if (key != nullptr) {
    target->path += "/" + *key;
    target->raw_path.clear();
  }
  target->raw_query = std::move(rawQuery);
  request.url = target->String();
  // These headers must be in place before prepareAuthorization, which signs a copy of the headers
  // present at that moment.
  request.headers.insert(request.headers.begin(), {{kHeaderContentSHA256, std::string(payloadHash)},
                                                   {"Date", signing::FormatDate(clock->Now())}});
  if (auto st = prepareAuthorization(request, target->path, target->raw_query, payloadHash); !st) {
    return std::unexpected(st.error());
  }
  std::string body;
  const size_t limit = maxAnswerBytes;
  request.body_sink = [&body, limit](std::string_view chunk) -> Status {
    // body never grows past limit, so the subtraction cannot wrap, as adding the two sizes could.
    // With a limit of 10 and 8 bytes held, a chunk of 3 exceeds the remaining 2 and is refused.
    if (chunk.size() > limit - body.size()) {
      return std::unexpected(Error(Sprintf("answer larger than %d bytes refused", limit)));
    }
    body.append(chunk);
    return {};
  };
  auto res = client()->Do(request);
  if (!res) return std::unexpected(res.error());
  // The sink gathered the answer in the local string; the operations expect it in the response.
  res->body = std::move(body);
  return res;
}

// Takes the decoded path and the query separately because the request itself holds just the
// finished URL. A signing failure is returned as kPermission, the same kind as a 401 from the
// server.
Status RemoteStoreClient::prepareAuthorization(http::Request& request, const std::string& path,
                                               const std::string& rawQuery,
                                               std::string_view payloadHash) const {
  signing::Request record;
  record.Method = request.method;
  record.Path = path;
  record.RawQuery = rawQuery;
  record.Header = request.headers;
  auto auth =
      signing::SignRequest(record, AccessKey.AccessKeyID, AccessKey.SecretAccessKey, payloadHash);
  if (!auth) return std::unexpected(Error(auth.error().text(), ErrorKind::kPermission));
  // Added after signing, so the signature does not cover its own header.
  request.headers.push_back({"Authorization", *auth});
  return {};
}

Result<std::vector<ObjectInfo>> RemoteStoreClient::ListObjects(const std::string& prefix) {
  if (auto st = checkKey(prefix); !st) return std::unexpected(st.error());
  auto res = send(http::Request{}, nullptr,
                  prefix.empty() ? "" : "pref=" + url::QueryEscape(prefix), kEmptySHA256);
  if (!res) return std::unexpected(res.error());
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);
  // With exceptions switched off, malformed JSON gives a discarded value, which the next test
  // turns into an error.
  nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return std::unexpected(Error("cannot decode the list of objects in the response"));
  }
  std::vector<ObjectInfo> out;
  auto contents = body.find("contents");
  // A missing or null "contents" means an empty list; any other value that is not an array is an
  // error.
  if (contents == body.end() || contents->is_null()) return out;
  if (!contents->is_array()) {
    return std::unexpected(Error("cannot decode the list of objects in the response"));
  }
  for (const auto& entry : *contents) {
    auto info = object_store::ObjectInfoFromJSON(entry);
    // One entry that cannot be decoded fails the whole listing, so callers never get a partial
    // list.
    if (!info) return std::unexpected(info.error());
    if (info->ETag.empty()) info->ETag = info->SHA256hash;
    out.push_back(std::move(*info));
  }
  return out;
}

Result<Object> RemoteStoreClient::GetObject(const std::string& key) {
  return GetObjectIfModified(key, "");
}

// An empty etag makes the request unconditional, which is how GetObject uses it.
Result<Object> RemoteStoreClient::GetObjectIfModified(const std::string& key,
                                                      const std::string& etag) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  http::Request req;
  if (!etag.empty()) req.headers.push_back({"If-None-Match", etag});
  auto res = send(std::move(req), &key, "", kEmptySHA256);
  if (!res) return std::unexpected(res.error());
  if (res->status_code == 404) return std::unexpected(object_store::ErrNotExist());
  // Not modified counts as success with a default Object. Callers that pass an etag must tell this
  // from a real object with empty content, whose info carries the key.
  if (res->status_code == 304) return Object{};
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);

  const int64_t size = static_cast<int64_t>(res->body.size());
  if (auto v = res->Get("Content-Length")) {
    // decimal gives nullopt for a malformed number, and nullopt differs from any size, so this one
    // comparison refuses both bad and wrong lengths.
    if (decimal(*v) != size) {
      return std::unexpected(Error("Content-Length header is invalid in the response"));
    }
  }
  if (auto v = res->Get(kHeaderContentLength)) {
    if (decimal(*v) != size) {
      return std::unexpected(Error("x-nuvra-content-length header is invalid in the response"));
    }
  }
  const std::string sha = object_store::sha256sum(res->body);
  const auto wantSHA = res->Get(kHeaderContentSHA256);
  const auto wantMD5 = res->Get("Content-MD5");
  // Each hash that is present must match, and at least one must be present. A right MD5 does not
  // make up for a wrong SHA256.
  if (wantSHA && *wantSHA != sha) {
    return std::unexpected(Error("Content SHA256 hash is different in the response"));
  }
  if (wantMD5 && *wantMD5 != md5sum(res->body)) {
    return std::unexpected(Error("Content MD5 hash is different in the response"));
  }
  if (!wantSHA && !wantMD5) {
    return std::unexpected(
        Error("Content MD5 hash and content SHA256 hash headers are not present in the response"));
  }
  auto modTime = modTimeOf(*res);
  if (!modTime) return std::unexpected(modTime.error());
  // Both hash fields take the SHA256 computed from the body, even when the server sent just an
  // MD5.
  return Object{ObjectInfo{key, size, *modTime, sha, sha}, std::move(res->body)};
}

// A HEAD answer has no body to measure or hash, so size and hash are taken from the headers. That
// is why the SHA256 header is required here, while GetObjectIfModified can do with an MD5.
Result<ObjectInfo> RemoteStoreClient::GetObjectInfo(const std::string& key) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  http::Request req;
  req.method = "HEAD";
  auto res = send(std::move(req), &key, "", kEmptySHA256);
  if (!res) return std::unexpected(res.error());
  if (res->status_code == 404) return std::unexpected(object_store::ErrNotExist());
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);
  const auto length = res->Get(kHeaderContentLength);
  const auto size = length ? decimal(*length) : std::nullopt;
  if (!size) {
    return std::unexpected(Error("x-nuvra-content-length header is invalid in the response"));
  }
  const auto sha = res->Get(kHeaderContentSHA256);
  if (!sha) return std::unexpected(Error("Content SHA256 hash is not present in the response"));
  auto modTime = modTimeOf(*res);
  if (!modTime) return std::unexpected(modTime.error());
  return ObjectInfo{key, *size, *modTime, *sha, *sha};
}

Status RemoteStoreClient::PutObject(const std::string& key, std::string content, Time modTime) {
  if (auto st = checkKey(key, /*namesObject=*/true); !st) return st;
  // The hash, the length and the MD5 must be taken before content is moved into the request. The
  // same hash goes to send, which puts it in a header and into the signature.
  const std::string sha = object_store::sha256sum(content);
  http::Request req;
  req.method = "PUT";
  req.headers = {{kHeaderContentLength, std::to_string(content.size())},
                 {kHeaderContentModTime, http::FormatRFC3339UTC(modTime)},
                 {"Content-MD5", md5sum(content)}};
  req.body = std::move(content);
  auto res = send(std::move(req), &key, "", sha);
  if (!res) return std::unexpected(res.error());
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);
  return {};
}

Status RemoteStoreClient::DeleteObject(const std::string& key) {
  if (auto st = checkKey(key, /*namesObject=*/true); !st) return st;
  http::Request req;
  req.method = "DELETE";
  auto res = send(std::move(req), &key, "", kEmptySHA256);
  if (!res) return std::unexpected(res.error());
  // A missing object is reported as ErrNotExist, not as a successful delete; callers that do not
  // mind must ignore that error themselves.
  if (res->status_code == 404) return std::unexpected(object_store::ErrNotExist());
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);
  return {};
}

}  // namespace nuvra::agent_store
