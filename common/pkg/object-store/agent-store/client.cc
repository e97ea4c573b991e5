#include "common/pkg/object-store/agent-store/client.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "common/pkg/object-store/object_info_json.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"

namespace nuvra::agent_store {

namespace {

using object_store::Object;
using object_store::ObjectInfo;
using object_store::Time;

// Path escaping of a URL: unreserved characters, "/" and the sub-delimiters
// stay, every other byte becomes "%XX".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a URL in decoded form.
std::string urlPath(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : url.find('/', start + 3);
  if (start == std::string_view::npos) return "";
  const size_t end = url.find_first_of("?#", start);
  const std::string_view raw = url.substr(start, end == std::string_view::npos ? end : end - start);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
        hexValue(raw[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string rawQuery(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  const size_t end = url.find('#', q);
  return std::string(url.substr(q + 1, end == std::string_view::npos ? end : end - q - 1));
}

// A header value that must be a non-negative decimal number.
std::optional<int64_t> decimal(std::string_view text) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || n < 0) {
    return std::nullopt;
  }
  return n;
}

// The modification time an answer carries.
Result<Time> modTimeOf(const http::Response& res) {
  Result<Time> t = std::unexpected(Error(""));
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

std::optional<Error> convertHTTPStatusToError(const http::Response& response) {
  if (response.status_code >= 200 && response.status_code <= 299) return std::nullopt;
  std::string body = response.body;
  if (body.empty() && response.status_code == 401) body = "Authorization error: Access denied";
  Error err(
      Sprintf("Error response status code %v(%v): %v", response.status_code, response.status, body),
      response.status_code == 401 ? ErrorKind::kPermission : ErrorKind::kOther);
  return err;
}

std::shared_ptr<http::Client> RemoteStoreClient::client() {
  std::lock_guard lock(clientLock_);
  if (!HTTPClient) HTTPClient = http::NewClient(http::ClientOptions{});
  return HTTPClient;
}

namespace {

// Signs request with key and sets its "Authorization" header.
Status prepareAuthorization(http::Request& request, const AccessKey& key,
                            std::string_view payloadHash) {
  signing::Request record;
  record.Method = request.method;
  record.Path = urlPath(request.url);
  record.RawQuery = rawQuery(request.url);
  record.Header = request.headers;
  auto auth = signing::SignRequest(record, key.AccessKeyID, key.SecretAccessKey, payloadHash);
  if (!auth) return std::unexpected(Error(auth.error().text(), ErrorKind::kPermission));
  request.headers.push_back({"Authorization", *auth});
  return {};
}

}  // namespace

Result<http::Response> RemoteStoreClient::send(http::Request request,
                                               std::string_view payloadHash) {
  request.headers.insert(request.headers.begin(), {{kHeaderContentSHA256, std::string(payloadHash)},
                                                   {"Date", signing::FormatDate(clock->Now())}});
  if (auto st = prepareAuthorization(request, AccessKey, payloadHash); !st) {
    return std::unexpected(st.error());
  }
  return client()->Do(request);
}

Result<std::vector<ObjectInfo>> RemoteStoreClient::ListObjects(const std::string& prefix) {
  if (auto st = checkKey(prefix); !st) return std::unexpected(st.error());
  http::Request req;
  req.url = Endpoint;
  if (!prefix.empty()) req.url += "?pref=" + signing::QueryEscape(prefix);
  auto res = send(std::move(req), kEmptySHA256);
  if (!res) return std::unexpected(res.error());
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);
  nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return std::unexpected(Error("cannot decode the list of objects in the response"));
  }
  std::vector<ObjectInfo> out;
  auto contents = body.find("contents");
  if (contents == body.end() || contents->is_null()) return out;
  if (!contents->is_array()) {
    return std::unexpected(Error("cannot decode the list of objects in the response"));
  }
  for (const auto& entry : *contents) {
    auto info = object_store::ObjectInfoFromJSON(entry);
    if (!info) return std::unexpected(info.error());
    if (info->ETag.empty()) info->ETag = info->SHA256hash;
    out.push_back(std::move(*info));
  }
  return out;
}

Result<Object> RemoteStoreClient::GetObject(const std::string& key) {
  return GetObjectIfModified(key, "");
}

Result<Object> RemoteStoreClient::GetObjectIfModified(const std::string& key,
                                                      const std::string& etag) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  http::Request req;
  req.url = Endpoint + "/" + escapePath(key);
  if (!etag.empty()) req.headers.push_back({"If-None-Match", etag});
  auto res = send(std::move(req), kEmptySHA256);
  if (!res) return std::unexpected(res.error());
  if (res->status_code == 404) return std::unexpected(object_store::ErrNotExist());
  if (res->status_code == 304) return Object{};
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);

  const int64_t size = static_cast<int64_t>(res->body.size());
  if (auto v = res->Get("Content-Length")) {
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
  return Object{ObjectInfo{key, size, *modTime, sha, sha}, std::move(res->body)};
}

Result<ObjectInfo> RemoteStoreClient::GetObjectInfo(const std::string& key) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  http::Request req;
  req.method = "HEAD";
  req.url = Endpoint + "/" + escapePath(key);
  auto res = send(std::move(req), kEmptySHA256);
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
  const std::string sha = object_store::sha256sum(content);
  http::Request req;
  req.method = "PUT";
  req.url = Endpoint + "/" + escapePath(key);
  req.headers = {{kHeaderContentLength, std::to_string(content.size())},
                 {kHeaderContentModTime, object_store::FormatModTime(modTime)},
                 {"Content-MD5", md5sum(content)}};
  req.body = std::move(content);
  auto res = send(std::move(req), sha);
  if (!res) return std::unexpected(res.error());
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);
  return {};
}

Status RemoteStoreClient::DeleteObject(const std::string& key) {
  if (auto st = checkKey(key, /*namesObject=*/true); !st) return st;
  http::Request req;
  req.method = "DELETE";
  req.url = Endpoint + "/" + escapePath(key);
  auto res = send(std::move(req), kEmptySHA256);
  if (!res) return std::unexpected(res.error());
  if (res->status_code == 404) return std::unexpected(object_store::ErrNotExist());
  if (auto err = convertHTTPStatusToError(*res)) return std::unexpected(*err);
  return {};
}

}  // namespace nuvra::agent_store
