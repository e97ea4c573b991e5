/*
 * Answers the store's HTTP requests: a listing on the base path, and GET, HEAD, PUT and DELETE on
 * the objects below it. A request passes two stages. HandleHead judges its headers, authenticates
 * it and puts the role of its access key into the request's context; HandleRequest then reads that
 * role and works on the body and on Store. The order matters, because without a role in the
 * context no key is readable. ServerHandler offers the two stages to the HTTP server, while Handle
 * runs them one after the other. The signature covers only the declared hash of a body, so
 * handleObjectPut compares that hash with the bytes before it stores them.
 */
#include "common/pkg/object-store/agent-store/handler.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "common/pkg/object-store/object_info_json.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "platform/http/date.h"

namespace nuvra::agent_store {

namespace {

using http::ServerRequest;
using http::ServerResponse;
using object_store::ObjectInfo;
using object_store::SharedObject;
using object_store::Time;

const log::Logger logger = log::New("agent-store");

// The plain-text error answer. Headers set before stay, except the
// content type.
void httpError(ServerResponse& res, const std::string& message, int status) {
  ServerResponse text = http::TextResponse(status, message);
  res.status = status;
  // An object answer may already carry the type of its content, which must not describe the error
  // text.
  res.Erase("Content-Type");
  for (auto& h : text.headers) res.Set(h.name, std::move(h.value));
  res.body = std::move(text.body);
}

ServerResponse httpError(const std::string& message, int status) {
  ServerResponse res;
  httpError(res, message, status);
  return res;
}

// A store failure: 503 when the store cannot answer for now, else status.
void storeError(ServerResponse& res, const Error& err, int status) {
  httpError(res, err.text(), err.Is(ErrorKind::kUnavailable) ? 503 : status);
}

// An absent header and an empty one both give "", so a caller that must tell them apart asks Has
// first, as authenticate does for Authorization.
std::string firstHeader(const ServerRequest& req, std::string_view name) {
  return std::string(req.Get(name).value_or(""));
}

signing::Request signingRecord(const ServerRequest& req) {
  signing::Request r;
  r.Method = req.method;
  r.Path = req.path;
  r.RawQuery = req.rawQuery;
  r.Header = req.headers;
  return r;
}

// The ETag is the bare SHA-256 without quotes. If-Match and If-None-Match are compared with that
// same hash once getHeaderETag has stripped them.
void setObjectHeaders(ServerResponse& res, const ObjectInfo& info) {
  res.Set(kHeaderContentSHA256, info.SHA256hash);
  res.Set("ETag", info.SHA256hash);
  res.Set(kHeaderContentModTime, http::FormatRFC3339UTC(info.ModTime));
  res.Set("Last-Modified", signing::FormatDate(info.ModTime));
  res.Set(kHeaderContentLength, std::to_string(info.Size));
  res.Set("Content-Type", "application/octet-stream");
}

// Writes a JSON value as the answer; the encoding fails on bytes that are
// not UTF-8.
Status handleObjectOutput(const nlohmann::ordered_json& value, ServerResponse& res) {
  try {
    res.body = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  // Set only after the encoding succeeded, so a failure leaves the answer unchanged for the
  // caller's error text.
  res.Set("Content-Type", "application/json");
  return {};
}

// A decimal byte count as HTTP writes it: digits only, and no more than a
// 64-bit count holds.
std::optional<int64_t> parseLength(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  // from_chars would accept a minus sign, so the first character is checked here: "-5" gives
  // nullopt, and no result is ever negative.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // "7a" stops before the end and 9223372036854775808 is out of range; both give nullopt rather
  // than a partial number.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

// The Content-Length of a PUT: one decimal value, however often it is
// repeated, and no transfer coding beside it.
std::optional<int64_t> requestLength(const ServerRequest& req) {
  if (req.Has("Transfer-Encoding")) return std::nullopt;
  std::optional<int64_t> length;
  for (const auto& h : req.headers) {
    if (!AsciiEqualFold(h.name, "Content-Length")) continue;
    auto n = parseLength(TrimSpace(h.value));
    // "7" sent twice gives 7, while "7" and "8" give nullopt. A single header reading "7, 7" is
    // refused too, as it is not all digits.
    if (!n || (length && *length != *n)) return std::nullopt;
    length = n;
  }
  // Still nullopt when the header never appeared, so a PUT without a length is refused like one
  // with a bad length.
  return length;
}

// The date lies within 15 minutes of now, either way, both ends included.
// Compared without a difference: one of two far-apart times would overflow
// it.
bool withinWindow(Time date, Time now) {
  // At 12:00:00 a date of 11:45:00 or 12:15:00 passes and one of 12:15:01 does not.
  constexpr auto kWindow = std::chrono::seconds(900);
  return date >= now - kWindow && date <= now + kWindow;
}

// The key of an object path, or nullopt for a path outside the store.
std::optional<std::string> keyOf(const std::string& path) {
  // The length test comes first: it makes the index below valid and the key non-empty. If the base
  // path is "/secret-store", "/secret-store/a" gives "a", while "/secret-store/" and
  // "/secret-storex/a" give nullopt.
  if (path.size() <= kBasePath.size() + 1 || !path.starts_with(kBasePath) ||
      path[kBasePath.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(kBasePath.size() + 1);
}

// Without a stored role this gives "", for which canRead refuses every key.
std::string roleOf(const ServerRequest& req) {
  auto it = req.context.find(kRoleContextKey);
  return it == req.context.end() ? std::string() : it->second;
}

// Adapts a RemoteStoreHandler to the server's interface and keeps it alive for as long as this
// object exists.
class ServerHandler final : public http::ServerHandler {
 public:
  explicit ServerHandler(std::shared_ptr<const RemoteStoreHandler> h) : h_(std::move(h)) {}
  std::optional<ServerResponse> Head(ServerRequest& head) const override {
    return h_->HandleHead(head);
  }
  // Does not authenticate again: it relies on Head having run on the same request and left the
  // role in its context.
  ServerResponse Serve(ServerRequest req) const override { return h_->HandleRequest(req); }
  // A GET or HEAD of one object whose content the store holds in memory
  // is answered at once; one that would read (and digest) a file, perhaps a
  // large one, waits on a worker. A listing walks the whole store, and a
  // write flushes to disk: those wait too.
  bool Blocks(const ServerRequest& req) const override {
    if (req.path == kBasePath || (req.method != "GET" && req.method != "HEAD")) return true;
    const std::optional<std::string> key = keyOf(req.path);
    // A path outside the store has no key and does not block, since its 404 never touches the
    // store.
    return key && !h_->Store->ReadsQuickly(*key);
  }

 private:
  std::shared_ptr<const RemoteStoreHandler> h_;
};

}  // namespace

// Has three outcomes: an error for a date that cannot be read, an empty optional for an absent
// header, and otherwise the date. Callers must check the outer result before the inner one.
Result<std::optional<Time>> getHeaderDate(const ServerRequest& req, const char* name) {
  auto value = req.Get(name);
  if (!value) return std::optional<Time>();
  auto t = signing::ParseDate(*value);
  if (!t) return std::unexpected(t.error());
  return std::optional<Time>(*t);
}

// W/ stands outside the quotes, so it is removed first; a weak tag then compares like a strong
// one. The digest headers of a PUT are read through here as well.
std::string getHeaderETag(const ServerRequest& req, const char* name) {
  std::string_view tag = TrimSpace(req.Get(name).value_or(""));
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return object_store::unquoteETag(tag);
}

// The slash that ends each prefix matters: without it a node could also read "data/nodes/x". A
// role not named here reads nothing.
bool RemoteStoreHandler::canRead(std::string_view role, std::string_view key) {
  if (role == "master") return true;
  if (role == "node") return key.starts_with("data/node/");
  if (role == "client") return key.starts_with("data/client/");
  return false;
}

// Returns the role of the access key that signed the request, and only after VerifyRequest has
// accepted the signature. Every failure has the permission kind, and HandleHead turns it into a
// 401.
Result<std::string> RemoteStoreHandler::authenticate(const ServerRequest& req, Time now) const {
  auto fail = [](std::string text) {
    return std::unexpected(Error(std::move(text), ErrorKind::kPermission));
  };
  if (!req.Has("Authorization")) return fail("Authorization error: no Authorization header");
  // One record serves both the date check and the signature check, so the two judge the same
  // headers.
  const signing::Request record = signingRecord(req);
  auto date = signing::extractDateHeader(record);
  if (!date) return fail(Sprintf("Authorization error: %v", date.error().text()));
  // Limits how long a signed request stays usable. A client whose clock is more than 15 minutes
  // off has its requests refused.
  if (!withinWindow(*date, now)) return fail("Authorization error: request date is out of range");
  const std::string authorization = firstHeader(req, "Authorization");
  auto auth = signing::Parse(authorization);
  if (!auth) return fail(auth.error().text());
  // The key ID is what precedes the first slash: "ID/rest" gives "ID". Without a slash it is the
  // whole credential, and a leading slash gives the empty ID refused below.
  const std::string keyID = auth->Credential.substr(0, auth->Credential.find('/'));

  auto isSigned = [&](std::string_view name) {
    for (const auto& h : auth->SignedHeaders) {
      if (h == name) return true;
    }
    return false;
  };
  // Unsigned, these values could change on the way with the signature still matching. The
  // modification time has to be signed only when it is sent, since a read has none.
  if (!isSigned("date") || !isSigned(kHeaderContentSHA256) ||
      (req.Has(kHeaderContentModTime) && !isSigned(kHeaderContentModTime))) {
    return fail("Authorization error: required headers are missing or not signed");
  }
  if (keyID.empty()) {
    return fail("Authorization error: invalid Credential format in the Authorization header");
  }
  // Points into AccessKeys, so no copy of the secret is made. If an ID occurs twice, the first
  // entry wins.
  const AccessKey* key = nullptr;
  for (const auto& k : AccessKeys) {
    if (k.AccessKeyID == keyID) {
      key = &k;
      break;
    }
  }
  if (!key) return fail("Authorization error: access key not found");
  const std::string payloadHash = firstHeader(req, kHeaderContentSHA256);
  // Being named among the signed headers does not prove that a header was sent, so its value is
  // checked on its own.
  if (payloadHash.empty()) {
    return fail(
        "Authorization error: content SHA256 hash is not specified in x-nuvra-content-sha256 "
        "header");
  }
  // Checks the hash that the client declared; the body itself plays no part here.
  if (auto st = signing::VerifyRequest(record, key->AccessKeyID, key->SecretAccessKey, payloadHash,
                                       authorization);
      !st) {
    return fail(st.error().text());
  }
  return key->Role;
}

ServerResponse RemoteStoreHandler::Handle(ServerRequest req) const {
  // HandleHead writes the role into req and HandleRequest reads it there, so both must be given
  // the same object.
  if (auto early = HandleHead(req)) return std::move(*early);
  return HandleRequest(req);
}

// nullopt lets the request go on to HandleRequest; an answer ends it here.
std::optional<ServerResponse> RemoteStoreHandler::HandleHead(ServerRequest& head) const {
  auto role = authenticate(head, now());
  if (!role) return httpError(role.error().text(), 401);
  head.context[kRoleContextKey] = *role;
  if (head.path == kBasePath) {
    if (head.method != "GET") return httpError("Only GET method is allowed for ListObjects", 405);
    return std::nullopt;
  }
  const std::optional<std::string> key = keyOf(head.path);
  if (!key) return httpError("Incorrect context", 404);
  const bool writes = head.method == "PUT" || head.method == "DELETE";
  // Access is judged before the form of the key, so a caller without access gets 401 whether the
  // key is well formed or not. Writing is for the master role alone, even below a prefix that
  // another role can read.
  if (!canRead(*role, *key) || (writes && *role != "master")) {
    return httpError("Authorization error: Access denied", 401);
  }
  if (auto st = checkKey(*key); !st) return httpError(st.error().text(), 400);
  // Unsupported methods pass here as well and are turned away in handleObject.
  if (head.method != "PUT") return std::nullopt;
  // The body must be readable as it is sent: its length known up front and
  // the bytes themselves the content.
  if (head.Has("Content-Encoding")) {
    return httpError("Content-Encoding is not allowed in the request", 400);
  }
  // Only the form of the length is judged here; handleObjectPut compares it with the bytes
  // received.
  if (!requestLength(head)) return httpError("Content-Length is invalid in the request", 400);
  return std::nullopt;
}

ServerResponse RemoteStoreHandler::HandleRequest(const ServerRequest& req) const {
  const std::string role = roleOf(req);
  if (req.path == kBasePath) return handleListObjects(req, role);
  const std::optional<std::string> key = keyOf(req.path);
  if (!key) return httpError("Incorrect context", 404);
  return handleObject(*key, req, role);
}

// Warns once per key for the life of this handler, however often the store is listed. Listings may
// run at the same time, so the set has a lock, which is released before logging.
void RemoteStoreHandler::reportBadKey(const std::string& key, const Error& why) const {
  {
    std::lock_guard lock(reportedLock_);
    if (!reported_.insert(key).second) return;
  }
  logger.Warnf(
      "The secret store holds the key %q, which breaks the key rule (%v): it is left out "
      "of every listing",
      key, why);
}

ServerResponse RemoteStoreHandler::handleListObjects(const ServerRequest& req,
                                                     const std::string& role) const {
  if (req.method != "GET") return httpError("Only GET method is allowed for ListObjects", 405);
  const std::string prefix = signing::QueryValue(req.rawQuery, "pref");
  if (auto st = checkKey(prefix); !st) return httpError(st.error().text(), 400);
  auto listed = Store->ListObjects(prefix);
  ServerResponse res;
  if (!listed) {
    storeError(res, listed.error(), 500);
    return res;
  }
  // Starts as an array because a default JSON value is null: an empty listing then reads [] to the
  // client.
  nlohmann::ordered_json contents = nlohmann::ordered_json::array();
  for (const auto& info : *listed) {
    // The prefix may reach beyond what the role can read. Such entries are dropped silently, so a
    // node that lists everything gets only its own keys and no error.
    if (!canRead(role, info.Name)) continue;
    // A key that breaks the rule could not be fetched anyway, since handleObject answers it with
    // 400; one such key does not spoil the listing.
    if (auto st = checkKey(info.Name); !st) {
      reportBadKey(info.Name, st.error());
      continue;
    }
    contents.push_back(object_store::ObjectInfoToJSON(info));
  }
  nlohmann::ordered_json body;
  body["contents"] = std::move(contents);
  // One name that is not valid UTF-8 makes the encoding throw, and then the whole listing is
  // answered with 500.
  if (auto st = handleObjectOutput(body, res); !st) httpError(res, st.error().text(), 500);
  return res;
}

ServerResponse RemoteStoreHandler::handleObject(const std::string& key, const ServerRequest& req,
                                                const std::string& role) const {
  const bool writes = req.method == "PUT" || req.method == "DELETE";
  // The same test as in HandleHead, made on the role from the context, so a request that skipped
  // that stage is refused here.
  if (!canRead(role, key) || (writes && role != "master")) {
    return httpError("Authorization error: Access denied", 401);
  }
  if (auto st = checkKey(key); !st) return httpError(st.error().text(), 400);
  // Both dates are parsed before the store is asked, so a malformed one gives 400 even for an
  // absent object.
  auto ifUnmodifiedSince = getHeaderDate(req, "If-Unmodified-Since");
  if (!ifUnmodifiedSince) return httpError(ifUnmodifiedSince.error().text(), 400);
  auto ifModifiedSince = getHeaderDate(req, "If-Modified-Since");
  if (!ifModifiedSince) return httpError(ifModifiedSince.error().text(), 400);
  const std::string ifMatch = getHeaderETag(req, "If-Match");
  const std::string ifNoneMatch = getHeaderETag(req, "If-None-Match");

  ServerResponse res;
  // The content is shared with the store: many clients reading one large
  // object at once hold it once.
  Result<SharedObject> current = Store->GetSharedObject(key);
  // Absence is not yet a failure, because a PUT may create the object.
  if (!current && !object_store::IsNotExist(current.error())) {
    storeError(res, current.error(), 500);
    return res;
  }
  // Comes before the preconditions: a GET with If-Match on an absent object gives 404, not 412.
  if (!current && req.method != "PUT") return httpError(current.error().text(), 404);
  // Points into current, which is moved from for GET and HEAD below, so object must not be used
  // after that.
  const SharedObject* object = current ? &*current : nullptr;
  if (object) setObjectHeaders(res, object->Info);
  const std::string sha = object ? object->Info.SHA256hash : "";

  // "*" matches any existing object. A PUT with If-Match on an absent key therefore fails instead
  // of creating it.
  if (!ifMatch.empty() && (!object || (ifMatch != "*" && ifMatch != sha))) {
    httpError(res, "If-Match precondition failed", 412);
    return res;
  }
  // With "*" a PUT succeeds only if the object does not exist yet. With the current hash a read
  // gives 304, which keeps the object's headers but has no body.
  if (!ifNoneMatch.empty() && object && (ifNoneMatch == "*" || ifNoneMatch == sha)) {
    if (req.method == "GET" || req.method == "HEAD") {
      res.status = 304;
      return res;
    }
    if (writes) {
      httpError(res, "If-None-Match precondition failed", 412);
      return res;
    }
  }
  if (*ifUnmodifiedSince && object && object->Info.ModTime > **ifUnmodifiedSince) {
    httpError(res, "If-Unmodified-Since precondition failed", 412);
    return res;
  }
  if (req.method == "GET" || req.method == "HEAD") {
    // current surely holds an object here, since a read of an absent one was answered with 404
    // above.
    handleObjectGetHead(req, res, std::move(*current), *ifModifiedSince);
  } else if (req.method == "PUT") {
    handleObjectPut(key, req, res);
  } else if (req.method == "DELETE") {
    handleObjectDelete(key, res);
  } else {
    httpError(res, "Only GET, PUT, or DELETE methods are allowed for objects", 405);
  }
  return res;
}

void RemoteStoreHandler::handleObjectGetHead(const ServerRequest& req, ServerResponse& res,
                                             SharedObject current,
                                             std::optional<Time> ifModifiedSince) const {
  if (ifModifiedSince && current.Info.ModTime < *ifModifiedSince) {
    res.status = 304;
    return;
  }
  // A Range header is not served: the answer is always the whole object.
  res.status = 200;
  // The headers, size included, are already set by handleObject, so HEAD needs nothing more.
  if (req.method == "HEAD") return;
  // Hands over the shared content without copying the bytes.
  res.sharedBody = std::move(current.Content);
}

void RemoteStoreHandler::handleObjectPut(const std::string& key, const ServerRequest& req,
                                         ServerResponse& res) const {
  // The server's clock dates the object unless the client sent a time of its own.
  Time modTime = now();
  if (auto text = req.Get(kHeaderContentModTime)) {
    auto t = object_store::ParseModTime(*text);
    if (!t) return httpError(res, t.error().text(), 400);
    modTime = *t;
  }
  const std::optional<int64_t> length = requestLength(req);
  // The length is never negative here, because parseLength refuses a sign, so the cast keeps its
  // value.
  if (!length || static_cast<uint64_t>(*length) != req.body.size()) {
    return httpError(res, "Content-Length is invalid in the request", 400);
  }
  const std::string md5 = getHeaderETag(req, "Content-MD5");
  const std::string sha = getHeaderETag(req, kHeaderContentSHA256);
  // One digest is enough, but each one that is sent must match the body.
  if (md5.empty() && sha.empty()) {
    return httpError(res, "Neither content MD5 nor SHA256 sum header is present in the request",
                     400);
  }
  if (!md5.empty() && md5 != md5sum(req.body)) {
    return httpError(res, "Content MD5 sum is different", 400);
  }
  // Ties the body to the signature: authenticate verified this declared hash, and here the bytes
  // are held to it.
  if (!sha.empty() && sha != object_store::sha256sum(req.body)) {
    return httpError(res, "Content SHA256 sum is different", 400);
  }
  // Reached only after every check has passed, so a refused PUT leaves the store as it was.
  if (auto st = Store->PutObject(key, req.body, modTime); !st) {
    return storeError(res, st.error(), 500);
  }
  res.status = 200;
  res.body.clear();
}

// handleObject has already answered 404 if the object was absent when it looked.
void RemoteStoreHandler::handleObjectDelete(const std::string& key, ServerResponse& res) const {
  if (auto st = Store->DeleteObject(key); !st) return storeError(res, st.error(), 500);
  res.status = 204;
}

std::shared_ptr<const http::ServerHandler> NewServerHandler(
    std::shared_ptr<const RemoteStoreHandler> handler) {
  return std::make_shared<ServerHandler>(std::move(handler));
}

}  // namespace nuvra::agent_store
