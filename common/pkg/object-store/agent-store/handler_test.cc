/*
 * Drives RemoteStoreHandler along two paths. Requests turned into the server's form by serverSide
 * go straight to the handler, which suits exact error texts and values an HTTP parser would stop
 * first; others travel to a running ServedStore, through its client or as raw bytes built by
 * wireForm. Expected statuses and bodies are compared exactly, and the store is often read
 * directly afterwards to see what a request really did. A request is signed first and altered
 * afterwards, so the order of those two steps decides whether a test exercises the signature check
 * or a later one.
 */
#include "common/pkg/object-store/agent-store/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/pkg/object-store/agent-store/test_server.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "common/pkg/object-store/multi_store.h"
#include "common/pkg/object-store/object_info_json.h"
#include "platform/url/url.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/memory.h"
#include "testing/testutil/raw_tls.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::agent_store {
namespace {

using namespace std::chrono_literals;
using object_store::Time;
using testing::kClientKey;
using testing::kMasterKey;
using testing::kNodeKey;
using testing::Signed;

// This is 2025-12-15 08:05:09 UTC, the moment that the header checks below spell out as text. It
// has no fraction of a second, so it survives the trip through the date headers unchanged.
const Time kTime = Time(std::chrono::seconds(1765785909));
// Port 1 is never dialled: requests built on this base go only through serverSide, which drops the
// scheme and the host.
constexpr char kBase[] = "https://127.0.0.1:1/secret-store";

// The request as the server's HTTP layer hands it to the handler.
http::ServerRequest serverSide(const http::Request& r) {
  http::ServerRequest req;
  req.method = r.method;
  req.target = r.url.substr(r.url.find('/', r.url.find("://") + 3));
  auto parsed = url::ParseRequestURI(req.target);
  // An ASSERT needs a function returning void, so a malformed test URL ends the whole run here
  // instead.
  if (!parsed) std::abort();
  req.path = parsed->path;
  req.rawQuery = parsed->raw_query;
  // The headers are taken over as signed, with nothing added. A test that wants the handler to see
  // a Content-Length has to append one itself.
  req.headers = r.headers;
  req.body = r.body;
  return req;
}

// The request as it goes over the wire, for a raw connection.
std::string wireForm(const http::Request& r, bool close = false) {
  std::string text = r.method + " " + r.url.substr(r.url.find('/', r.url.find("://") + 3)) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : r.headers) text += h.name + ": " + h.value + "\r\n";
  // No length is written for an empty body. A test that clears the body after signing therefore
  // sends a head without Content-Length and can supply framing headers of its own.
  if (!r.body.empty()) text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  // Written outside r.headers, so it is not part of the signature. It makes the server close after
  // this answer, which is what lets a ReadAll on the connection come to an end.
  if (close) text += "Connection: close\r\n";
  return text + "\r\n" + r.body;
}

// Runs the authentication step alone: no route, role or key rule is applied, and the empty store
// plays no part. The time is an argument, so the checks need no fake clock.
Result<std::string> authenticate(const http::Request& r, Time now) {
  RemoteStoreHandler h({kMasterKey, kNodeKey}, std::make_shared<object_store::InMemStore>());
  return h.authenticate(serverSide(r), now);
}

// The window is 900 seconds, or 15 minutes, to either side of now, both ends included: 900 passes
// and 901 fails, for early and late dates alike.
TEST(Authenticate, DateWindowIsInclusive) {
  const Time now = kTime;
  struct Case {
    std::chrono::seconds offset;
    bool accepted;
  };
  for (const Case c : {Case{-900s, true}, Case{900s, true}, Case{0s, true}, Case{-901s, false},
                       Case{901s, false}}) {
    // The request is dated and signed at the shifted time but checked at now, so its signature is
    // right in each case and the date alone decides.
    const http::Request r =
        Signed("GET", std::string(kBase) + "/data/node/x", kNodeKey, {}, "", now + c.offset);
    auto role = authenticate(r, now);
    if (c.accepted) {
      ASSERT_TRUE(role) << c.offset.count() << ": " << role.error().text();
      EXPECT_EQ(*role, "node");
    } else {
      ASSERT_FALSE(role) << c.offset.count();
      EXPECT_EQ(role.error().text(), "Authorization error: request date is out of range");
    }
  }
}

// Dates centuries away (1716 and 1732 here): their distance to now does not
// fit a 64-bit count of nanoseconds, and they fail like any other, also
// when sent to the server.
TEST(Authenticate, DatesCenturiesAwayAreOutOfRange) {
  auto store = std::make_shared<object_store::InMemStore>();
  ASSERT_TRUE(store->PutObject("data/node/x", "x", kTime));
  testing::ServedStore served(store);
  // A signed 64-bit count of nanoseconds reaches about 9.22 billion seconds. Each date fits when
  // counted from 1970, but its distance to kTime does not: 1.77 + 7.5 is already 9.27 billion. A
  // difference that wrapped around would come out negative and could pass for a small one.
  for (const auto at : {std::chrono::seconds(-8'000'000'000), std::chrono::seconds(-7'500'000'000),
                        std::chrono::seconds(-9'200'000'000)}) {
    SCOPED_TRACE(signing::FormatDate(Time(at)));
    const http::Request r =
        Signed("GET", std::string(kBase) + "/data/node/x", kNodeKey, {}, "", Time(at));
    auto role = authenticate(r, kTime);
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().text(), "Authorization error: request date is out of range");

    auto res =
        served.Do(Signed("GET", served.Endpoint() + "/data/node/x", kNodeKey, {}, "", Time(at)));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, 401);
    // Over HTTP the body is the same error text with a line break added, which is why the expected
    // bodies here end in "\n" and the texts from a direct call do not.
    EXPECT_EQ(res->body, "Authorization error: request date is out of range\n");
  }
}

TEST(Authenticate, Refusals) {
  const std::string url = std::string(kBase) + "/data/node/x";
  // Replaces the value without signing again, so the old signature stays. It changes only headers
  // that are already present; a name the request lacks is silently left out.
  auto withHeader = [](http::Request r, const std::string& name, const std::string& value) {
    for (auto& h : r.headers) {
      if (h.name == name) h.value = value;
    }
    return r;
  };
  auto without = [](http::Request r, const std::string& name) {
    std::erase_if(r.headers, [&](const http::Header& h) { return h.name == name; });
    return r;
  };
  const http::Request good = Signed("GET", url, kNodeKey, {}, "", kTime);
  // Relies on Signed putting Authorization last. If that order changed, this and the replacement
  // in onlyDate below would touch another header.
  const std::string auth = good.headers.back().value;
  // The part of the credential after the key ID, from its first slash up to the comma before
  // SignedHeaders. Reusing it keeps the handmade header below well formed, so that it fails for
  // its signed-header list and not for its structure.
  const std::string scope = auth.substr(auth.find('/'), auth.find(',') - auth.find('/'));

  http::Request onlyDate = good;
  // Only the date is listed as signed. The signature is wrong as well, yet the expected error
  // speaks of the headers, so this also pins the order: the list is checked before the signature
  // is compared.
  onlyDate.headers.back().value = "NUVRA-HMAC-SHA256 Credential=node-id" + scope +
                                  ",SignedHeaders=date,Signature=" + std::string(64, '0');
  http::Request unsignedModTime = good;
  // Added after signing, so the header is present but missing from the signed list. Requests
  // without it are accepted, as the date window test shows; once it is there, it has to be signed.
  unsignedModTime.headers.insert(unsignedModTime.headers.begin(),
                                 {kHeaderContentModTime, "2025-12-15T08:05:09Z"});
  // Extra headers handed to Signed are covered by the signature, so changing the value afterwards
  // has to break it, even for a header the handler does not otherwise know.
  http::Request changedHeader =
      Signed("GET", url, kNodeKey, {{"X-Nuvra-Extra", "signed value"}}, "", kTime);
  changedHeader = withHeader(changedHeader, "X-Nuvra-Extra", "other value");

  struct Case {
    const char* what;
    http::Request req;
    std::string err;
  };
  // Each entry departs from a good request in one respect, so that its own check is the one that
  // answers. The two entries with a false secret show the difference between an ID that is not in
  // the key list and a known ID whose signature was made with another secret.
  const std::vector<Case> cases = {
      {"no Authorization", without(good, "Authorization"),
       "Authorization error: no Authorization header"},
      {"no Date", without(good, "Date"),
       "Authorization error: There is no Date header in the request"},
      {"unreadable Date", withHeader(good, "Date", "yesterday"),
       "Authorization error: Error parsing Date header in the request: parsing time "
       "\"yesterday\" as \"Mon, 02 Jan 2006 15:04:05 MST\": cannot parse \"yesterday\" as "
       "\"Mon\""},
      {"malformed Authorization", withHeader(good, "Authorization", "Bearer token"),
       "Authorization error: invalid structure of the Authorizaiton header"},
      {"trailing comma", withHeader(good, "Authorization", auth + ","),
       "Authorization error: invalid structure of the Authorization header"},
      {"required header not signed", onlyDate,
       "Authorization error: required headers are missing or not signed"},
      {"modification time not signed", unsignedModTime,
       "Authorization error: required headers are missing or not signed"},
      {"empty key ID", Signed("GET", url, AccessKey{"", "s", ""}, {}, "", kTime),
       "Authorization error: invalid Credential format in the Authorization header"},
      {"unknown key", Signed("GET", url, AccessKey{"stranger", "s", ""}, {}, "", kTime),
       "Authorization error: access key not found"},
      {"known ID, other secret",
       Signed("GET", url, AccessKey{"node-id", "guess", ""}, {}, "", kTime),
       "Authorization error: signature does not match"},
      {"changed signed header", changedHeader, "Authorization error: signature does not match"},
      {"payload hash changed", withHeader(good, kHeaderContentSHA256, std::string(64, 'a')),
       "Authorization error: signature does not match"},
      {"empty payload hash", withHeader(good, kHeaderContentSHA256, ""),
       "Authorization error: content SHA256 hash is not specified in x-nuvra-content-sha256 "
       "header"},
  };
  for (const auto& c : cases) {
    auto role = authenticate(c.req, kTime);
    ASSERT_FALSE(role) << c.what;
    EXPECT_EQ(role.error().text(), c.err) << c.what;
    // The kind of the error matters as much as its text: callers tell a refusal from other
    // failures through IsPermission, without reading the message.
    EXPECT_TRUE(object_store::IsPermission(role.error())) << c.what;
  }
}

// A store that cannot answer for now.
class UnavailableStore : public object_store::InMemStore {
 public:
  // The error's kind, not its text, is what leads to a 503. Only the reads are replaced here;
  // other calls keep the in-memory behaviour.
  Result<object_store::Object> GetObjectIfModified(const std::string&,
                                                   const std::string&) override {
    return std::unexpected(Error("not in sync yet", ErrorKind::kUnavailable));
  }
  Result<std::vector<object_store::ObjectInfo>> ListObjects(const std::string&) override {
    return std::unexpected(Error("not in sync yet", ErrorKind::kUnavailable));
  }
};

// Gives each test a fresh store, clock and running server with one key per role. The constructor's
// body runs after all members are built, so it fills the store while the server already holds it.
// Tests that need another store or other limits build their own ServedStore instead.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    const std::string content = "content";
    // One object for each key space, and "data/nodes", which shares its beginning with
    // "data/node/" but lies outside it. It would show up for the node role if the role's prefix
    // were compared without the final slash.
    for (const std::string key :
         {"data/master/k", "data/node/k", "data/client/k", "other/k", "data/nodes"}) {
      EXPECT_TRUE(store_->PutObject(key, content, kTime));
    }
  }

  std::string url(const std::string& key) const { return served_.Endpoint() + "/" + key; }
  http::Response send(const http::Request& r) {
    auto res = served_.Do(r);
    // A transport failure is recorded and an empty response returned, so the test goes on to its
    // other checks without dereferencing an error.
    EXPECT_TRUE(res) << res.error().text();
    return res ? *res : http::Response{};
  }

  std::shared_ptr<object_store::InMemStore> store_ = std::make_shared<object_store::InMemStore>();
  // A valid key whose role is none of master, node and client. It authenticates, and then has no
  // key space to read.
  const AccessKey auditor_{"auditor-id", "auditor-secret", "auditor"};
  // The server's clock stands still at the time the test began.
  testutil::FakeClock clock_{std::chrono::system_clock::now()};
  // Declared last because it takes the store and the address of the clock: both must exist before
  // it and outlive it. The clock starts at the real time since requests such as those in Writes
  // are dated with the system clock and must fall within 900 seconds of it.
  testing::ServedStore served_{store_, {kMasterKey, kNodeKey, kClientKey, auditor_}, {}, &clock_};
};

// Each kind of key against each key space: a refusal reads the same
// whether the key exists or not, so it tells nothing about other roles'
// keys.
TEST_F(HandlerTest, RolesKeepToTheirKeys) {
  struct Role {
    AccessKey key;
    std::string readable;  // the space it may read; "*" for all
  };
  // "-" equals none of the spaces below, so the auditor is expected to read nothing at all.
  const Role roles[] = {
      {kMasterKey, "*"}, {kNodeKey, "data/node/"}, {kClientKey, "data/client/"}, {auditor_, "-"}};
  const std::string spaces[] = {"data/master/", "data/node/", "data/client/", "other/"};
  for (const auto& role : roles) {
    for (const auto& space : spaces) {
      const bool mayRead = role.readable == "*" || role.readable == space;
      const bool mayWrite = role.key.Role == "master";
      // The pair is the point of the test: a role outside its space must get 401 for both, while a
      // role inside gets 200 for "k" and 404 for "missing".
      for (const std::string& key : {space + "k", space + "missing"}) {
        const bool exists = key.ends_with("/k");
        SCOPED_TRACE(role.key.Role + " " + key);
        for (const std::string method : {"GET", "HEAD", "DELETE", "PUT"}) {
          if (method == "DELETE" || method == "PUT") {
            // Writes are checked on a key of their own so the reads above
            // see the store as it was.
            if (!mayWrite) {
              http::Response res =
                  send(Signed(method, url(key), role.key, {}, method == "PUT" ? "new" : ""));
              EXPECT_EQ(res.status_code, 401) << method;
              EXPECT_EQ(res.body, method == "HEAD" ? "" : "Authorization error: Access denied\n");
            }
            // The master's writes are left out here, since a PUT would create "missing" and a
            // DELETE would remove "k", spoiling the reads that follow for the same key.
            continue;
          }
          http::Response res = send(Signed(method, url(key), role.key));
          if (!mayRead) {
            EXPECT_EQ(res.status_code, 401) << method;
            if (method == "GET") {
              EXPECT_EQ(res.body, "Authorization error: Access denied\n");
            }
            // A HEAD answer has no body to compare, so the missing ETag is what shows that a
            // refusal gives nothing away about the object.
            EXPECT_FALSE(res.Get("ETag")) << method;
          } else {
            EXPECT_EQ(res.status_code, exists ? 200 : 404) << method;
          }
        }
      }
      // Listing is not refused outside the role's space: it succeeds with the unreadable entries
      // left out, so such a role gets an empty list and no error.
      auto list = served_.Client(role.key)->ListObjects(space);
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_EQ(list->size(), mayRead ? 1u : 0u) << role.key.Role << " lists " << space;
    }
  }
  // A listing keeps the role's entries, in the store's order.
  auto nodeList = served_.Client(kNodeKey)->ListObjects("data");
  ASSERT_TRUE(nodeList);
  // Four stored keys begin with "data": those of master, node and client, and "data/nodes". Only
  // the first under "data/node/" may remain.
  ASSERT_EQ(nodeList->size(), 1u);
  EXPECT_EQ((*nodeList)[0].Name, "data/node/k");

  // The master writes and deletes everywhere.
  auto master = served_.Client(kMasterKey);
  // Comes after the listings, whose expected count of one would be upset by an extra object in a
  // space.
  for (const auto& space : spaces) {
    EXPECT_TRUE(master->PutObject(space + "written", "x", kTime)) << space;
    EXPECT_TRUE(master->DeleteObject(space + "written")) << space;
  }
}

TEST_F(HandlerTest, RefusalsAreRecognisedByTheClient) {
  auto node = served_.Client(kNodeKey);
  auto put = node->PutObject("data/node/node.tgz", "x", kTime);
  ASSERT_FALSE(put);
  EXPECT_TRUE(object_store::IsPermission(put.error())) << put.error().text();
  auto get = node->GetObject("data/master/manifest.yaml");
  ASSERT_FALSE(get);
  // The client's error text holds the code, the status line's wording and then the body as sent,
  // including its final line break.
  EXPECT_EQ(get.error().text(),
            "Error response status code 401(401 Unauthorized): Authorization error: Access "
            "denied\n");
  // The key names itself master, but the role comes from the server's own list, where this ID does
  // not appear.
  auto stranger = served_.Client(AccessKey{"stranger", "s", "master"});
  auto refused = stranger->ListObjects("");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(object_store::IsPermission(refused.error()));
  EXPECT_NE(refused.error().text().find("access key not found"), std::string::npos);
}

TEST_F(HandlerTest, ConditionalRequests) {
  // The ETag is the SHA-256 of the content, so the expected tag can be worked out here without
  // asking the server first.
  const std::string sha = object_store::sha256sum("content");
  const std::string key = "data/node/k";
  // The steps are whole seconds because the date header carries nothing finer. An equal date
  // passes both conditions: the object counts as modified since it and also as unmodified since
  // it. Only a date one second later gives 304 for If-Modified-Since, and only one a second
  // earlier gives 412 for If-Unmodified-Since.
  const std::string earlier = signing::FormatDate(kTime - 1s);
  const std::string same = signing::FormatDate(kTime);
  const std::string later = signing::FormatDate(kTime + 1s);
  struct Case {
    std::string method;
    std::string key;
    std::vector<http::Header> headers;
    int status;
    std::string body;
  };
  // A matching If-None-Match means 304 for GET and HEAD but 412 for PUT and DELETE. Quotes and a
  // "W/" are dropped before comparing, but a list is taken as one tag, so the hash followed by ",
  // other" matches nothing and the content is sent. "*" stands for an object that exists: on a
  // missing key If-None-Match lets the GET go on to its 404, while If-Match stops the PUT with
  // 412.
  const std::vector<Case> cases = {
      {"GET", key, {{"If-None-Match", sha}}, 304, ""},
      {"GET", key, {{"If-None-Match", "\"" + sha + "\""}}, 304, ""},
      {"GET", key, {{"If-None-Match", "W/\"" + sha + "\""}}, 304, ""},
      {"HEAD", key, {{"If-None-Match", sha}}, 304, ""},
      {"GET", key, {{"If-None-Match", "*"}}, 304, ""},
      {"GET", key, {{"If-None-Match", "other"}}, 200, "content"},
      {"GET", key, {{"If-None-Match", sha + ", other"}}, 200, "content"},
      {"PUT", key, {{"If-None-Match", sha}}, 412, "If-None-Match precondition failed\n"},
      {"DELETE", key, {{"If-None-Match", "*"}}, 412, "If-None-Match precondition failed\n"},
      {"GET", "data/node/missing", {{"If-None-Match", "*"}}, 404, "file does not exist\n"},
      {"GET", key, {{"If-Match", sha}}, 200, "content"},
      {"GET", key, {{"If-Match", "*"}}, 200, "content"},
      {"GET", key, {{"If-Match", "other"}}, 412, "If-Match precondition failed\n"},
      {"PUT", "data/node/missing", {{"If-Match", "*"}}, 412, "If-Match precondition failed\n"},
      {"GET", key, {{"If-Modified-Since", same}}, 200, "content"},
      {"GET", key, {{"If-Modified-Since", earlier}}, 200, "content"},
      {"GET", key, {{"If-Modified-Since", later}}, 304, ""},
      {"GET",
       key,
       {{"If-Modified-Since", "soon"}},
       400,
       "parsing time \"soon\" as \"Mon, 02 Jan 2006 15:04:05 MST\": cannot parse \"soon\" as "
       "\"Mon\"\n"},
      {"GET",
       key,
       {{"If-Unmodified-Since", earlier}},
       412,
       "If-Unmodified-Since precondition failed\n"},
      {"GET", key, {{"If-Unmodified-Since", same}}, 200, "content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.key + " " + c.headers[0].name + ": " + c.headers[0].value);
    // The master signs throughout, so that PUT and DELETE get past the role check and the
    // condition is what decides.
    http::Response res =
        send(Signed(c.method, url(c.key), kMasterKey, c.headers, c.method == "PUT" ? "new" : ""));
    EXPECT_EQ(res.status_code, c.status);
    EXPECT_EQ(res.body, c.method == "HEAD" ? "" : c.body);
    // The missing key has no object to describe, and the unreadable date is refused with 400, so
    // neither is held to these headers.
    if (c.key == key && c.status != 400) {
      // The object's headers go with every answer that got as far as the
      // object, with the error's own content type on refusals.
      EXPECT_EQ(res.Get("ETag").value_or(""), sha);
      EXPECT_EQ(res.Get(kHeaderContentSHA256).value_or(""), sha);
      EXPECT_EQ(res.Get(kHeaderContentModTime).value_or(""), "2025-12-15T08:05:09Z");
      EXPECT_EQ(res.Get("Last-Modified").value_or(""), "Mon, 15 Dec 2025 08:05:09 UTC");
      // The seven bytes of "content", reported by this header even where the answer itself has no
      // body, as with 304 and HEAD.
      EXPECT_EQ(res.Get(kHeaderContentLength).value_or(""), "7");
      if (c.status == 412) {
        EXPECT_EQ(res.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      } else if (c.status == 200) {
        EXPECT_EQ(res.Get("Content-Type").value_or(""), "application/octet-stream");
      }
    }
  }
  // Nothing above changed the object.
  auto got = store_->GetObject(key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "content");
}

TEST_F(HandlerTest, Writes) {
  const std::string key = "data/master/new.yaml";
  struct Case {
    const char* what;
    http::Request req;
    int status;
    std::string body;
  };
  const std::string content = "new content";
  // A payloadHash given here is signed along with the rest. Authentication then accepts the
  // request, and a false hash is found only when the body is compared with it, giving 400 and not
  // 401.
  auto put = [&](std::vector<http::Header> headers, std::string payloadHash = "") {
    return Signed("PUT", url(key), kMasterKey, std::move(headers), content,
                  std::chrono::system_clock::now(), std::move(payloadHash));
  };
  http::Request chunked = put({{"Transfer-Encoding", "chunked"}});
  // The "no digest" entry sends a pair of quotes as the hash. That is not empty for
  // authentication, which would refuse an empty one, yet it counts as no digest afterwards. The
  // out-of-range times lie outside September 1677 to April 2262, the span that signed 64-bit
  // nanoseconds counted from 1970 can hold; they must be refused, not wrapped to some other date.
  const std::vector<Case> cases = {
      {"MD5 in Base64", put({{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}), 400,
       "Content MD5 sum is different\n"},
      {"hash of other bytes", put({}, object_store::sha256sum("other")), 400,
       "Content SHA256 sum is different\n"},
      {"no digest", put({}, "\"\""), 400,
       "Neither content MD5 nor SHA256 sum header is present in the request\n"},
      {"unreadable time", put({{kHeaderContentModTime, "noon"}}), 400,
       "parsing time \"noon\" as RFC 3339: cannot parse\n"},
      {"chunked", chunked, 400, "Content-Length is invalid in the request\n"},
      {"time before the range", put({{kHeaderContentModTime, "1677-01-01T00:00:00Z"}}), 400,
       "parsing time \"1677-01-01T00:00:00Z\": year out of range\n"},
      {"time after the range", put({{kHeaderContentModTime, "9999-12-31T23:59:59Z"}}), 400,
       "parsing time \"9999-12-31T23:59:59Z\": year out of range\n"},
      {"year one", put({{kHeaderContentModTime, "0001-01-01T00:00:00Z"}}), 400,
       "parsing time \"0001-01-01T00:00:00Z\": year out of range\n"},
      {"compressed", put({{"Content-Encoding", "gzip"}}), 400,
       "Content-Encoding is not allowed in the request\n"},
  };
  for (const auto& c : cases) {
    http::Response res = send(c.req);
    EXPECT_EQ(res.status_code, c.status) << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
  }
  // None of the refused uploads may leave anything behind, not even those whose body arrived
  // whole.
  EXPECT_TRUE(object_store::IsNotExist(store_->GetObject(key).error()));

  // Without a modification time the object is stored with the current time.
  http::Response res = send(put({{"Content-MD5", md5sum(content)}}));
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.body, "");
  auto stored = store_->GetObject(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Content, content);
  // Exact equality works because the server's clock stands still. The request's own date comes
  // from the system clock and may be slightly later, so this also shows which of the two is
  // stored.
  EXPECT_EQ(stored->Info->ModTime, clock_.Now());

  // A DELETE answers 204 without a body, then 404.
  res = send(Signed("DELETE", url(key), kMasterKey));
  EXPECT_EQ(res.status_code, 204);
  EXPECT_EQ(res.body, "");
  res = send(Signed("DELETE", url(key), kMasterKey));
  EXPECT_EQ(res.status_code, 404);
  EXPECT_EQ(res.body, "file does not exist\n");
}

TEST_F(HandlerTest, PathsAndMethods) {
  // Leaves out "/secret-store", unlike url(), so that the cases can try a wrong context.
  const std::string origin = "https://127.0.0.1:" + std::to_string(served_.port());
  struct Case {
    std::string method, url;
    int status;
    std::string body;
  };
  // "/secret-store" alone is the listing and nothing else is: a trailing slash or one more letter
  // is a wrong context. The key rule sees the path after percent-decoding, so "%0D%0A" is refused
  // as control characters, and the same rule covers the pref parameter of a listing. The master
  // signs, so no refusal comes from the role.
  const std::vector<Case> cases = {
      {"GET", origin + "/other", 404, "Incorrect context\n"},
      {"GET", origin + "/secret-store/", 404, "Incorrect context\n"},
      {"GET", origin + "/secret-storex", 404, "Incorrect context\n"},
      {"PUT", origin + "/secret-store", 405, "Only GET method is allowed for ListObjects\n"},
      {"POST", origin + "/secret-store/data/node/k", 405,
       "Only GET, PUT, or DELETE methods are allowed for objects\n"},
      {"GET", origin + "/secret-store/a//b", 400,
       "Path error: double slash, parent dirs, etc are not allowed\n"},
      {"GET", origin + "/secret-store/data/node/a%00b", 400,
       "Path error: NUL bytes are not allowed in the path\n"},
      {"GET", origin + "/secret-store?pref=%2Fabs", 400,
       "Path error: absolute paths are not allowed\n"},
      {"GET", origin + "/secret-store/data/node/%FF", 400,
       "Path error: the path is not valid UTF-8\n"},
      {"PUT", origin + "/secret-store/data/node/a%0D%0Ab", 400,
       "Path error: control characters are not allowed in the path\n"},
      {"DELETE", origin + "/secret-store/data/node/a%0Ab", 400,
       "Path error: control characters are not allowed in the path\n"},
      {"GET", origin + "/secret-store?pref=data%2F%C0", 400,
       "Path error: the path is not valid UTF-8\n"},
      {"GET", origin + "/secret-store?pref=data%2F%1B", 400,
       "Path error: control characters are not allowed in the path\n"},
  };
  for (const auto& c : cases) {
    http::Response res = send(Signed(c.method, c.url, kMasterKey));
    EXPECT_EQ(res.status_code, c.status) << c.method << " " << c.url;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.url;
  }
  // An empty listing is an array, never null.
  http::Response empty = send(Signed("GET", origin + "/secret-store?pref=none%2F", kMasterKey));
  // The whole body is compared, so an added field or a space in the JSON would fail here.
  EXPECT_EQ(empty.body, R"({"contents":[]})");
  EXPECT_EQ(empty.Get("Content-Type").value_or(""), "application/json");
}

TEST(Served, BodiesAreReadOnlyForAllowedPuts) {
  http::ServerLimits limits;
  limits.maxBodyBytes = 4096;
  auto store = std::make_shared<object_store::InMemStore>();
  testing::ServedStore served(store, {kMasterKey, kNodeKey}, limits);
  const std::string url = served.Endpoint() + "/data/node/node.tgz";
  // Twice the limit set above. If the size were looked at before the key and the role, both
  // refusals below would be 413 and not 401.
  const std::string big(8192, 'x');

  // Refused from the head alone: no 413, and the connection is not reused.
  for (const auto& req : {Signed("PUT", url, AccessKey{"stranger", "s", ""}, {}, big),
                          Signed("PUT", url, kNodeKey, {}, big)}) {
    auto res = served.Do(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, 401);
    // The body was announced but not read, so its bytes could be mistaken for the next request if
    // the connection were kept.
    EXPECT_EQ(res->Get("Connection").value_or(""), "close");
  }
  // Allowed heads with an oversized body.
  auto tooLarge = served.Do(Signed("PUT", url, kMasterKey, {}, big));
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status_code, 413);

  // Large uploads ask before they send: a refused one never sends its body.
  const std::string huge(2 << 20, 'y');
  auto node = served.Client(kNodeKey);
  auto refused = node->PutObject("data/node/node.tgz", huge, kTime);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(object_store::IsPermission(refused.error())) << refused.error().text();

  auto master = served.Client(kMasterKey);
  EXPECT_TRUE(master->PutObject("data/node/node.tgz", "small", kTime));
  // The node may read what it was not allowed to write, and finds the master's content, not the
  // refused one.
  auto got = node->GetObject("data/node/node.tgz");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Content, "small");
}

// Master packages are far larger than a form may be.
TEST(Served, ObjectsLargerThanAFormArePutWhole) {
  auto store = std::make_shared<object_store::InMemStore>();
  testing::ServedStore served(store, {kMasterKey});
  // This is 102,400 bytes, sent under the server's default limits and compared in the store
  // itself.
  const std::string package(100 << 10, 'p');
  auto put = served.Client(kMasterKey)->PutObject("data/master/master-1.tgz", package, kTime);
  ASSERT_TRUE(put) << put.error().text();
  auto got = store->GetObject("data/master/master-1.tgz");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, package);
}

TEST(Served, AStoreThatCannotAnswerYetGives503) {
  testing::ServedStore served(std::make_shared<UnavailableStore>());
  auto c = served.Client(kMasterKey);
  auto got = c->GetObject("data/node/node.tgz");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Error response status code 503(503 Service Unavailable): not in sync yet\n");
  // Were the failure taken for a missing object, a caller could conclude that the package is gone;
  // it must stay apart from a refusal too.
  EXPECT_FALSE(object_store::IsNotExist(got.error()));
  EXPECT_FALSE(object_store::IsPermission(got.error()));
  auto list = c->ListObjects("data/");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("503"), std::string::npos);

  // A fail-over store therefore asks the next master.
  auto good = std::make_shared<object_store::InMemStore>();
  ASSERT_TRUE(good->PutObject("data/node/node.tgz", "package", kTime));
  // The unavailable server comes first, so "package" can only have come from the second store
  // after the first one failed.
  object_store::MultiStore multi({c, good}, true);
  auto fromNext = multi.GetObject("data/node/node.tgz");
  ASSERT_TRUE(fromNext);
  EXPECT_EQ(fromNext->Content, "package");
}

// A Range header changes nothing: the whole object comes back, 200, and
// no part of it is held twice, whatever ranges are asked for.
TEST(Served, RangesAreIgnored) {
  auto store = std::make_shared<object_store::InMemStore>();
  const std::string content(64 << 10, 'r');
  ASSERT_TRUE(store->PutObject("data/node/node.tgz", content, kTime));
  testing::ServedStore served(store);
  std::string ranges = "bytes=0-0";
  // Builds "bytes=0-0,1-1," and so on up to "2599-2599": 2600 one-byte ranges in a header value of
  // 23,785 characters, which the server's limit on the head has to admit.
  for (int i = 1; i < 2600; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
  for (const std::string& range : {std::string("bytes=0-9"), ranges}) {
    auto res = served.Do(
        Signed("GET", served.Endpoint() + "/data/node/node.tgz", kNodeKey, {{"Range", range}}));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, content);
    EXPECT_FALSE(res->Get("Content-Range"));
  }
}

// A PUT whose body cannot be read as sent (no length, a chunked or a
// compressed body, two lengths) is answered from its head, before any of
// the body is sent; a connection whose body stays unread is closed.
TEST(Served, PutsWithoutAUsableLengthAreRefusedBeforeTheirBody) {
  auto store = std::make_shared<object_store::InMemStore>();
  testing::ServedStore served(store);
  const std::string url = served.Endpoint() + "/data/master/new.yaml";
  const std::string content = "content";
  const std::string invalid = "Content-Length is invalid in the request\n";
  const std::string coded = "Content-Encoding is not allowed in the request\n";
  struct Case {
    const char* what;
    std::vector<http::Header> headers;
    std::string body;  // "" where the server's parser refuses the head
  };
  // Any Content-Encoding is refused, even "identity", which changes nothing about the bytes. With
  // no length at all the request announces no body; in the other cases one is announced or implied
  // and stays unread.
  const std::vector<Case> cases = {
      {"no length", {}, invalid},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, invalid},
      {"compressed", {{"Content-Length", "7"}, {"Content-Encoding", "gzip"}}, coded},
      {"identity coding named", {{"Content-Length", "7"}, {"Content-Encoding", "identity"}}, coded},
      {"two lengths", {{"Content-Length", "7"}, {"Content-Length", "70"}}, ""},
      {"length with a sign", {{"Content-Length", "+7"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Signed with the hash of the real content and then stripped of its body. The framing headers
    // are added after signing, so they are not in the signed list, and the answer is still 400 and
    // not 401.
    http::Request put = Signed("PUT", url, kMasterKey, {}, content);
    put.body.clear();  // only the head goes out
    put.headers.insert(put.headers.begin(), c.headers.begin(), c.headers.end());
    testutil::RawTLS conn(served.port());
    ASSERT_TRUE(conn.Write(wireForm(put)));
    // Without framing headers there is no unread body, so the connection may stay open and waiting
    // for its end could hang; the answer is read up to the expected text instead. In the other
    // cases ReadAll has to reach the end, and a connection still open yields a text that fails the
    // next check.
    const bool announcesBody = !c.headers.empty();
    const std::string answer =
        announcesBody ? conn.ReadAll().value_or("(still open)") : conn.ReadUntil(c.body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    // Where the parser itself refuses the head, the wording is its own and only the status is
    // checked.
    if (!c.body.empty()) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    }
    if (announcesBody) {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_TRUE(object_store::IsNotExist(store->GetObject("data/master/new.yaml").error()));
}

// Requests sent one after the other without waiting are answered in turn;
// a key with a line break in it gets its refusal as a readable body.
TEST(Served, PipelinedRequestsAreAnswered) {
  auto store = std::make_shared<object_store::InMemStore>();
  ASSERT_TRUE(store->PutObject("data/node/a", "first", kTime));
  ASSERT_TRUE(store->PutObject("data/node/b", "second", kTime));
  testing::ServedStore served(store);
  testutil::RawTLS conn(served.port());
  // All three go out in one write, so the later ones are waiting before the first is answered.
  // Only the last asks to close: asking earlier would end the connection with requests unanswered.
  ASSERT_TRUE(
      conn.Write(wireForm(Signed("GET", served.Endpoint() + "/data/node/a", kNodeKey)) +
                 wireForm(Signed("GET", served.Endpoint() + "/data/node/b", kNodeKey)) +
                 wireForm(Signed("GET", served.Endpoint() + "/data/node/x%0D%0Ay", kNodeKey),
                          /*close=*/true)));
  const std::string all = conn.ReadAll().value_or("");
  // Each search starts from the blank line that ends an answer's head, so the text is found as the
  // start of a body. The three positions then give the order of the answers.
  const size_t first = all.find("\r\n\r\nfirst");
  const size_t second = all.find("\r\n\r\nsecond");
  const size_t refused =
      all.find("\r\n\r\nPath error: control characters are not allowed in the path\n");
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(second, std::string::npos) << all;
  ASSERT_NE(refused, std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_LT(second, refused);
  EXPECT_NE(all.find("HTTP/1.1 400 Bad Request"), std::string::npos);
}

// One connection streams 100,000 requests, signed ones and unsigned ones in
// turn, and reads the answers as they come: every one is answered, in
// order, while another agent's request is answered beside them, and the
// server goes on.
TEST(Served, AFloodOfPipelinedRequestsIsAnsweredInOrder) {
  testutil::TempDir dir("nuvra-store");
  auto store = std::make_shared<object_store::FSLocalStore>(dir.path());
  constexpr size_t kKeys = 5;
  for (size_t i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(
        store->PutObject("data/node/k" + std::to_string(i), "content " + std::to_string(i), kTime));
  }
  testing::ServedStore served(store);
  // One block holds ten requests: for each key a signed one, then the same one without its
  // signature. It is signed once and sent again and again, so all copies share one date and
  // signature.
  std::string block;
  for (size_t i = 0; i < kKeys; ++i) {
    http::Request get =
        Signed("GET", served.Endpoint() + "/data/node/k" + std::to_string(i), kNodeKey);
    block += wireForm(get);
    std::erase_if(get.headers, [](const auto& h) { return h.name == "Authorization"; });
    block += wireForm(get);
  }
  // Has to be a multiple of the block's ten requests; otherwise the division below would round
  // down and fewer answers would arrive than are checked for.
  constexpr size_t kRequests = 100000;
  testutil::RawTLS flood(served.port());
  ASSERT_TRUE(flood.connected());
  const auto result = testutil::PipelineFlood(
      flood, block, kRequests / (2 * kKeys), 2 * kKeys,
      [&](size_t i, const testutil::RawAnswer& a) {
        // Odd positions are the unsigned requests. Even ones go through the keys in turn: for i =
        // 16, 16 / 2 = 8 and 8 % 5 = 3, so the answer has to be "content 3". A lost or swapped
        // answer shows up as a wrong body.
        if (i % 2 == 1) {
          return a.status == 401 && a.body == "Authorization error: no Authorization header\n";
        }
        return a.status == 200 && a.body == "content " + std::to_string(i / 2 % kKeys);
      },
      [&] {
        // Runs beside the flood with a client of its own, hence on another connection.
        auto got = served.Client(kNodeKey)->GetObject("data/node/k3");
        return got && got->Content == "content 3";
      });
  EXPECT_FALSE(result.ended);
  EXPECT_EQ(result.answered, kRequests);
  EXPECT_EQ(result.right, kRequests);
  EXPECT_TRUE(result.otherAnswered);
  // Counts the flood's answers seen before the other agent got its own. Reaching the full number
  // would mean that it was served only after the flood.
  EXPECT_LT(result.answeredBeforeOther, kRequests) << "the other agent waited for the flood";
  EXPECT_FALSE(served.server().Done());
  auto after = served.Client(kMasterKey)->ListObjects("data/node/");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->size(), kKeys);
}

// A client that asks for an object again and again and reads nothing is
// cut by the write limit; meanwhile the server neither reads on nor keeps a
// copy of the object per answer.
TEST(Served, AFloodWhoseAnswersAreNotReadIsCut) {
  testutil::TempDir dir("nuvra-store");
  auto store = std::make_shared<object_store::FSLocalStore>(dir.path());
  ASSERT_TRUE(store->PutObject("data/node/node.tgz", std::string(1 << 20, 'n'), kTime));
  http::ServerLimits limits;
  // One second keeps the test short: the limit has to expire before the server gives up on a
  // client that reads nothing.
  limits.writeTimeout = Duration{1 * Duration::kSecond};
  testing::ServedStore served(store, {kNodeKey}, limits);
  const std::string get =
      wireForm(Signed("GET", served.Endpoint() + "/data/node/node.tgz", kNodeKey));
  // Measured once the server and the store are up, so that only the flood's growth counts. The
  // peak is reset as well, since an earlier test may have left a higher one.
  const long before = testutil::ResidentKiB();
  testutil::ResetPeakResident();
  testutil::RawTLS flood(served.port());
  ASSERT_TRUE(flood.connected());
  const auto exchanged = flood.Exchange(get, 100000);
  EXPECT_TRUE(exchanged.ended);
  // Fewer bytes accepted than offered shows that the server stopped reading once its answers could
  // not be delivered.
  EXPECT_LT(exchanged.sent, get.size() * 100000);
  // Answered whole, each of these would be 100 GB.
  EXPECT_LT(testutil::PeakResidentKiB() - before, 128 << 10)
      << "KiB above the memory before the flood";
  // The server may notice the end of the connection a little after the client does, so its count
  // gets up to 200 waits of 10 ms, two seconds in all.
  for (int i = 0; i < 200 && served.server().OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(served.server().OpenConnections(), 0u);
  auto again = served.Client(kNodeKey)->GetObject("data/node/node.tgz");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Content.size(), size_t{1} << 20);
}

// A store that already holds a key the rule refuses (written before the
// rule, or by hand) still lists everything else; the key is reported.
TEST(Served, ABadStoredKeyIsLeftOutOfListings) {
  testutil::TempDir dir("nuvra-store");
  auto store = std::make_shared<object_store::FSLocalStore>(dir.path());
  ASSERT_TRUE(store->PutObject("data/node/good", "good", kTime));
  std::filesystem::create_directories(dir / "data/node");
  // Written as a file directly, past PutObject, because the store maps keys to paths below its
  // directory. The byte 0xFF is not valid UTF-8, and the line break in the next name is a control
  // character: one key for each of these two rules.
  std::ofstream(dir / "data/node/bad\xff") << "bad";
  std::ofstream(dir / "data/node/line\nbreak") << "bad";
  testing::ServedStore served(store);
  std::string logged;
  {
    // The block ends the capture before the checks run; the text has to be copied out while the
    // capture still exists.
    testutil::LogCapture logs;
    for (int i = 0; i < 2; ++i) {
      auto list = served.Client(kMasterKey)->ListObjects("data/");
      ASSERT_TRUE(list) << list.error().text();
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].Name, "data/node/good");
    }
    logged = logs.Text();
  }
  // The log shows the key in quotes with its odd bytes escaped, so a line break inside a key
  // cannot split the log line.
  EXPECT_NE(logged.find("\"data/node/bad\\xff\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"data/node/line\\nbreak\""), std::string::npos) << logged;
  // Each key once, however often it is listed.
  EXPECT_EQ(logged.find("bad\\xff", logged.find("bad\\xff") + 1), std::string::npos) << logged;
}

// Numbers in a request are read without exceptions and within their
// range: a value no 64-bit count holds is refused like any unreadable one.
TEST_F(HandlerTest, NumbersFromRequestsAreReadSafely) {
  const std::string key = "data/master/n.yaml";
  const std::string content = "abc";
  auto put = [&](std::string length, std::vector<http::Header> extra = {}) {
    http::Request r = Signed("PUT", url(key), kMasterKey, std::move(extra), content, clock_.Now());
    http::ServerRequest req = serverSide(r);
    // Appended after signing, so authentication is unaffected and the length alone decides the
    // outcome.
    req.headers.push_back({"Content-Length", std::move(length)});
    return req;
  };
  // Called directly because the HTTP parser would refuse some of these heads first, as it does
  // with "+7" in the raw connection test, and the handler's own reading of the number would go
  // untested.
  const RemoteStoreHandler& h = served_.handler();
  struct Case {
    const char* what;
    http::ServerRequest req;
    int status;
    std::string body;
  };
  const std::string bad = "Content-Length is invalid in the request\n";
  // Nineteen nines exceed the largest signed 64-bit number, 9223372036854775807, but fit an
  // unsigned one. The next value is 2 to the 64th, which fits neither and would become 0 if it
  // wrapped. "3abc" must not be read as 3, although 3 is the right length for "abc". The last case
  // shows that the request is otherwise good.
  const std::vector<Case> cases = {
      {"nineteen nines", put("9999999999999999999"), 400, bad},
      {"twenty digits", put("18446744073709551616"), 400, bad},
      {"negative", put("-3"), 400, bad},
      {"hex", put("0x3"), 400, bad},
      {"trailing junk", put("3abc"), 400, bad},
      {"empty", put(""), 400, bad},
      {"huge year", put("3", {{kHeaderContentModTime, "99999999999-01-01T00:00:00Z"}}), 400,
       "parsing time \"99999999999-01-01T00:00:00Z\" as RFC 3339: cannot parse\n"},
      {"right length", put("3"), 200, ""},
  };
  for (const auto& c : cases) {
    http::ServerResponse res = h.Handle(c.req);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
  }
  // Dates with more digits than any field holds.
  for (const std::string date :
       {"Mon, 99999999999999999999 Dec 2025 08:05:09 UTC", "Mon, 15 Dec 99999999999 08:05:09 UTC",
        "Mon, 15 Dec 2025 99999999999:05:09 UTC"}) {
    // The same date is tried in two places with different outcomes. In Date it belongs to
    // authentication, so failing to read it gives 401.
    http::ServerRequest req = serverSide(Signed("GET", url("data/node/k"), kMasterKey));
    for (auto& hd : req.headers) {
      if (hd.name == "Date") hd.value = date;
    }
    EXPECT_EQ(h.Handle(req).status, 401) << date;
    // Here the request has a good Date and signs the bad one as a condition, so authentication
    // passes and the unreadable value is a plain 400.
    req = serverSide(Signed("GET", url("data/node/k"), kMasterKey, {{"If-Modified-Since", date}},
                            "", clock_.Now()));
    EXPECT_EQ(h.Handle(req).status, 400) << date;
  }
}

}  // namespace
}  // namespace nuvra::agent_store
