/*
 * Serves object storage over HTTP on loopback, with buckets, objects and unfinished uploads held
 * in memory. Requests enter through serve, which takes mu_, logs the call, checks the bearer token
 * and routes by path prefix; the handlers and helpers below it run under that lock and must not
 * take it again. Content is stored through put, which gives it a new generation, and document
 * renders the metadata from the stored object. Tokens come from AddToken or from a signed grant
 * checked by serveToken. The other public setters plan failures, page sizes and replacements that
 * later requests run into.
 */
#include "testing/fake-gcs/fake_gcs.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "platform/digest/digest.h"
#include "platform/http/date.h"
#include "testing/testutil/loopback.h"

namespace nuvra::fake_gcs {
namespace {

using nlohmann::json;

// Returns the 16 raw digest bytes, not text. MD5Hex turns them into hex and document into base64.
std::string MD5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Works in UTC, which the trailing Z states. The milliseconds are split off first because strftime
// has no field for them: 1005 ms gives second 1 and ".005Z".
std::string RFC3339(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return std::string(buf) + frac;
}

void Fail(httplib::Response& res, int status, const std::string& message,
          const std::string& reason) {
  res.status = status;
  res.set_content(json{{"error",
                        {{"code", status},
                         {"message", message},
                         {"errors", json::array({{{"message", message}, {"reason", reason}}})}}}}
                      .dump(),
                  "application/json");
}

// JWT parts use the URL alphabet without padding, so both are restored before decoding: six
// characters such as "YWJjZA" get "==" and decode to "abcd". The parameter is a copy because it is
// edited in place.
std::optional<std::string> FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  auto out = Base64Decode(s);
  if (!out) return std::nullopt;
  return *out;
}

// A PEM that does not parse leaves key null and gives false. The BIO reads publicPEM in place, so
// the string has to outlive it.
bool VerifyRS256(const std::string& publicPEM, const std::string& data, const std::string& sig) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL returns 0 for a wrong signature and can return negative values for other errors, which
  // would count as true, hence the comparisons with 1.
  return key && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                          sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace

// One handler serves all four methods, so serve and the functions below it check the method
// themselves. Routes and limits are in place before listening starts.
FakeGCS::FakeGCS() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  // 64 << 20 is 67108864 bytes. httplib refuses larger bodies itself, so such a request does not
  // reach serve and is not logged.
  server_->set_payload_max_length(64 << 20);
  port_ = testutil::ServeOnLoopback(*server_, serving_);
}

// Handlers use this object through the captured pointer, so the destructor waits for the server to
// finish before members go away.
FakeGCS::~FakeGCS() {
  server_->stop();
  serving_.wait();
}

std::string FakeGCS::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
std::string FakeGCS::MD5Hex(const std::string& content) { return digest::HexEncode(MD5(content)); }

std::string FakeGCS::TokenURL() const { return URL() + "token"; }

void FakeGCS::CreateBucket(const std::string& bucket) {
  std::lock_guard lock(mu_);
  // operator[] creates the bucket if it is absent and leaves the objects of an existing one alone.
  buckets_[bucket];
}

void FakeGCS::AddToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.push_back(token);
}

void FakeGCS::SetServiceAccount(const std::string& email, const std::string& publicKeyPEM) {
  std::lock_guard lock(mu_);
  accountEmail_ = email;
  accountKey_ = publicKeyPEM;
}

void FakeGCS::SetPageSize(int size) {
  std::lock_guard lock(mu_);
  pageSize_ = size;
}

// Lasts until the next upload to that name, since put sets the flag again.
void FakeGCS::DropMD5(const std::string& bucket, const std::string& name) {
  std::lock_guard lock(mu_);
  buckets_[bucket][name].HasMD5 = false;
}

// Works once: serveObjects swaps the content after the next metadata read of the object and then
// forgets the entry. The key has to be built the same way there.
void FakeGCS::ReplaceAfterAttrs(const std::string& bucket, const std::string& name,
                                const std::string& content) {
  std::lock_guard lock(mu_);
  replaceAfterAttrs_[bucket + "/" + name] = content;
}

// Simple uploads and the last step of resumable ones draw on the same counter; starting a session
// or sending a middle chunk does not.
void FakeGCS::FailUploadCompletion(int count) {
  std::lock_guard lock(mu_);
  failCompletions_ = count;
}

// Uses find because operator[] would create the bucket or object asked for. The result is a copy,
// so later uploads do not change it.
std::optional<StoredObject> FakeGCS::Get(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.find(name);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

std::vector<Call> FakeGCS::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The method has to match exactly, and part may be found in the path or in the query text that
// serve rebuilds.
int FakeGCS::Count(const std::string& method, const std::string& part) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) {
    n += c.Method == method &&
         (c.Path.find(part) != std::string::npos || c.Query.find(part) != std::string::npos);
  }
  return n;
}

void FakeGCS::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Needs mu_ held. Generations come from one counter for all buckets, so an object deleted and
// uploaded again gets a higher number than before. operator[] would create a missing bucket, so
// serveUpload checks for it first.
std::string FakeGCS::put(const std::string& bucket, const std::string& name,
                         std::string content) {
  StoredObject& o = buckets_[bucket][name];
  o.Content = std::move(content);
  o.Generation = nextGeneration_++;
  o.Updated = std::chrono::system_clock::now();
  o.HasMD5 = true;
  return document(bucket, name);
}

// The object has to exist, as at() throws otherwise. Size and generation are strings, the form
// Google's JSON APIs use for 64-bit integers. One time is kept per object, so timeCreated moves
// with each upload.
std::string FakeGCS::document(const std::string& bucket, const std::string& name) const {
  const StoredObject& o = buckets_.at(bucket).at(name);
  json j = {{"kind", "storage#object"},
            {"bucket", bucket},
            {"name", name},
            {"size", std::to_string(o.Content.size())},
            {"generation", std::to_string(o.Generation)},
            {"updated", RFC3339(o.Updated)},
            {"timeCreated", RFC3339(o.Updated)}};
  if (o.HasMD5) j["md5Hash"] = Base64Encode(MD5(o.Content));
  return j.dump();
}

void FakeGCS::serve(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  // Rebuilt from the decoded parameters in key order, so it can differ from the text sent:
  // "?b=1&a=2" is logged as "a=2&b=1".
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  // Logged before the checks, so tests can count refused requests as well.
  calls_.push_back({req.method, req.path, query});
  // Comes before the bearer check, because a client asking for a token has none yet.
  if (req.path == "/token") return serveToken(req, res);
  const std::string auth = req.get_header_value("Authorization");
  bool known = false;
  for (const std::string& t : tokens_) known = known || auth == "Bearer " + t;
  if (!known) {
    return Fail(res, 401, "Anonymous caller does not have storage.objects.get access.",
                "required");
  }
  // 16 is the length of "/upload/session/", so what remains is the session id. Session requests
  // need a bearer token like the others.
  if (req.path.starts_with("/upload/session/")) {
    return serveChunk(req.path.substr(16), req, res);
  }
  if (req.path.starts_with("/upload/storage/v1/b/")) return serveUpload(req, res);
  if (req.path.starts_with("/storage/v1/b/")) return serveObjects(req, res);
  Fail(res, 404, "Not Found", "notFound");
}

// Expects header.claims.signature. d1 and d2 are the first and last dots, and equal positions mean
// there is just one, so a part is missing.
void FakeGCS::serveToken(const httplib::Request& req, httplib::Response& res) {
  const std::string assertion = req.get_param_value("assertion");
  const size_t d1 = assertion.find('.');
  const size_t d2 = assertion.rfind('.');
  if (req.method != "POST" ||
      req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer" ||
      d1 == std::string::npos || d1 == d2) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant"})", "application/json");
    return;
  }
  auto header = FromBase64URL(assertion.substr(0, d1));
  auto claims = FromBase64URL(assertion.substr(d1 + 1, d2 - d1 - 1));
  auto sig = FromBase64URL(assertion.substr(d2 + 1));
  // A part that fails to decode becomes a null value and one that fails to parse a discarded
  // value; neither is an object, so both end in the refusal below.
  const json h = header ? json::parse(*header, nullptr, false) : json();
  const json c = claims ? json::parse(*claims, nullptr, false) : json();
  // The order matters: value() throws on anything but an object, so the is_object tests come
  // first, and sig is dereferenced only after it is known to be set. The signature covers the
  // encoded text before the last dot, not the decoded parts.
  const bool ok = sig && h.is_object() && c.is_object() && h.value("alg", "") == "RS256" &&
                  c.value("iss", "") == accountEmail_ && c.value("aud", "") == TokenURL() &&
                  c.value("scope", "").find("devstorage") != std::string::npos &&
                  VerifyRS256(accountKey_, assertion.substr(0, d2), *sig);
  if (!ok) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
                    "application/json");
    return;
  }
  const std::string token = "ya29.fake-" + std::to_string(nextID_++);
  // From here on serve accepts the token.
  tokens_.push_back(token);
  res.set_content(json{{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}}
                      .dump(),
                  "application/json");
}

void FakeGCS::serveUpload(const httplib::Request& req, httplib::Response& res) {
  // /upload/storage/v1/b/<bucket>/o
  const std::string rest = req.path.substr(21);
  // For "/upload/storage/v1/b/media/o" rest is "media/o", slash is 5 and the bucket is "media".
  // The prefix has 21 characters.
  const size_t slash = rest.find('/');
  const std::string bucket = rest.substr(0, slash);
  const std::string name = req.get_param_value("name");
  // The npos test precedes rest.substr(slash), which would throw without a slash.
  if (req.method != "POST" || slash == std::string::npos || rest.substr(slash) != "/o" ||
      name.empty()) {
    return Fail(res, 400, "Bad upload request", "invalid");
  }
  if (buckets_.count(bucket) == 0) {
    return Fail(res, 404, "The specified bucket does not exist.", "notFound");
  }
  const std::string type = req.get_param_value("uploadType");
  if (type == "media") {
    // Fails before put, so the object keeps its previous content and generation.
    if (failCompletions_ > 0) {
      failCompletions_--;
      return Fail(res, 503, "Backend Error", "backendError");
    }
    res.set_content(put(bucket, name, req.body), "application/json");
    return;
  }
  // Only opens a session: the object name comes from the query, and nothing is visible in the
  // bucket until the last chunk. The client sends its chunks to the absolute URL in Location.
  if (type == "resumable") {
    const std::string id = std::to_string(nextID_++);
    sessions_[id] = Session{bucket, name, ""};
    res.set_header("Location", URL() + "upload/session/" + id);
    res.set_content("", "text/plain");
    return;
  }
  Fail(res, 400, "Unknown uploadType", "invalid");
}

void FakeGCS::serveChunk(const std::string& id, const httplib::Request& req,
                         httplib::Response& res) {
  auto s = sessions_.find(id);
  if (req.method != "PUT" || s == sessions_.end()) {
    return Fail(res, 404, "No such upload session", "notFound");
  }
  // "bytes <first>-<last>/<total or *>" or "bytes */<total>"
  const std::string range = req.get_header_value("Content-Range");
  const size_t slash = range.find('/');
  if (!range.starts_with("bytes ") || slash == std::string::npos) {
    return Fail(res, 400, "Bad Content-Range", "invalid");
  }
  const std::string span = range.substr(6, slash - 6);
  const std::string total = range.substr(slash + 1);
  // A span of "*" carries no bytes. With a total it finishes the upload, and with "*" it asks how
  // much has arrived.
  if (span != "*") {
    const size_t dash = span.find('-');
    const size_t first = std::stoull(span.substr(0, dash));
    const size_t last = std::stoull(span.substr(dash + 1));
    // A chunk has to begin where the held content ends, so gaps and repeats are refused. last is
    // inclusive: 0-4 means 5 bytes. A refused chunk leaves the session as it was.
    if (first != s->second.content.size() || last + 1 - first != req.body.size()) {
      return Fail(res, 400, "Chunk out of order", "invalid");
    }
    s->second.content += req.body;
  }
  // An unknown total means more is to come. The range ends at the last byte held: after 5 bytes it
  // is "bytes=0-4".
  if (total == "*") {
    res.status = 308;
    res.set_header("Range", "bytes=0-" + std::to_string(s->second.content.size() - 1));
    return;
  }
  if (std::stoull(total) != s->second.content.size()) {
    return Fail(res, 400, "Upload size mismatch", "invalid");
  }
  if (failCompletions_ > 0) {
    failCompletions_--;
    return Fail(res, 503, "Backend Error", "backendError");
  }
  // The content is moved out first because erase destroys the session. A later request to the same
  // URL gets 404.
  Session done = std::move(s->second);
  sessions_.erase(s);
  res.set_content(put(done.bucket, done.name, std::move(done.content)), "application/json");
}

void FakeGCS::serveObjects(const httplib::Request& req, httplib::Response& res) {
  // /storage/v1/b/<bucket>/o[/<name>]
  const std::string rest = req.path.substr(14);
  const size_t slash = rest.find('/');
  const std::string bucket = rest.substr(0, slash);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) {
    return Fail(res, 404, "The specified bucket does not exist.", "notFound");
  }
  // As above, the npos test has to come before substr(slash).
  if (slash == std::string::npos || !rest.substr(slash).starts_with("/o")) {
    return Fail(res, 404, "Not Found", "notFound");
  }
  // For "media/o/a/b.txt" tail is "/a/b.txt", so the object name "a/b.txt" keeps its slashes.
  const std::string tail = rest.substr(slash + 2);
  if (tail.empty() && req.method == "GET") {
    const std::string prefix = req.get_param_value("prefix");
    const std::string token = req.get_param_value("pageToken");
    json items = json::array();
    std::string next;
    // The map is sorted, so names with the prefix lie together and the scan stops at the first
    // without it. A page token is the name the next page begins with; max falls back to the prefix
    // when there is none.
    for (auto it = b->second.lower_bound(std::max(prefix, token)); it != b->second.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      // Tested after the prefix and before adding, so a token is given only if another matching
      // object exists. With a page size of 2 and a1, a2, a3, the first page holds a1 and a2 and
      // its token is a3.
      if (static_cast<int>(items.size()) == pageSize_) {
        next = it->first;
        break;
      }
      // document returns text, which is parsed again so that it nests as an object and not as a
      // string.
      items.push_back(json::parse(document(bucket, it->first)));
    }
    json answer = {{"kind", "storage#objects"}};
    if (!items.empty()) answer["items"] = items;
    if (!next.empty()) answer["nextPageToken"] = next;
    res.set_content(answer.dump(), "application/json");
    return;
  }
  // Refuses paths such as "/other", whose tail is "ther", and "/o/", which has no name.
  if (!tail.starts_with("/") || tail.size() < 2) return Fail(res, 404, "Not Found", "notFound");
  const std::string name = tail.substr(1);
  auto o = b->second.find(name);
  if (o == b->second.end()) return Fail(res, 404, "No such object: " + bucket + "/" + name, "notFound");
  if (req.method == "DELETE") {
    b->second.erase(o);
    res.status = 204;
    return;
  }
  if (req.get_param_value("alt") == "media") {
    // A reader can pin the generation it saw in the metadata. If the object was replaced in
    // between, the pinned download gets 404 and not the new content.
    if (req.has_param("generation") &&
        std::to_string(o->second.Generation) != req.get_param_value("generation")) {
      return Fail(res, 404, "No such object: " + bucket + "/" + name, "notFound");
    }
    res.set_content(o->second.Content, "application/octet-stream");
    return;
  }
  // The answer is built before the swap, so the client holds the old generation and checksum while
  // its next download meets the new content. That is how a test stages a change between the two
  // reads.
  res.set_content(document(bucket, name), "application/json");
  if (auto r = replaceAfterAttrs_.find(bucket + "/" + name); r != replaceAfterAttrs_.end()) {
    put(bucket, name, r->second);
    replaceAfterAttrs_.erase(r);
  }
}

}  // namespace nuvra::fake_gcs
