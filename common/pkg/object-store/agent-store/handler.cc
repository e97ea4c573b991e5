#include "common/pkg/object-store/agent-store/handler.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/unicode.h"
#include "common/pkg/object-store/object_info_json.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "platform/http/date.h"
#include "platform/http/tls_server.h"

namespace nuvra::agent_store {

namespace {

using object_store::Object;
using object_store::ObjectInfo;
using object_store::Time;

// The library's error reply: the message and a line break as plain text.
// Headers set before stay, except the content type.
void httpError(httplib::Response& res, const std::string& message, int status) {
  res.status = status;
  res.headers.erase("Content-Type");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// A store failure: 503 when the store cannot answer for now, else status.
void storeError(httplib::Response& res, const Error& err, int status) {
  httpError(res, err.text(), err.Is(ErrorKind::kUnavailable) ? 503 : status);
}

std::string firstHeader(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

signing::Request signingRecord(const httplib::Request& req) {
  signing::Request r;
  r.Method = req.method;
  r.Path = req.path;
  const size_t q = req.target.find('?');
  if (q != std::string::npos) r.RawQuery = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) r.Header.push_back({name, value});
  return r;
}

bool carriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = firstHeader(req, "Content-Length");
  return !length.empty() && length != "0";
}

bool exists(const Object& o) { return o.Info.has_value(); }

void setObjectHeaders(httplib::Response& res, const ObjectInfo& info) {
  res.set_header(kHeaderContentSHA256, info.SHA256hash);
  res.set_header("ETag", info.SHA256hash);
  res.set_header(kHeaderContentModTime, http::FormatRFC3339UTC(info.ModTime));
  res.set_header("Last-Modified", signing::FormatDate(info.ModTime));
  res.set_header(kHeaderContentLength, std::to_string(info.Size));
  res.set_header("Content-Type", "application/octet-stream");
}

// Writes a JSON value as the answer; the encoding may fail on bytes that
// are not UTF-8.
Status handleObjectOutput(const nlohmann::ordered_json& value, httplib::Response& res) {
  try {
    res.set_content(value.dump(), "application/json");
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  return {};
}

// The request whose PUT body the server is reading, with the role its head
// was authenticated for: the body arrives on the same worker thread.
struct PendingPut {
  const httplib::Request* req = nullptr;
  std::string role;
};
thread_local PendingPut pending;

}  // namespace

Result<std::optional<Time>> getHeaderDate(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::optional<Time>();
  auto t = signing::ParseDate(req.get_header_value(name));
  if (!t) return std::unexpected(t.error());
  return std::optional<Time>(*t);
}

std::string getHeaderETag(const httplib::Request& req, const char* name) {
  const std::string value = firstHeader(req, name);
  std::string_view tag = TrimSpace(value);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return object_store::unquoteETag(tag);
}

bool RemoteStoreHandler::canRead(std::string_view role, std::string_view key) {
  if (role == "master") return true;
  if (role == "node") return key.starts_with("data/node/");
  if (role == "client") return key.starts_with("data/client/");
  return false;
}

Result<std::string> RemoteStoreHandler::authenticate(const httplib::Request& req, Time now) const {
  auto fail = [](std::string text) {
    return std::unexpected(Error(std::move(text), ErrorKind::kPermission));
  };
  if (!req.has_header("Authorization")) return fail("Authorization error: no Authorization header");
  const signing::Request record = signingRecord(req);
  auto date = signing::extractDateHeader(record);
  if (!date) return fail(Sprintf("Authorization error: %v", date.error().text()));
  const auto skew = now > *date ? now - *date : *date - now;
  if (skew > std::chrono::seconds(900)) {
    return fail("Authorization error: request date is out of range");
  }
  const std::string authorization = req.get_header_value("Authorization");
  auto auth = signing::Parse(authorization);
  if (!auth) return fail(auth.error().text());
  const std::string keyID = auth->Credential.substr(0, auth->Credential.find('/'));

  auto isSigned = [&](std::string_view name) {
    for (const auto& h : auth->SignedHeaders) {
      if (h == name) return true;
    }
    return false;
  };
  if (!isSigned("date") || !isSigned(kHeaderContentSHA256) ||
      (req.has_header(kHeaderContentModTime) && !isSigned(kHeaderContentModTime))) {
    return fail("Authorization error: required headers are missing or not signed");
  }
  if (keyID.empty()) {
    return fail("Authorization error: invalid Credential format in the Authorization header");
  }
  const AccessKey* key = nullptr;
  for (const auto& k : AccessKeys) {
    if (k.AccessKeyID == keyID) {
      key = &k;
      break;
    }
  }
  if (!key) return fail("Authorization error: access key not found");
  const std::string payloadHash = firstHeader(req, kHeaderContentSHA256);
  if (payloadHash.empty()) {
    return fail(
        "Authorization error: content SHA256 hash is not specified in x-nuvra-content-sha256 "
        "header");
  }
  if (auto st = signing::VerifyRequest(record, key->AccessKeyID, key->SecretAccessKey, payloadHash,
                                       authorization);
      !st) {
    return fail(st.error().text());
  }
  return key->Role;
}

void RemoteStoreHandler::Handle(const httplib::Request& req, httplib::Response& res) const {
  auto role = authenticate(req, now());
  if (!role) return httpError(res, role.error().text(), 401);
  route(req, res, *role, /*bodyRead=*/true);
}

bool RemoteStoreHandler::route(const httplib::Request& req, httplib::Response& res,
                               const std::string& role, bool bodyRead) const {
  if (req.path == kBasePath) {
    handleListObjects(req, res, role);
    return true;
  }
  if (req.path.size() <= kBasePath.size() + 1 || !req.path.starts_with(kBasePath) ||
      req.path[kBasePath.size()] != '/') {
    httpError(res, "Incorrect context", 404);
    return true;
  }
  const std::string key = req.path.substr(kBasePath.size() + 1);
  if (req.method == "PUT" && !bodyRead) {
    // Only the rights can be settled before the body is there.
    if (!canRead(role, key) || role != "master") {
      httpError(res, "Authorization error: Access denied", 401);
      return true;
    }
    return false;
  }
  handleObject(key, req, res, role);
  return true;
}

void RemoteStoreHandler::handleListObjects(const httplib::Request& req, httplib::Response& res,
                                           const std::string& role) const {
  if (req.method != "GET") return httpError(res, "Only GET method is allowed for ListObjects", 405);
  const std::string rawQuery =
      req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
  const std::string prefix = signing::QueryValue(rawQuery, "pref");
  Result<std::vector<ObjectInfo>> listed = [&]() -> Result<std::vector<ObjectInfo>> {
    if (auto st = checkKey(prefix); !st) return std::unexpected(st.error());
    return Store->ListObjects(prefix);
  }();
  if (!listed) return storeError(res, listed.error(), 500);
  nlohmann::ordered_json contents = nlohmann::ordered_json::array();
  for (const auto& info : *listed) {
    if (canRead(role, info.Name)) contents.push_back(object_store::ObjectInfoToJSON(info));
  }
  nlohmann::ordered_json body;
  body["contents"] = std::move(contents);
  if (auto st = handleObjectOutput(body, res); !st) httpError(res, st.error().text(), 500);
}

void RemoteStoreHandler::handleObject(const std::string& key, const httplib::Request& req,
                                      httplib::Response& res, const std::string& role) const {
  const bool writes = req.method == "PUT" || req.method == "DELETE";
  if (!canRead(role, key) || (writes && role != "master")) {
    return httpError(res, "Authorization error: Access denied", 401);
  }
  auto ifUnmodifiedSince = getHeaderDate(req, "If-Unmodified-Since");
  if (!ifUnmodifiedSince) return httpError(res, ifUnmodifiedSince.error().text(), 400);
  auto ifModifiedSince = getHeaderDate(req, "If-Modified-Since");
  if (!ifModifiedSince) return httpError(res, ifModifiedSince.error().text(), 400);
  const std::string ifMatch = getHeaderETag(req, "If-Match");
  const std::string ifNoneMatch = getHeaderETag(req, "If-None-Match");

  Result<Object> current = [&]() -> Result<Object> {
    if (auto st = checkKey(key); !st) return std::unexpected(st.error());
    return Store->GetObject(key);
  }();
  if (!current && !object_store::IsNotExist(current.error())) {
    return storeError(res, current.error(), 500);
  }
  if (!current && req.method != "PUT") return httpError(res, current.error().text(), 404);
  Object object = current ? std::move(*current) : Object{};
  if (exists(object)) setObjectHeaders(res, *object.Info);
  const std::string sha = exists(object) ? object.Info->SHA256hash : "";

  if (!ifMatch.empty() && (!exists(object) || (ifMatch != "*" && ifMatch != sha))) {
    return httpError(res, "If-Match precondition failed", 412);
  }
  if (!ifNoneMatch.empty() && exists(object) && (ifNoneMatch == "*" || ifNoneMatch == sha)) {
    if (req.method == "GET" || req.method == "HEAD") {
      res.status = 304;
      return;
    }
    if (writes) return httpError(res, "If-None-Match precondition failed", 412);
  }
  if (*ifUnmodifiedSince && exists(object) && object.Info->ModTime > **ifUnmodifiedSince) {
    return httpError(res, "If-Unmodified-Since precondition failed", 412);
  }
  if (req.method == "GET" || req.method == "HEAD") {
    return handleObjectGetHead(req, res, std::move(object), *ifModifiedSince);
  }
  if (req.method == "PUT") return handleObjectPut(key, req, res);
  if (req.method == "DELETE") return handleObjectDelete(key, res);
  httpError(res, "Only GET, PUT, or DELETE methods are allowed for objects", 405);
}

void RemoteStoreHandler::handleObjectGetHead(const httplib::Request& req, httplib::Response& res,
                                             Object current,
                                             std::optional<Time> ifModifiedSince) const {
  if (ifModifiedSince && current.Info->ModTime < *ifModifiedSince) {
    res.status = 304;
    return;
  }
  res.status = 200;
  if (req.method == "HEAD") return;
  res.body = std::move(current.Content);
}

void RemoteStoreHandler::handleObjectPut(const std::string& key, const httplib::Request& req,
                                         httplib::Response& res) const {
  Time modTime = now();
  if (req.has_header(kHeaderContentModTime)) {
    auto t = object_store::ParseModTime(req.get_header_value(kHeaderContentModTime));
    if (!t) return httpError(res, t.error().text(), 400);
    modTime = *t;
  }
  const std::string length = firstHeader(req, "Content-Length");
  const bool lengthOK =
      !length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
      length.size() <= 19 && std::stoll(length) == static_cast<long long>(req.body.size());
  if (!lengthOK) return httpError(res, "Content-Length is invalid in the request", 400);
  const std::string md5 = getHeaderETag(req, "Content-MD5");
  const std::string sha = getHeaderETag(req, kHeaderContentSHA256);
  if (md5.empty() && sha.empty()) {
    return httpError(res, "Neither content MD5 nor SHA256 sum header is present in the request",
                     400);
  }
  if (!md5.empty() && md5 != md5sum(req.body)) {
    return httpError(res, "Content MD5 sum is different", 400);
  }
  if (!sha.empty() && sha != object_store::sha256sum(req.body)) {
    return httpError(res, "Content SHA256 sum is different", 400);
  }
  if (auto st = Store->PutObject(key, req.body, modTime); !st) {
    return storeError(res, st.error(), 500);
  }
  res.status = 200;
  res.body.clear();
}

void RemoteStoreHandler::handleObjectDelete(const std::string& key, httplib::Response& res) const {
  if (auto st = Store->DeleteObject(key); !st) return storeError(res, st.error(), 500);
  res.status = 204;
}

void ServeOn(std::shared_ptr<const RemoteStoreHandler> handler, http::TLSServer& server) {
  // The head decides first: an unauthenticated or refused request is
  // answered before any body is read. A body left unread ends the
  // connection, since the next request would start inside it.
  server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    pending = {};
    auto role = handler->authenticate(req, handler->now());
    bool done = true;
    if (!role) {
      httpError(res, role.error().text(), 401);
    } else {
      done = handler->route(req, res, *role, /*bodyRead=*/false);
      if (!done) pending = {&req, *role};
    }
    if (done && carriesBody(req)) res.set_header("Connection", "close");
    return done ? httplib::Server::HandlerResponse::Handled
                : httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_expect_100_continue_handler(
      [handler](const httplib::Request& req, httplib::Response& res) {
        auto role = handler->authenticate(req, handler->now());
        if (!role) {
          httpError(res, role.error().text(), 401);
        } else if (handler->route(req, res, *role, /*bodyRead=*/false)) {
          if (res.status < 0) res.status = 200;
        } else {
          return 100;
        }
        res.set_header("Connection", "close");
        return res.status;
      });
  server.Put(".*", [handler](const httplib::Request& req, httplib::Response& res) {
    if (pending.req != &req) return handler->Handle(req, res);
    const std::string role = std::move(pending.role);
    pending = {};
    handler->route(req, res, role, /*bodyRead=*/true);
  });
}

}  // namespace nuvra::agent_store
