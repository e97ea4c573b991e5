#include "agent/pkg/utils/google-cloud/google_cloud.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "testing/testutil/loopback.h"
#include "testing/testutil/scoped_env.h"

namespace nuvra::google_cloud {
namespace {

// A metadata server stand-in on loopback that answers every path with a
// fixed status.
class FakeMetadataServer {
 public:
  explicit FakeMetadataServer(int status) {
    server_.Get(".*", [this, status](const httplib::Request& req, httplib::Response& res) {
      requests_++;
      path_ = req.path;
      res.status = status;
      res.set_content("computeMetadata/\n", "application/text");
    });
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  ~FakeMetadataServer() {
    server_.stop();
    serving_.wait();
  }
  std::string RootURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }
  std::string path() const { return path_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::future<bool> serving_;
  std::atomic<int> requests_{0};
  std::string path_;  // written by the server thread before the answer
};

TEST(IsGoogleCloud, AnyAnswerMeansGoogle) {
  for (int status : {200, 404, 403, 500}) {
    FakeMetadataServer server(status);
    EXPECT_TRUE(IsGoogleCloud(server.RootURL())) << status;
    EXPECT_EQ(server.requests(), 1) << status;
    EXPECT_EQ(server.path(), "/") << status;
  }
}

TEST(IsGoogleCloud, NeverThroughAProxy) {
  FakeMetadataServer server(200);
  testutil::LoopbackListener proxy(false);  // connections refused
  const std::string proxyURL = "http://" + proxy.HostPort();
  testutil::ScopedEnv http("http_proxy", proxyURL.c_str());
  testutil::ScopedEnv all("ALL_PROXY", proxyURL.c_str());
  testutil::ScopedEnv none("no_proxy", nullptr);
  testutil::ScopedEnv none2("NO_PROXY", nullptr);
  EXPECT_TRUE(IsGoogleCloud(server.RootURL()));
  EXPECT_EQ(server.requests(), 1);
}

// A peer that takes the connection and never answers: detection gives up
// within its own short limit instead of holding the caller.
TEST(IsGoogleCloud, SilentPeerMeansNotGoogle) {
  testutil::LoopbackListener silent(true);  // listens, never accepts nor answers
  EXPECT_FALSE(IsGoogleCloud("http://" + silent.HostPort() + "/"));
}

TEST(IsGoogleCloud, NoConnectionMeansNotGoogle) {
  // A loopback port held without listening, so that a connection there is
  // refused.
  testutil::LoopbackListener held(false);
  const int port = held.port();
  EXPECT_FALSE(IsGoogleCloud("http://127.0.0.1:" + std::to_string(port) + "/"));
}

}  // namespace
}  // namespace nuvra::google_cloud
