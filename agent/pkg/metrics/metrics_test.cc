#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/log/log.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/metrics/http_server.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/prometheus/text.h"
#include "testing/log-capture/log_capture.h"
#include "testing/netns/netns.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/memory.h"
#include "testing/testutil/raw_tls.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::metrics {
namespace {

using testutil::ReadFile;

namespace fs = std::filesystem;

using testutil::TempDir;

// Runs a shell command, returning its exit status and combined output.
std::pair<int, std::string> RunShell(const std::string& cmd, const fs::path& out) {
  int rc = std::system((cmd + " > " + out.string() + " 2>&1").c_str());
  return {WEXITSTATUS(rc), ReadFile(out)};
}

// A client that takes every answer as it comes.
std::shared_ptr<http::Client> PlainClient() {
  http::ClientOptions o;
  o.proxy_from_environment = false;
  return http::NewClient(o);
}

Result<http::Response> Send(int port, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  return PlainClient()->Do(r);
}

// The endpoint's routes on a server of the test's own, on loopback.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions o;
    o.limits.ioThreads = 1;
    o.limits.workers = 0;
    auto made = http::Server::New(o, MetricsRoutes());
    ASSERT_TRUE(made);
    server_ = *made;
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    port_ = *port;
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { server_->Stop(); }
  std::string Scrape() {
    auto res = Send(port_, "GET", "/metrics");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status_code, 200);
    return res->body;
  }

  std::shared_ptr<http::Server> server_;
  int port_ = 0;
};

// What the agent and its subsystems write during a run.
void WriteTypicalValues() {
  AgentStatus().WithLabelValues({"initializing"}).Set(0);
  AgentStatus().WithLabelValues({"running"}).Set(1);
  AgentCondition().WithLabelValues({"platform_unsupported", ""}).Set(0);
  AgentCondition().WithLabelValues({"memory_pressure", ""}).Set(0);
  AgentCondition().WithLabelValues({"disk_space_pressure", "/var/lib/docker"}).Set(1);
  AgentCondition().WithLabelValues({"disk_space_pressure", "/mnt/master \"pd\"\\x"}).Set(0);
  for (const char* op : {"check_docker_config", "update_docker_config", "check_secrets"}) {
    RuntimeOperations().WithLabelValues({op}).Inc();
    RuntimeOperationsErrors().WithLabelValues({op}).Inc();
  }
  RuntimeOperationsLatencyMicroseconds().WithLabelValues({"check_docker_config"}).Observe(1523.5);
  RuntimeOperationsLatencyMicroseconds().WithLabelValues({"check_secrets"}).Observe(87.25);
}

TEST_F(EndpointTest, MethodsAndPaths) {
  auto get = Send(port_, "GET", "/metrics");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status_code, 200);
  EXPECT_EQ(get->Get("Content-Type").value_or(""), prometheus::kContentType);

  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/metrics", 405},  {"PUT", "/metrics", 405},     {"DELETE", "/metrics", 405},
      {"PATCH", "/metrics", 405}, {"OPTIONS", "/metrics", 405}, {"HEAD", "/metrics", 405},
      {"GET", "/", 404},          {"GET", "/metrics/x", 404},   {"GET", "/metricsx", 404},
      {"POST", "/other", 404},
  };
  for (const auto& c : cases) {
    auto res = Send(port_, c.method, c.path);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status_code, c.status) << c.method << " " << c.path;
  }
}

// Scrapers that keep their connections open are all answered, in turns,
// whatever their number.
TEST_F(EndpointTest, KeptScrapersAreServedSideBySide) {
  std::vector<int> socks;
  auto ask = [](int sock) {
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::write(sock, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(sock, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    const size_t at = got.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    const size_t total = end + 4 + std::stoul(got.substr(at + 16));
    while (got.size() < total) {
      const ssize_t n = ::read(sock, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.size() == total && got.starts_with("HTTP/1.1 200 ");
  };
  for (int i = 0; i < 8; ++i) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socks.push_back(sock);
  }
  // Each asks while all the others hold their connections.
  for (int round = 0; round < 2; ++round) {
    for (int sock : socks) EXPECT_TRUE(ask(sock)) << "round " << round;
  }
  for (int sock : socks) ::close(sock);
}

// One scraper streams 100,000 requests over one plain connection and reads
// the answers as they come: each is answered, in order, and another scraper
// is answered meanwhile on the endpoint's one thread.
TEST_F(EndpointTest, AFloodOfPipelinedRequestsIsAnsweredInOrder) {
  WriteTypicalValues();
  const std::string block =
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
      "PUT /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  const int statuses[] = {200, 405, 404};
  constexpr size_t kBlocks = 33334;
  constexpr size_t kRequests = kBlocks * 3;
  testutil::RawTLS flood(port_, /*handshake=*/false, /*tls=*/false);
  ASSERT_TRUE(flood.connected());
  const auto result = testutil::PipelineFlood(
      flood, block, kBlocks, 3,
      [&](size_t i, const testutil::RawAnswer& a) {
        return a.status == statuses[i % 3] &&
               (a.status != 200 || a.body.find("# TYPE ") != std::string::npos);
      },
      [&] {
        auto got = Send(port_, "GET", "/metrics");
        return got && got->status_code == 200;
      });
  EXPECT_FALSE(result.ended);
  EXPECT_EQ(result.answered, kRequests);
  EXPECT_EQ(result.right, kRequests);
  EXPECT_TRUE(result.otherAnswered);
  EXPECT_LT(result.answeredBeforeOther, kRequests) << "the other scraper waited for the flood";
  EXPECT_FALSE(server_->Done());
}

// A scraper that asks and asks and reads nothing is cut by the write limit,
// and what it sent is not piled up meanwhile.
TEST(Endpoint, AFloodWhoseAnswersAreNotReadIsCut) {
  WriteTypicalValues();
  http::ServerOptions o;
  o.limits.ioThreads = 1;
  o.limits.workers = 0;
  o.limits.writeTimeout = Duration{1 * Duration::kSecond};
  auto made = http::Server::New(o, MetricsRoutes());
  ASSERT_TRUE(made);
  auto server = *made;
  auto port = server->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(server->Start());
  // Each request with a 16 KiB head: all of them held would be 1.6 GB.
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(16 << 10, 'f') + "\r\n\r\n";
  const long before = testutil::ResidentKiB();
  testutil::ResetPeakResident();
  testutil::RawTLS flood(*port, /*handshake=*/false, /*tls=*/false);
  ASSERT_TRUE(flood.connected());
  const auto exchanged = flood.Exchange(request, 100000);
  EXPECT_TRUE(exchanged.ended);
  EXPECT_LT(exchanged.sent, request.size() * 100000);
  EXPECT_LT(testutil::PeakResidentKiB() - before, 128 << 10) << "KiB above the memory before";
  for (int i = 0; i < 200 && server->OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->OpenConnections(), 0u);
  auto again = Send(*port, "GET", "/metrics");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status_code, 200);
  server->Stop();
}

TEST_F(EndpointTest, SummaryHasOnlySumAndCount) {
  WriteTypicalValues();
  // A label value of this test's own, untouched by the other tests.
  static int run = 0;
  const std::string op = "summary_only_" + std::to_string(++run);
  RuntimeOperationsLatencyMicroseconds().WithLabelValues({op}).Observe(1523.5);
  const std::string text = Scrape();
  EXPECT_EQ(text.find("quantile"), std::string::npos);
  EXPECT_NE(
      text.find("nuvra_agent_runtime_operations_latency_microseconds_sum{operation_type=\"" + op +
                "\"} 1523.5\n" +
                "nuvra_agent_runtime_operations_latency_microseconds_count{operation_type=\"" + op +
                "\"} 1\n"),
      std::string::npos)
      << text;
  // The initial status series stays next to the running one.
  EXPECT_NE(text.find("nuvra_agent_status{status=\"initializing\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("nuvra_agent_status{status=\"running\"} 1\n"), std::string::npos);
}

// promtool reads the exposition. Its only findings are lint lines about
// names that the system fixes on purpose: counters without "_total", the
// camel-case labels of the build information and the latency summary in
// microseconds. Anything else (a parse error above all) fails.
TEST_F(EndpointTest, PromtoolAcceptsTheExposition) {
  WriteTypicalValues();
  Scrape();
  TempDir dir;
  std::ofstream(dir / "scrape.txt") << Scrape();
  auto [rc, out] =
      RunShell("promtool check metrics < " + (dir / "scrape.txt"), fs::path(dir / "out.txt"));
  const std::string camel =
      "nuvra_agent_build_info label names should be written in 'snake_case' not 'camelCase'";
  std::vector<std::string> want = {
      "nuvra_agent_runtime_operations counter metrics should have \"_total\" suffix",
      "nuvra_agent_runtime_operations_errors counter metrics should have \"_total\" suffix",
      "nuvra_agent_runtime_operations_latency_microseconds use base unit \"seconds\" instead of "
      "\"microseconds\""};
  // One line per camel-case label: gitCommit, gitBranch, gitTreeState,
  // buildDate, buildNumber, goVersion.
  want.insert(want.begin(), 6, camel);
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> findings;
  while (std::getline(lines, line)) {
    if (!line.empty()) findings.push_back(line);
  }
  EXPECT_EQ(findings, want) << out;
  // 3 is promtool's status for lint findings only.
  EXPECT_EQ(rc, 3) << out;
}

// A second parser reads every family back with its type, help text,
// labels and values.
TEST_F(EndpointTest, PythonClientParsesTheExposition) {
  WriteTypicalValues();
  Scrape();
  TempDir dir;
  std::ofstream(dir / "scrape.txt") << Scrape();
  std::ofstream(dir / "read.py") << R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("family", f.name, f.type, repr(f.documentation))
    for s in f.samples:
        labels = ",".join("%s=%r" % kv for kv in sorted(s.labels.items()))
        print(" ", s.name, labels, s.value)
)";
  auto [rc, out] = RunShell("/usr/bin/python3 " + (dir / "read.py") + " " + (dir / "scrape.txt"),
                            fs::path(dir / "out.txt"));
  ASSERT_EQ(rc, 0) << out;
  for (const char* want : {
           "family nuvra_agent_build_info gauge 'How the nuvra agent was built'",
           "family nuvra_agent_condition gauge 'What condition of nuvra agent'",
           "  nuvra_agent_condition condition='disk_space_pressure',id='/mnt/master \"pd\"\\\\x' "
           "0.0",
           "  nuvra_agent_condition condition='memory_pressure',id='' 0.0",
           "family nuvra_agent_runtime_operations counter 'How many operations'",
           "family nuvra_agent_runtime_operations_errors counter 'How many operations errors'",
           "family nuvra_agent_runtime_operations_latency_microseconds summary 'Runtime "
           "operations latency in microseconds'",
           "  nuvra_agent_runtime_operations_latency_microseconds_sum "
           "operation_type='check_secrets' ",
           "  nuvra_agent_runtime_operations_total operation_type='update_docker_config' ",
           "family nuvra_agent_start_time_seconds gauge 'When the node was started'",
           "family nuvra_agent_status gauge 'What status of nuvra agent'",
       }) {
    // Lines ending in a blank stop before a value that earlier tests in
    // this process may have raised.
    std::string w = want;
    if (!w.ends_with(" ")) w += "\n";
    EXPECT_NE(out.find(w), std::string::npos) << want << "\n---\n" << out;
  }
}

TEST(RecoveryTest, LogsAndAnswers500) {
  std::string logged;
  {
    testutil::LogCapture logs;
    http::ServerRequest req;
    req.method = "GET";
    req.path = "/metrics";
    http::ServerResponse res;
    res.body = "partial";
    recoveryHandler(std::make_exception_ptr(std::runtime_error("boom")), req, res);
    logged = logs.Text();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_NE(logged.find("<http-server> ERROR: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("boom"), std::string::npos) << logged;
}

TEST(ConfigTest, GetAddr) {
  EXPECT_EQ((HTTPServerConfig{11250, ""}).GetAddr(), ":11250");
  EXPECT_EQ((HTTPServerConfig{8080, "127.0.0.1"}).GetAddr(), "127.0.0.1:8080");
}

// The tests below run the real server, whose end ends the process, so each
// runs in a child process of its own.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a fresh process the first answer shows the start time 0 and no build
// information; the second shows both, set by the first request.
TEST_F(ServeTest, FirstAndSecondAnswer) {
  // The child serves in a network of its own, where the port is free for sure.
  const int port = 11250;
  EXPECT_EXIT(
      {
        if (!testutil::EnterPrivateNetwork()) std::_Exit(9);
        InitServerWithConfig(true, port);
        auto first = Send(port, "GET", "/metrics");
        for (int i = 0; i < 500 && !first; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          first = Send(port, "GET", "/metrics");
        }
        if (!first || first->status_code != 200) std::_Exit(10);
        if (first->body.find("\nnuvra_agent_start_time_seconds 0\n") == std::string::npos) {
          std::_Exit(11);
        }
        if (first->body.find("nuvra_agent_build_info") != std::string::npos) std::_Exit(12);
        auto second = Send(port, "GET", "/metrics");
        if (!second || second->status_code != 200) std::_Exit(13);
        if (second->body.find("\nnuvra_agent_start_time_seconds 1.") == std::string::npos) {
          std::_Exit(14);
        }
        if (second->body.find("nuvra_agent_build_info{buildDate=") == std::string::npos) {
          std::_Exit(15);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "metrics server: start listening on :");
}

// A port held by someone else (even one who allows port sharing) ends the
// process with status 1 after the ERROR line.
TEST_F(ServeTest, PortInUseEndsTheProcess) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  EXPECT_EXIT(
      {
        InitServerWithConfig(true, port);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "<http-server> ERROR: Metrics http server has unexpectedly stopped: listen tcp "
      "\\[::\\]:[0-9]+: address already in use");
  ::close(holder);
}

// The port of this process's listening socket on the IPv6 wildcard address:
// 0 while there is none, -1 when that socket refuses IPv4.
int WildcardListenerPort() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
      continue;
    }
    sockaddr_in6 a{};
    len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        a.sin6_family != AF_INET6 || !IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
      continue;
    }
    int v6only = 1;
    len = sizeof(v6only);
    ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    return v6only ? -1 : ntohs(a.sin6_port);
  }
  return 0;
}

// Sends requests GET /metrics one after the other on one connection to
// host; true when every one is answered 200 and none closes the connection.
bool ManyRequestsOnOneConnection(int family, const char* host, int port, int requests) {
  const int sock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a->sin_addr);
    addrLen = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    addrLen = sizeof(*a);
  }
  bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0;
  std::string pending;
  for (int i = 0; ok && i < requests; ++i) {
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    ok = ::write(sock, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    // Read one whole answer: headers, then Content-Length bytes of body.
    size_t headEnd = std::string::npos;
    char buf[65536];
    while (ok && (headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(sock, buf, sizeof(buf));
      ok = n > 0;
      if (ok) pending.append(buf, static_cast<size_t>(n));
    }
    if (!ok) break;
    const std::string head = pending.substr(0, headEnd);
    const size_t at = head.find("Content-Length: ");
    ok = head.rfind("HTTP/1.1 200", 0) == 0 && at != std::string::npos &&
         head.find("Connection: close") == std::string::npos;
    if (!ok) break;
    const size_t total = headEnd + 4 + std::stoul(head.substr(at + 16));
    while (ok && pending.size() < total) {
      const ssize_t n = ::read(sock, buf, sizeof(buf));
      ok = n > 0;
      if (ok) pending.append(buf, static_cast<size_t>(n));
    }
    pending.erase(0, total);
  }
  ::close(sock);
  return ok;
}

// Without an address the endpoint takes IPv4 and IPv6 connections on one
// socket, and a scraper may keep its connection for many requests.
TEST_F(ServeTest, EveryInterfaceBothFamiliesKeptAlive) {
  EXPECT_EXIT(
      {
        std::thread([] {
          static const HTTPServerConfig config = {.Port = 0, .Address = ""};
          NewHTTPServer(config).Serve();
        }).detach();
        int port = 0;
        for (int i = 0; i < 500 && port == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          port = WildcardListenerPort();
        }
        if (port == 0) std::_Exit(10);
        if (port < 0) std::_Exit(11);
        if (!ManyRequestsOnOneConnection(AF_INET, "127.0.0.1", port, 30)) std::_Exit(12);
        if (!ManyRequestsOnOneConnection(AF_INET6, "::1", port, 30)) std::_Exit(13);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "metrics server: start listening on :0");
}

// A port that only a privileged process may take: the reason is kept.
TEST_F(ServeTest, PermissionDeniedKeepsItsReason) {
  std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int unprivileged = 0;
  start >> unprivileged;
  if (unprivileged <= 1) GTEST_SKIP() << "every port is open to every user here";
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(10);
        InitServerWithConfig(true, 1);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "Metrics http server has unexpectedly stopped: listen tcp \\[::\\]:1: permission denied");
}

TEST_F(ServeTest, PortAboveRangeIsRefused) {
  EXPECT_EXIT(
      {
        InitServerWithConfig(true, 65536 + 11250);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "Metrics http server has unexpectedly stopped: listen tcp :76786: invalid port");
}

// Disabled, or a port of 0 or below: nothing listens and nothing is logged.
TEST_F(ServeTest, DisabledOrNoPortDoesNothing) {
  // Held but not listening: a server taking it would show, and nobody else can.
  testutil::LoopbackListener held(false);
  const int port = held.port();
  std::string logged;
  {
    testutil::LogCapture logs;
    InitServerWithConfig(false, port);
    InitServerWithConfig(true, 0);
    InitServerWithConfig(true, -5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    logged = logs.Text();
  }
  EXPECT_EQ(logged, "");
  EXPECT_FALSE(Send(port, "GET", "/metrics"));
}

}  // namespace
}  // namespace nuvra::metrics
