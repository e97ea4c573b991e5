/*
 * Exercises the client over real loopback sockets. Ordinary exchanges go to an httplib server with
 * a few fixed routes, while the failure cases use bare listeners whose peer is played by a thread,
 * so that it can fall silent at a chosen point. The tests look at the error's text or kind as well
 * as at the failure itself.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "testing/testutil/loopback.h"

namespace nuvra::http {
namespace {

// Serves from construction to destruction. The routes are registered before serving starts, and
// the destructor stops the server and waits for the serving task, so server_ is not destroyed
// while still in use.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      // Echoing X-In shows in one exchange that request headers go out and answer headers come
      // back.
      res.set_header("X-Echo", req.get_header_value("X-In"));
      res.set_content("hello world", "text/plain");
    });
    server_.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    server_.Put("/put", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content("got " + req.body, "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  ~LoopbackServer() {
    server_.stop();
    serving_.wait();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::future<bool> serving_;
};

TEST(ClientTest, GetStatusHeadersAndBody) {
  LoopbackServer srv;
  auto client = NewClient({});
  Request req;
  req.url = srv.Url("/hello");
  req.headers.push_back({"X-In", "abc"});
  auto res = client->Do(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->body, "hello world");
  // Asked for in lower case although the server sets "X-Echo", to cover the case-insensitive
  // lookup.
  EXPECT_EQ(res->Get("x-echo").value_or(""), "abc");

  req.url = srv.Url("/missing");
  res = client->Do(req);
  // A 404 is still an answer, so the result holds a response and no error.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, "404 Not Found");
}

TEST(ClientTest, PutBasicAuthRedirectAndStreaming) {
  LoopbackServer srv;
  auto client = NewClient({});
  Request put;
  put.method = "PUT";
  put.url = srv.Url("/put");
  put.body = "data";
  auto res = client->Do(put);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_code, 201);
  EXPECT_EQ(res->body, "got data");

  Request auth;
  auth.url = srv.Url("/auth");
  auth.basic_auth = {{"user", "pass"}};
  res = client->Do(auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "Basic dXNlcjpwYXNz");

  Request redirected;
  redirected.url = srv.Url("/redirect");
  std::string streamed;
  int head_status = 0;
  redirected.on_head = [&](const Response& head) {
    head_status = head.status_code;
    return Status();
  };
  redirected.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return Status();
  };
  res = client->Do(redirected);
  ASSERT_TRUE(res);
  // 200 and not 302: on_head sees the answer the redirect led to.
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(streamed, "hello world");
  // The sink took the bytes, so nothing was gathered in the response.
  EXPECT_EQ(res->body, "");
}

TEST(ClientTest, SinkFailureEndsTheRequestWithItsError) {
  LoopbackServer srv;
  auto client = NewClient({});
  Request req;
  req.url = srv.Url("/hello");
  req.body_sink = [](std::string_view) { return Status(std::unexpected(Error("disk full"))); };
  auto res = client->Do(req);
  ASSERT_FALSE(res);
  // The sink's error arrives as it was, without the method and URL that curl's failures get in
  // front.
  EXPECT_EQ(res.error().text(), "disk full");
}

TEST(ClientTest, ConnectionRefused) {
  // A port held without listening, so that nothing answers on it.
  testutil::LoopbackListener held(false);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(held.port()) + "/";
  auto res = NewClient({})->Do(req);
  ASSERT_FALSE(res);
  // Only the beginning is compared, because the cause after it is curl's wording.
  EXPECT_TRUE(res.error().text().starts_with("Get \"" + req.url + "\": ")) << res.error().text();

  // A password in the URL never reaches the error text.
  const std::string hostPort = held.HostPort();
  req.url = "http://user:s3cret@" + hostPort + "/x";
  res = NewClient({})->Do(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("Get \"http://user:***@" + hostPort + "/x\": "))
      << res.error().text();
  EXPECT_EQ(res.error().text().find("s3cret"), std::string::npos) << res.error().text();
}

// A server that announces a body and stops sending after a part of it.
TEST(ClientTest, StalledBodyFailsWithinTheStallGuard) {
  testutil::LoopbackListener listener;
  const int lfd = listener.fd();
  std::promise<void> release;
  // The peer keeps its connection open until released. Closing it early would end the body with a
  // different error instead of a stall.
  std::thread peer([lfd, done = release.get_future()]() mutable {
    const int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    // Announces 1000 bytes and sends 7, so the client goes on waiting for the other 993.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial";
    (void)::send(c, head.data(), head.size(), 0);
    done.wait();
    ::close(c);
  });
  ClientOptions opts;
  opts.stall_timeout = Duration{1 * Duration::kSecond};
  Request req;
  req.url = "http://" + listener.HostPort() + "/big";
  auto res = NewClient(opts)->Do(req);
  // The release has to come before the join, which would otherwise wait forever. Both come before
  // the assertions, since a failing ASSERT leaves the test at once and destroying an unjoined
  // thread ends the process.
  release.set_value();
  peer.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().text();
}

// A peer that takes the request and never answers: the request's own
// limit ends the wait, though the client sets none.
TEST(ClientTest, RequestTimeoutOfOneRequest) {
  testutil::LoopbackListener listener;
  const int lfd = listener.fd();
  std::promise<void> release;
  std::thread peer([lfd, done = release.get_future()]() mutable {
    const int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    done.wait();
    ::close(c);
  });
  ClientOptions opts;
  // With the stall guard off and request_timeout at its default of zero, only the request's own
  // limit can end the wait for an answer.
  opts.stall_timeout = Duration{0};
  Request req;
  req.url = "http://" + listener.HostPort() + "/slow";
  // Reaches curl as an overall limit of 300 ms.
  req.timeout = Duration{300 * Duration::kMillisecond};
  auto res = NewClient(opts)->Do(req);
  release.set_value();
  peer.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().text();
}

}  // namespace
}  // namespace nuvra::http
