/*
 * Checks RemoteStoreClient from the wire up: what it sends, which keys it rejects without sending,
 * and how it judges what comes back. Most tests talk to FakePeer, a plain-HTTP server on loopback
 * that records each request and then runs an answer function which the test can swap between
 * calls. For objects, objectAnswer builds a correct answer and the test then damages one part of
 * it, so a failure points at one check. Two tests use testing::ServedStore over an in-memory store
 * instead, and one dials a port where nobody should answer.
 */
#include "common/pkg/object-store/agent-store/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "common/pkg/object-store/agent-store/test_server.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "common/pkg/object-store/signing/date.h"
#include "platform/http/date.h"

namespace nuvra::agent_store {
namespace {

using object_store::Time;

// 2025-12-15T08:05:09Z plus 120 ns. The odd nanoseconds print as .00000012, so any step that drops
// or rounds the fraction shows up in a comparison.
const Time kTime = Time(std::chrono::seconds(1765785909)) + std::chrono::nanoseconds(120);

// A peer on loopback that answers whatever the test tells it to, for the
// answers that a correct server never gives.
class FakePeer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The handlers are installed before ServeOnLoopback starts the server, so no request can arrive
  // while they are missing.
  FakePeer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.method + " " + req.target);
        last_ = req;
      }
      // Runs after the lock is released, so an answer may itself call targets() or last() without
      // deadlocking on mu_.
      answer_(req, res);
    };
    // A PUT is answered once its body is read.
    server_.set_pre_routing_handler([record](const httplib::Request& req, httplib::Response& res) {
      // This hook runs before the body is read, so recording a PUT here would leave last().body
      // empty. Unhandled passes it on to the route below.
      if (req.method == "PUT") return httplib::Server::HandlerResponse::Unhandled;
      record(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // Only PUT needs a route: the hook above has already answered the other methods.
    server_.Put(".*", record);
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  // The serving thread uses the members, so it must have ended before they are destroyed: stop()
  // asks it to, wait() makes sure.
  ~FakePeer() {
    server_.stop();
    serving_.wait();
  }

  // answer_ is not guarded by mu_, so replace it only while no request is under way. The tests
  // keep to this because each client call returns before the next answer is set.
  void answer(Answer a) { answer_ = std::move(a); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Returns a copy, so what a test holds does not change when later requests arrive.
  httplib::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The client holds a mutex and so can be neither copied nor moved; this works because the return
  // expression builds it directly in the caller. Its HTTPClient is null until the first request.
  RemoteStoreClient client() {
    return RemoteStoreClient("http://127.0.0.1:" + std::to_string(port_) + "/secret-store",
                             testing::kMasterKey);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::future<bool> serving_;
  // Until a test sets another, the answer is an empty 200.
  Answer answer_ = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
  std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
  httplib::Request last_;             // guarded by mu_
};

// An object answer as the real server gives it; tests then spoil it.
void objectAnswer(httplib::Response& res, const std::string& content) {
  res.status = 200;
  // No ETag is set, so a client that reports one has to take it from the hash.
  res.set_header(kHeaderContentSHA256, object_store::sha256sum(content));
  res.set_header(kHeaderContentModTime, http::FormatRFC3339UTC(kTime));
  res.set_header(kHeaderContentLength, std::to_string(content.size()));
  res.set_content(content, "application/octet-stream");
}

TEST(RemoteStoreClient, RequestsOnTheWire) {
  FakePeer peer;
  RemoteStoreClient c = peer.client();
  peer.answer([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"contents":null})", "application/json");
  });
  ASSERT_TRUE(c.ListObjects(""));
  ASSERT_TRUE(c.ListObjects("data/node"));
  ASSERT_TRUE(c.ListObjects("data/a b"));
  // An empty prefix sends no query at all. In the query value a slash becomes %2F and a space
  // becomes +.
  EXPECT_EQ(peer.targets(),
            (std::vector<std::string>{"GET /secret-store", "GET /secret-store?pref=data%2Fnode",
                                      "GET /secret-store?pref=data%2Fa+b"}));
  const httplib::Request list = peer.last();
  EXPECT_EQ(list.get_header_value(kHeaderContentSHA256), kEmptySHA256);
  EXPECT_TRUE(signing::ParseDate(list.get_header_value("Date")));
  // The comma after the last name pins the end of the list: one more signed header would fail the
  // test. A list signs its date and payload hash; the PUT below also signs its length and
  // modification time, but not its Content-MD5.
  EXPECT_NE(list.get_header_value("Authorization")
                .find("SignedHeaders=date;x-nuvra-content-sha256,Signature="),
            std::string::npos);

  peer.answer([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ASSERT_TRUE(c.PutObject("data/node/a b.tgz", "content", kTime));
  const httplib::Request put = peer.last();
  // target is the path as sent and path is what the server decoded from it. A space travels as %20
  // here, unlike the + in a query.
  EXPECT_EQ(put.target, "/secret-store/data/node/a%20b.tgz");
  EXPECT_EQ(put.path, "/secret-store/data/node/a b.tgz");
  EXPECT_EQ(put.body, "content");
  EXPECT_EQ(put.get_header_value(kHeaderContentLength), "7");
  EXPECT_EQ(put.get_header_value(kHeaderContentModTime), "2025-12-15T08:05:09.00000012Z");
  EXPECT_EQ(put.get_header_value(kHeaderContentSHA256), object_store::sha256sum("content"));
  EXPECT_EQ(put.get_header_value("Content-MD5"), "9a0364b9e99bb480dd25e1f0284c8555");
  EXPECT_NE(put.get_header_value("Authorization")
                .find("SignedHeaders=date;x-nuvra-content-length;x-nuvra-content-modtime;"
                      "x-nuvra-content-sha256,"),
            std::string::npos);

  (void)c.GetObjectIfModified("data/x", "\"tag\"");
  EXPECT_EQ(peer.last().get_header_value("If-None-Match"), "\"tag\"");
  (void)c.GetObject("data/x");
  // The tag of the conditional read before it must not carry over to a plain read.
  EXPECT_FALSE(peer.last().has_header("If-None-Match"));
  (void)c.GetObjectInfo("data/x");
  (void)c.DeleteObject("data/x");
  // The results above are dropped because an empty 200 lacks the digest that a read requires; only
  // the requests matter here.
  const auto targets = peer.targets();
  EXPECT_EQ(std::vector<std::string>(targets.end() - 4, targets.end()),
            (std::vector<std::string>{"GET /secret-store/data/x", "GET /secret-store/data/x",
                                      "HEAD /secret-store/data/x", "DELETE /secret-store/data/x"}));
}

// Each bad key is tried on each operation, and the peer's empty record at the end proves that the
// check comes before any sending.
TEST(RemoteStoreClient, BadKeysFailBeforeAnyRequest) {
  FakePeer peer;
  RemoteStoreClient c = peer.client();
  // Built in pieces because a NUL inside one literal would end the string there.
  const std::string nul = std::string("data/a") + '\0' + "b";
  for (const std::string& key : std::vector<std::string>{"/abs", "a//b", "a/../b", "..", nul}) {
    EXPECT_FALSE(c.GetObject(key)) << key;
    EXPECT_FALSE(c.GetObjectInfo(key)) << key;
    EXPECT_FALSE(c.PutObject(key, "x", kTime)) << key;
    EXPECT_FALSE(c.DeleteObject(key)) << key;
    EXPECT_FALSE(c.ListObjects(key)) << key;
  }
  // The second key also ends in a slash, yet the NUL is what gets reported.
  for (const std::string& key : {nul, nul + "/"}) {
    auto got = c.GetObject(key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Path error: NUL bytes are not allowed in the path");
  }
  // An empty string is a valid list prefix but names no object, and neither does a key that ends
  // in a slash.
  EXPECT_FALSE(c.PutObject("", "x", kTime));
  EXPECT_FALSE(c.DeleteObject("dir/"));
  EXPECT_TRUE(peer.targets().empty());
}

TEST(RemoteStoreClient, ListEntriesWithoutTagTakeTheirHash) {
  FakePeer peer;
  peer.answer([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"contents":[)"
                    R"({"name":"a","size":1,"modtime":"2025-12-15T08:05:09Z","sha256hash":"h1"},)"
                    R"({"name":"b","size":2,"modtime":"2025-12-15T08:05:09Z","sha256hash":"h2",)"
                    R"("eTag":"t2"}]})",
                    "application/json");
  });
  auto list = peer.client().ListObjects("");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ETag, "h1");
  EXPECT_EQ((*list)[1].ETag, "t2");

  // A missing "contents" is an empty list, just as the null in the first test is accepted.
  peer.answer([](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  list = peer.client().ListObjects("");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // A 200 whose body is not JSON is an error, never an empty list.
  peer.answer([](const httplib::Request&, httplib::Response& res) {
    res.set_content("not json", "text/plain");
  });
  EXPECT_FALSE(peer.client().ListObjects(""));
}

// Each case spoils one answer for the seven bytes "content". Either digest is enough alone, but a
// wrong one fails the read, even beside a right one of the other kind.
TEST(RemoteStoreClient, AnswersThatContradictThemselves) {
  FakePeer peer;
  RemoteStoreClient c = peer.client();
  struct Case {
    const char* what;
    std::function<void(httplib::Response&)> spoil;
    std::string err;  // empty: the read succeeds
  };
  const std::vector<Case> cases = {
      {"as sent", [](httplib::Response&) {}, ""},
      {"SHA-256 of other bytes, MD5 right",
       [](httplib::Response& res) {
         // httplib keeps headers in a multimap and set_header adds to it, so the old value must be
         // erased or both would be sent.
         res.headers.erase(kHeaderContentSHA256);
         res.set_header(kHeaderContentSHA256, object_store::sha256sum("other"));
         res.set_header("Content-MD5", md5sum("content"));
       },
       "Content SHA256 hash is different in the response"},
      {"MD5 only, right",
       [](httplib::Response& res) {
         res.headers.erase(kHeaderContentSHA256);
         res.set_header("Content-MD5", md5sum("content"));
       },
       ""},
      {"MD5 of other bytes",
       [](httplib::Response& res) { res.set_header("Content-MD5", md5sum("other")); },
       "Content MD5 hash is different in the response"},
      {"no digest", [](httplib::Response& res) { res.headers.erase(kHeaderContentSHA256); },
       "Content MD5 hash and content SHA256 hash headers are not present in the response"},
      {"length differs",
       [](httplib::Response& res) {
         res.headers.erase(kHeaderContentLength);
         // The content has 7 bytes. Only the store's own header lies; the HTTP Content-Length
         // still matches the body.
         res.set_header(kHeaderContentLength, "8");
       },
       "x-nuvra-content-length header is invalid in the response"},
      {"no time", [](httplib::Response& res) { res.headers.erase(kHeaderContentModTime); },
       "Modification time header is not present in the response"},
      {"Last-Modified only",
       [](httplib::Response& res) {
         res.headers.erase(kHeaderContentModTime);
         // Accepted in place of the missing header, but it has whole seconds only, so kTime with
         // its 120 ns cannot come back from it.
         res.set_header("Last-Modified", "Mon, 15 Dec 2025 08:05:09 UTC");
       },
       ""},
      {"unreadable time",
       [](httplib::Response& res) {
         res.headers.erase(kHeaderContentModTime);
         res.set_header(kHeaderContentModTime, "yesterday");
       },
       "Time format is invalid in the response: parsing time \"yesterday\" as RFC 3339: cannot "
       "parse"},
  };
  // Within the loop c is the case and hides the client of the same name, hence the call to
  // peer.client().
  for (const auto& c : cases) {
    peer.answer([&](const httplib::Request&, httplib::Response& res) {
      objectAnswer(res, "content");
      c.spoil(res);
    });
    auto got = peer.client().GetObject("data/k");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(got->Content, "content");
      // Holds also for the case that sent only an MD5, so the client must compute this hash from
      // the bytes it read.
      EXPECT_EQ(got->Info->SHA256hash, object_store::sha256sum("content"));
      EXPECT_EQ(got->Info->ETag, object_store::sha256sum("content"));
      EXPECT_EQ(got->Info->Size, 7);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.err) << c.what;
    }
  }

  // The metadata read needs its own length and hash headers.
  peer.answer([](const httplib::Request&, httplib::Response& res) {
    objectAnswer(res, "content");
    res.headers.erase(kHeaderContentLength);
  });
  // A missing length gives the same error as a wrong one.
  auto info = c.GetObjectInfo("data/k");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "x-nuvra-content-length header is invalid in the response");
  peer.answer([](const httplib::Request&, httplib::Response& res) {
    objectAnswer(res, "content");
    res.headers.erase(kHeaderContentSHA256);
  });
  // A HEAD answer has no body to digest, so the hash can come only from the header.
  info = c.GetObjectInfo("data/k");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "Content SHA256 hash is not present in the response");
}

TEST(RemoteStoreClient, AnswersAreReadOnlyUpToTheCap) {
  FakePeer peer;
  RemoteStoreClient c = peer.client();
  c.maxAnswerBytes = 1024;
  // 1024 is exactly the cap and passes, 1025 is the first size refused, and 1 MiB is far beyond
  // it.
  for (size_t size : {size_t{1024}, size_t{1025}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'x');
    peer.answer(
        [&](const httplib::Request&, httplib::Response& res) { objectAnswer(res, content); });
    auto read = c.GetObject("data/node/node.tgz");
    if (size <= c.maxAnswerBytes) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->Content, content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find("answer larger than 1024 bytes refused"),
                std::string::npos)
          << read.error().text();
    }
    // A list answer and an error answer are held to it too.
    peer.answer([&](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(content, "text/plain");
    });
    // The status is 500, so the call fails at every size and error() is valid. Only the text tells
    // whether the cap or the status stopped it.
    EXPECT_EQ(c.ListObjects("").error().text().find("larger than") != std::string::npos,
              size > c.maxAnswerBytes);
  }
  EXPECT_EQ(RemoteStoreClient().maxAnswerBytes, size_t{64} << 20);
}

TEST(RemoteStoreClient, StatusCodes) {
  FakePeer peer;
  RemoteStoreClient c = peer.client();
  auto answer = [&](int status, std::string body) {
    // Captured by value: both are parameters of the outer lambda and are gone by the time the peer
    // answers.
    peer.answer([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "text/plain");
    });
  };

  answer(401, "");
  auto denied = c.GetObject("data/k");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(),
            "Error response status code 401(401 Unauthorized): Authorization error: Access denied");
  EXPECT_TRUE(object_store::IsPermission(denied.error()));
  EXPECT_TRUE(denied.error().Is(ErrorKind::kPermission));

  // The body is passed on as it came, trailing newline included.
  answer(500, "disk full\n");
  auto failed = c.PutObject("data/k", "x", kTime);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Error response status code 500(500 Internal Server Error): disk full\n");
  EXPECT_FALSE(object_store::IsPermission(failed.error()));

  // A 404 means an absent object only where the operation needs an existing one. For a PUT or a
  // list it is an ordinary failure.
  answer(404, "file does not exist\n");
  EXPECT_TRUE(object_store::IsNotExist(c.GetObject("data/k").error()));
  EXPECT_TRUE(object_store::IsNotExist(c.GetObjectInfo("data/k").error()));
  EXPECT_TRUE(object_store::IsNotExist(c.DeleteObject("data/k").error()));
  EXPECT_FALSE(object_store::IsNotExist(c.PutObject("data/k", "x", kTime).error()));
  EXPECT_FALSE(object_store::IsNotExist(c.ListObjects("").error()));

  // Unchanged is a success without Info, so callers must test Info before they use it.
  answer(304, "");
  auto unchanged = c.GetObjectIfModified("data/k", "tag");
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->Info);
  EXPECT_EQ(unchanged->Content, "");

  // Any status from 200 to 299 is a success; 204 is what the handler sends after a delete.
  answer(204, "");
  EXPECT_TRUE(c.DeleteObject("data/k"));
}

// Nothing is expected to listen on port 1, so the connection fails. The error must carry neither
// kind, since callers such as MultiStore act on the difference.
TEST(RemoteStoreClient, AnUnreachablePeerIsNeitherARefusalNorAnAbsence) {
  RemoteStoreClient c("http://127.0.0.1:1/secret-store", testing::kMasterKey);
  auto down = c.GetObject("data/k");
  ASSERT_FALSE(down);
  EXPECT_FALSE(object_store::IsPermission(down.error()));
  EXPECT_FALSE(object_store::IsNotExist(down.error()));
}

TEST(RemoteStoreClient, WithoutAClientMakesOneOnFirstUse) {
  testing::ServedStore served(std::make_shared<object_store::InMemStore>());
  RemoteStoreClient c(served.Endpoint(), testing::kMasterKey);
  // The platform's default client trusts only the system's roots, not the
  // test authority.
  auto got = c.GetObject("data/k");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("127.0.0.1"), std::string::npos) << got.error().text();
  // The client made for the failed request is kept, so later requests use it again.
  EXPECT_TRUE(c.HTTPClient);
}

TEST(RemoteStoreClient, NotModifiedAgainstTheRealServer) {
  testing::ServedStore served(std::make_shared<object_store::InMemStore>());
  auto c = served.Client(testing::kMasterKey);
  ASSERT_TRUE(c->PutObject("data/node/node.tgz", "package", kTime));
  const std::string tag = object_store::sha256sum("package");
  auto same = c->GetObjectIfModified("data/node/node.tgz", tag);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->Info);
  EXPECT_EQ(same->Content, "");
  // A tag that does not match brings the whole object.
  auto other = c->GetObjectIfModified("data/node/node.tgz", "other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Info);
  EXPECT_EQ(other->Content, "package");
  // The nanoseconds survive the trip through the header and the store.
  EXPECT_EQ(other->Info->ModTime, kTime);
}

}  // namespace
}  // namespace nuvra::agent_store
