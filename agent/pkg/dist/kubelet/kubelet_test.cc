#include "agent/pkg/dist/kubelet/kubelet.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "agent/pkg/config/config.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::kubelet {
namespace {

// A kubelet port on loopback answering each path with a fixed status.
class FakePort {
 public:
  explicit FakePort(std::map<std::string, int> statuses) : statuses_(std::move(statuses)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      hits_.push_back(req.path);
      auto it = statuses_.find(req.path);
      res.status = it == statuses_.end() ? 404 : it->second;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakePort() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::vector<std::string>& hits() const { return hits_; }

 private:
  std::map<std::string, int> statuses_;
  std::vector<std::string> hits_;  // written by the server thread, read after the probe returns
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class IsKubeletAliveTest : public ::testing::Test {
 protected:
  IsKubeletAliveTest() : cfg_(config::New()) {
    cfg_->Set("nuvra^fixed^safe_config_dir", Value(tmp_.path()));
  }
  // A loopback port on which nothing listens.
  std::string closedPort() const { return "http://" + closed_.HostPort(); }

  testutil::TempDir tmp_;
  testutil::LoopbackListener closed_{false};
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(IsKubeletAliveTest, SyncloopOnHealthPortIsEnough) {
  FakePort health({{"/healthz/syncloop", 200}});
  Endpoints ep{health.url(), closedPort(), closedPort()};
  EXPECT_TRUE(IsKubeletAlive(*cfg_, ep));
  EXPECT_EQ(health.hits(), std::vector<std::string>{"/healthz/syncloop"});
}

TEST_F(IsKubeletAliveTest, PlainHealthzWhenSyncloopIsNotServed) {
  // The secure port is reached over plain HTTP here; what counts is its
  // answer's status.
  FakePort health({});
  FakePort readOnly({{"/healthz", 200}});
  FakePort secure({});
  EXPECT_TRUE(IsKubeletAlive(*cfg_, {health.url(), readOnly.url(), secure.url()}));
  EXPECT_EQ(health.hits(), (std::vector<std::string>{"/healthz/syncloop", "/healthz"}));

  // The read-only port refusing connections does not stop the fallback.
  FakePort alive({{"/healthz", 302}});
  EXPECT_TRUE(IsKubeletAlive(*cfg_, {alive.url(), closedPort(), secure.url()}));
}

TEST_F(IsKubeletAliveTest, ServerErrorOrRefusedClientEndsWithoutFallback) {
  FakePort broken({{"/healthz/syncloop", 500}});
  const std::string refused = closedPort();
  auto s = IsKubeletAlive(*cfg_, {broken.url(), refused, refused});
  ASSERT_FALSE(s);
  EXPECT_EQ(broken.hits(), std::vector<std::string>{"/healthz/syncloop"});
  ASSERT_TRUE(s.error().IsList());
  ASSERT_EQ(s.error().members().size(), 3u);
  EXPECT_EQ(s.error().members()[0].text(),
            "Error checking kubelet liveness at " + broken.url() +
                "/healthz/syncloop; status 500 Internal Server Error; status code 500");

  FakePort notFound({});
  FakePort unauthorised({{"/healthz/syncloop", 401}});
  s = IsKubeletAlive(*cfg_, {notFound.url(), notFound.url(), unauthorised.url()});
  ASSERT_FALSE(s);
  EXPECT_EQ(notFound.hits().size(), 2u);  // syncloop on two ports, no /healthz
  EXPECT_EQ(s.error().members().size(), 3u);
}

TEST_F(IsKubeletAliveTest, SecurePortWithoutKeyPairIsUnreachable) {
  FakePort notFound({});
  auto s = IsKubeletAlive(*cfg_, {notFound.url(), notFound.url(), "https://127.0.0.1:1"});
  ASSERT_FALSE(s);
  const std::string want =
      Sprintf("Cannot load kubelet cert/key pair from %q and %q",
              tmp_.path() + "/current/kubelet.crt", tmp_.path() + "/current/kubelet.key");
  // Not found on the other two and a missing pair on the secure port: no
  // fallback, three failures.
  ASSERT_EQ(s.error().members().size(), 3u);
  EXPECT_EQ(s.error().members()[2].text(), want);
}

// A self-signed pair made with the openssl tool.
void makePair(const std::string& dir, const std::string& name, const std::string& cn) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + cn +
                          " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
                          ".crt >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(IsKubeletAliveTest, SecurePortIsReachedWithTheKubeletClientPair) {
  const std::string current = tmp_.path() + "/current";
  std::filesystem::create_directories(current);
  makePair(current, "kubelet", "kubelet");
  makePair(tmp_.path(), "server", "127.0.0.1");
  makePair(tmp_.path(), "stranger", "stranger");
  // The secure port accepts only clients whose certificate it trusts.
  auto serve = [&](const std::string& trusted) {
    auto server = std::make_unique<httplib::SSLServer>((tmp_.path() + "/server.crt").c_str(),
                                                       (tmp_.path() + "/server.key").c_str(),
                                                       trusted.c_str());
    server->Get("/healthz/syncloop",
                [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    return server;
  };
  FakePort notFound({});
  for (const bool trusted : {true, false}) {
    auto server = serve(trusted ? current + "/kubelet.crt" : tmp_.path() + "/stranger.crt");
    const int port = server->bind_to_any_port("127.0.0.1");
    std::thread t([&] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto s = IsKubeletAlive(
        *cfg_, {notFound.url(), notFound.url(), "https://127.0.0.1:" + std::to_string(port)});
    server->stop();
    t.join();
    EXPECT_EQ(s.has_value(), trusted) << (s ? "" : s.error().text());
  }
  // A key that does not belong to the certificate is no pair.
  std::filesystem::copy_file(tmp_.path() + "/stranger.key", current + "/kubelet.key",
                             std::filesystem::copy_options::overwrite_existing);
  auto s = IsKubeletAlive(*cfg_, {notFound.url(), notFound.url(), "https://127.0.0.1:1"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("Cannot load kubelet cert/key pair"), std::string::npos);
}

TEST(KubeletController, RunningFollowsTheServiceStatusAndRestartIsUnavailable) {
  exe::Context running;
  running.WithRunFunc([](exe::Process&) -> Status { return {}; });
  exe::Context stopped;
  stopped.WithRunFunc([](exe::Process&) -> Status { return std::unexpected(Error("exit 3")); });
  EXPECT_TRUE(NewKubeletController(running).IsKubeletRunning());
  EXPECT_FALSE(NewKubeletController(stopped).IsKubeletRunning());
  auto s = NewKubeletController(running).RestartKubelet();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kRestartNotAvailable);
}

}  // namespace
}  // namespace nuvra::kubelet
