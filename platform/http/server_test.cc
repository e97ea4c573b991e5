#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "platform/http/client.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/memory.h"
#include "testing/testutil/raw_tls.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::http {
namespace {

using namespace std::chrono_literals;

// The test authority's certificate for 127.0.0.1, with the authority as its
// chain, read the way a server's owner reads them.
struct ServingPair {
  explicit ServingPair(const testutil::TestPki& pki) {
    for (const char* file : {"ip.pem", "ca1.pem"}) {
      BIO* bio = BIO_new_file(pki.Path(file).c_str(), "r");
      chain.push_back(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
      BIO_free(bio);
    }
    BIO* bio = BIO_new_file(pki.Path("ip.key").c_str(), "r");
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~ServingPair() {
    for (X509* c : chain) X509_free(c);
    EVP_PKEY_free(key);
  }
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
};

using testutil::RawTLS;

// Answers with the path it was asked for; "/put" with the body's size,
// "/slow" after two seconds, "/block" once released. Heads of "/refuse"
// are answered at once.
class TestHandler : public ServerHandler {
 public:
  std::optional<ServerResponse> Head(ServerRequest& head) const override {
    if (head.path == "/refuse") return TextResponse(401, "refused");
    return std::nullopt;
  }
  ServerResponse Serve(ServerRequest req) const override {
    ++handled;
    if (req.path == "/slow") std::this_thread::sleep_for(2s);
    if (req.path == "/block" || req.path == "/block-inline") {
      ++blocked;
      while (!release) std::this_thread::sleep_for(5ms);
    }
    ServerResponse res;
    res.headers.push_back({"Content-Type", "text/plain"});
    res.body = req.path == "/put" ? std::to_string(req.body.size()) : req.path.substr(1);
    if (req.path == "/bad-fields") {
      res.headers.push_back({"X-Split", "a\r\nX-Injected: 1"});
      res.headers.push_back({"X-Nul", std::string("a\0b", 3)});
      res.headers.push_back({"Bad Name", "b"});
      res.headers.push_back({"X-Good", "c"});
    }
    if (req.path == "/shared") res.sharedBody = shared;
    return res;
  }
  // "/block-inline" waits on the I/O thread that read it; "/quick..." is
  // answered there.
  bool Blocks(const ServerRequest& req) const override {
    if (req.path == "/blocks-throws") throw std::runtime_error("no answer");
    return req.path != "/block-inline" && !req.path.starts_with("/quick");
  }
  // The body of "/shared", larger than an answer written in one go.
  std::shared_ptr<const std::string> shared =
      std::make_shared<const std::string>(std::string(3 << 20, 's') + "end");
  mutable std::atomic<int> handled{0};
  mutable std::atomic<int> blocked{0};
  mutable std::atomic<bool> release{false};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw test clients write to connections the server has cut.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pki_.ok());
  }
  void TearDown() override {
    if (server_) server_->Stop();
    handler_->release = true;
  }

  ServerOptions options(bool tls = true) {
    ServerOptions o;
    if (tls) o.tls = ServerTLS{pair_.chain, pair_.key};
    o.limits.ioThreads = 1;
    o.limits.workers = 2;
    return o;
  }

  // Serves on a loopback port of the system's choice.
  void start(ServerOptions o) {
    tls_ = o.tls.has_value();
    auto made = Server::New(std::move(o), handler_);
    ASSERT_TRUE(made) << made.error().text();
    server_ = *made;
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    ASSERT_TRUE(server_->Start());
  }

  RawTLS raw(bool handshake = true) { return RawTLS(port_, handshake, tls_); }

  std::shared_ptr<Client> client() {
    ClientOptions o;
    o.proxy_from_environment = false;
    o.tls.root_store = [ca = testutil::ReadFile(pki_.Path("ca1.pem"))]() {
      X509_STORE* store = X509_STORE_new();
      BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      BIO_free(bio);
      return store;
    };
    return NewClient(o);
  }

  std::string url(const std::string& path) {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  Result<Response> get(const std::string& path) {
    Request r;
    r.url = url(path);
    return client()->Do(r);
  }

  testutil::TestPki pki_;
  ServingPair pair_{pki_};
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::shared_ptr<Server> server_;
  bool tls_ = true;
  int port_ = 0;
};

TEST_F(ServerTest, ServesItsChainAndOffersHTTP11Only) {
  start(options());
  auto got = get("/hello");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_EQ(got->body, "hello");

  const std::string connect = "127.0.0.1:" + std::to_string(port_);
  auto sClient = [&](const std::string& alpn) {
    const std::string cmd = "openssl s_client -connect " + connect + " -alpn " + alpn +
                            " -CAfile " + pki_.Path("ca1.pem") + " </dev/null 2>&1";
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char buf[1024];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = p != nullptr ? ::pclose(p) : -1;
    return std::pair{status, out};
  };
  const auto accepted = sClient("h2,http/1.1");
  EXPECT_NE(accepted.second.find("ALPN protocol: http/1.1"), std::string::npos) << accepted.second;
  EXPECT_NE(accepted.second.find("Verification: OK"), std::string::npos) << accepted.second;
  const auto refused = sClient("h2");
  EXPECT_NE(refused.first, 0) << refused.second;
  EXPECT_NE(refused.second.find("no application protocol"), std::string::npos) << refused.second;
}

TEST_F(ServerTest, NeedsACertificateAndKey) {
  ServerOptions o = options();
  o.tls->key = nullptr;
  auto made = Server::New(o, handler_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "tls: no certificate or key to serve with");
  o = options();
  std::swap(o.tls->chain[0], o.tls->chain[1]);  // the authority's certificate, the server's key
  made = Server::New(o, handler_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "tls: cannot use the certificate and key");
}

// Each stage of a request has its own limit, and a connection past it is
// closed without a handler ever seeing it.
TEST_F(ServerTest, SlowHeadsSilentHandshakesAndStalledBodiesAreCut) {
  ServerOptions o = options();
  o.limits.handshakeTimeout = Duration{1 * Duration::kSecond};
  o.limits.headTimeout = Duration{1 * Duration::kSecond};
  o.limits.bodyTimeout = Duration{1 * Duration::kSecond};
  start(o);

  RawTLS slow = raw();
  ASSERT_TRUE(slow.connected());
  // One byte every 200 ms keeps the connection busy; the head limit ends it
  // long before the 20 s this would take.
  bool cut = !slow.Write("GET /hello HTTP/1.1\r\nHost: x\r\n");
  for (int i = 0; i < 100 && !cut; ++i) {
    cut = !slow.Write("X");
    std::this_thread::sleep_for(200ms);
  }
  if (!cut) cut = slow.ReadAll() == "";
  EXPECT_TRUE(cut);

  RawTLS silent = raw(/*handshake=*/false);
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(silent.ReadAll(), "");

  RawTLS stalled = raw();
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.Write("PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf"));
  EXPECT_EQ(stalled.ReadAll(), "");

  EXPECT_EQ(handler_->handled, 0);
  for (int i = 0; i < 100 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(ServerTest, OversizedHeadsAreRefused) {
  ServerOptions o = options();
  o.limits.maxHeadBytes = 16 << 10;
  start(o);
  RawTLS big = raw();
  ASSERT_TRUE(big.connected());
  bool cut = !big.Write("GET /hello HTTP/1.1\r\nHost: x\r\n");
  const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  for (int i = 0; i < 4096 && !cut; ++i) cut = !big.Write(line);
  const auto answer = big.ReadAll();
  ASSERT_TRUE(answer.has_value()) << "the connection stays open";
  if (!answer->empty()) {
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 431 ")) << *answer;
  }
  EXPECT_EQ(handler_->handled, 0);
}

// A declared length above the cap is answered before any of the body is
// sent; a chunked body is cut where it passes the cap.
TEST_F(ServerTest, BodiesAboveTheCapAreRefusedBeforeTheyAreRead) {
  ServerOptions o = options();
  o.limits.maxBodyBytes = 1024;
  start(o);
  auto c = client();
  Request put;
  put.method = "PUT";
  put.url = url("/put");
  put.body = std::string(1024, 'x');
  auto small = c->Do(put);
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->body, "1024");
  put.body = std::string(2048, 'x');
  auto large = c->Do(put);
  ASSERT_TRUE(large) << large.error().text();
  EXPECT_EQ(large->status_code, 413);

  RawTLS huge = raw();
  ASSERT_TRUE(huge.Write("PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n\r\n"));
  EXPECT_TRUE(huge.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 413 "))
      << "no byte of the body sent";

  RawTLS chunked = raw();
  ASSERT_TRUE(chunked.Write("PUT /put HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "400\r\n" + std::string(1024, 'y') + "\r\n";
  ASSERT_TRUE(chunked.Write(chunk));
  chunked.Write(chunk);
  EXPECT_TRUE(chunked.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 413 "));

  RawTLS fits = raw();
  ASSERT_TRUE(fits.Write("PUT /put HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunk + "0\r\n\r\n"));
  const std::string answer = fits.ReadUntil("1024");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_EQ(handler_->handled, 2);
}

// Where a body ends is unknown under any coding but chunked: such a request
// is refused and its connection closed.
TEST_F(ServerTest, OtherTransferCodingsAreRefused) {
  start(options());
  RawTLS conn = raw();
  ASSERT_TRUE(
      conn.Write("PUT /put HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                 "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto answer = conn.ReadAll();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 501 ")) << *answer;
  EXPECT_EQ(answer->find("smuggled"), std::string::npos);
  EXPECT_EQ(handler_->handled, 0);
}

TEST_F(ServerTest, HandlersAreNotBoundByTheHeadLimit) {
  ServerOptions o = options();
  o.limits.headTimeout = Duration{1 * Duration::kSecond};
  start(o);
  // Two requests on one connection: the first handler outlasts the head
  // limit, the second request follows on the same connection.
  RawTLS conn = raw();
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(conn.ReadUntil("slow").find("200 OK"), std::string::npos);
  ASSERT_TRUE(conn.Write("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(conn.ReadAll().value_or("").find("hello"), std::string::npos);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start(options());
  RawTLS conn = raw();
  ASSERT_TRUE(
      conn.Write("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
                 "PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                 "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string all = conn.ReadAll().value_or("");
  const size_t first = all.find("\r\n\r\nfirst");
  const size_t put = all.find("\r\n\r\n3");
  const size_t slow = all.find("\r\n\r\nslow");
  const size_t last = all.find("\r\n\r\nlast");
  ASSERT_NE(last, std::string::npos) << all;
  EXPECT_LT(first, put);
  EXPECT_LT(put, slow);
  EXPECT_LT(slow, last);
}

// A client may send any number of requests in one stream, reading the
// answers as they come. They are answered in order, a burst at a time, and
// the stack does not grow with their number; meanwhile another client on
// the same I/O thread is answered.
TEST_F(ServerTest, AFloodOfPipelinedRequestsIsAnsweredInOrderBesideOthers) {
  constexpr size_t kRequests = 100000;
  std::string stream;
  for (size_t i = 0; i < kRequests; ++i) {
    stream += "GET /quick" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    start(options(tls));
    RawTLS flood = raw();
    ASSERT_TRUE(flood.connected());
    const auto result = testutil::PipelineFlood(
        flood, stream, 1, kRequests,
        [](size_t i, const testutil::RawAnswer& a) {
          return a.status == 200 && a.body == "quick" + std::to_string(i);
        },
        [&] {
          auto got = get("/other");
          return got && got->body == "other";
        });
    EXPECT_FALSE(result.ended);
    EXPECT_EQ(result.answered, kRequests);
    EXPECT_EQ(result.right, kRequests);
    EXPECT_TRUE(result.otherAnswered);
    EXPECT_LT(result.answeredBeforeOther, kRequests) << "the other client waited for the flood";
    auto after = get("/after");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->body, "after");
    server_->Stop();
    server_.reset();
  }
}

// A client that sends request after request and reads no answer fills its
// windows and is cut by the write limit; the server stops reading from it
// meanwhile, so what it sent is not piled up in the server's memory.
TEST_F(ServerTest, AFloodWhoseAnswersAreNotReadIsCutByTheWriteLimit) {
  // Each answer fills the windows at once; each request has a 16 KiB head,
  // so that 100,000 of them read on would be 1.6 GB.
  const std::string request =
      "GET /shared HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(16 << 10, 'f') + "\r\n\r\n";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerOptions o = options(tls);
    o.limits.writeTimeout = Duration{1 * Duration::kSecond};
    start(o);
    const long before = testutil::ResidentKiB();
    testutil::ResetPeakResident();
    RawTLS flood = raw();
    ASSERT_TRUE(flood.connected());
    const auto exchanged = flood.Exchange(request, 100000);
    EXPECT_TRUE(exchanged.ended);
    EXPECT_LT(exchanged.sent, request.size() * 100000);
    const long peak = testutil::PeakResidentKiB();
    EXPECT_LT(peak - before, 128 << 10) << "KiB above the resident memory before the flood";
    for (int i = 0; i < 200 && server_->OpenConnections() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->OpenConnections(), 0u);
    auto after = get("/after");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->body, "after");
    server_->Stop();
    server_.reset();
  }
}

// A field that would end the head early, or inject one, never reaches the
// client; the server's owner hears of it.
TEST_F(ServerTest, FieldsThatWouldBreakTheAnswerAreLeftOutAndTold) {
  ServerOptions o = options(/*tls=*/false);
  std::mutex mu;
  std::vector<std::string> told;
  o.onWarning = [&](const std::string& text) {
    std::lock_guard lock(mu);
    told.push_back(text);
  };
  start(o);
  RawTLS conn = raw();
  ASSERT_TRUE(conn.Write("GET /bad-fields HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = conn.ReadAll().value_or("");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nX-Good: c\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nbad-fields")) << answer;
  for (const char* left : {"X-Injected", "X-Split", "X-Nul", "Bad Name"}) {
    EXPECT_EQ(answer.find(left), std::string::npos) << left << " in " << answer;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_NE(told[0].find("\"X-Split\""), std::string::npos) << told[0];
  EXPECT_NE(told[2].find("\"Bad Name\""), std::string::npos) << told[2];
}

// Whether a handler blocks is its own code too: when that throws, the
// request is answered 500 and the connection ends, as when Serve throws.
TEST_F(ServerTest, AHandlerThatCannotSayWhetherItBlocksAnswers500AndCloses) {
  start(options());
  RawTLS conn = raw();
  ASSERT_TRUE(conn.Write("GET /blocks-throws HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto answer = conn.ReadAll();
  ASSERT_TRUE(answer) << "the connection stays open";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 500 ")) << *answer;
  EXPECT_NE(answer->find("Connection: close"), std::string::npos) << *answer;
  EXPECT_EQ(handler_->handled, 0);
}

// A shared body goes out whole, in parts, to many clients at once; an
// answer to HEAD tells its length.
TEST_F(ServerTest, SharedBodiesAreSentWhole) {
  start(options());
  std::vector<std::future<Result<Response>>> gets;
  for (int i = 0; i < 4; ++i)
    gets.push_back(std::async(std::launch::async, [&] { return get("/shared"); }));
  for (auto& g : gets) {
    auto got = g.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body.size(), handler_->shared->size());
    EXPECT_TRUE(got->body == *handler_->shared);
  }
  RawTLS head = raw();
  ASSERT_TRUE(head.Write("HEAD /shared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = head.ReadAll().value_or("");
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(handler_->shared->size()) + "\r\n"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

// Of two Listen calls made at once, one listens and the other is told the
// server listens already.
TEST_F(ServerTest, OnlyOneOfTwoListenCallsAtOnceListens) {
  for (int round = 0; round < 20; ++round) {
    auto made = Server::New(options(), handler_);
    ASSERT_TRUE(made);
    std::atomic<int> ready{0};
    auto call = [&] {
      ++ready;
      while (ready < 2) {
      }
      return (*made)->Listen("127.0.0.1", 0);
    };
    auto first = std::async(std::launch::async, call);
    auto second = call();
    auto other = first.get();
    ASSERT_NE(bool(second), bool(other));
    const Error& refused = second ? other.error() : second.error();
    EXPECT_EQ(refused.text(), "http: the server listens already");
  }
}

// Connections that hold on (kept and idle, or sending their heads slowly)
// take no thread: a new client is served beside hundreds of them.
TEST_F(ServerTest, IdleAndSlowConnectionsLeaveOthersServed) {
  // No connection reaches a limit however long a loaded machine takes to
  // open them all: each still holds on when the new client comes.
  ServerOptions o = options();
  o.limits.handshakeTimeout = o.limits.headTimeout = o.limits.idleTimeout =
      Duration{3600 * Duration::kSecond};
  start(o);
  std::vector<RawTLS> held;
  held.reserve(300);
  for (int i = 0; i < 150; ++i) {
    held.emplace_back(port_);
    ASSERT_TRUE(held.back().Write("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(held.back().ReadUntil("kept").find("200 OK"), std::string::npos);
  }
  for (int i = 0; i < 150; ++i) {
    held.emplace_back(port_);
    ASSERT_TRUE(held.back().Write("GET /slow"));
  }
  EXPECT_EQ(server_->OpenConnections(), 300u);
  for (int i = 0; i < 5; ++i) {
    auto got = get("/fresh");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, "fresh");
  }
}

// At the cap the connection idle for longest makes room; when none is
// idle, the new connection is refused.
TEST_F(ServerTest, TheCapClosesTheLongestIdleConnectionFirst) {
  ServerOptions o = options();
  o.limits.maxConnections = 2;
  start(o);
  EXPECT_EQ(server_->MaxConnections(), 2u);
  RawTLS oldest = raw();
  ASSERT_TRUE(oldest.Write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(oldest.ReadUntil("\r\n\r\na").find("200 OK"), std::string::npos);
  RawTLS younger = raw();
  ASSERT_TRUE(younger.Write("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(younger.ReadUntil("\r\n\r\nb").find("200 OK"), std::string::npos);

  RawTLS newcomer = raw();
  ASSERT_TRUE(newcomer.Write("GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(newcomer.ReadUntil("\r\n\r\nc").find("200 OK"), std::string::npos);
  EXPECT_EQ(oldest.ReadAll(), "");
  ASSERT_TRUE(younger.Write("GET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(younger.ReadUntil("\r\n\r\nd").find("200 OK"), std::string::npos);

  // Both now wait inside a request: nobody is idle.
  ASSERT_TRUE(younger.Write("GET /e"));
  ASSERT_TRUE(newcomer.Write("GET /f"));
  std::this_thread::sleep_for(100ms);
  RawTLS refused(port_, /*handshake=*/false);
  EXPECT_EQ(refused.ReadAll(), "");
}

// Stop neither waits for a handler that hangs nor leaves a kept connection
// open, and the port is free when it returns.
TEST_F(ServerTest, StopIsBoundedAndCutsEveryConnection) {
  ServerOptions o = options();
  o.limits.idleTimeout = Duration{3600 * Duration::kSecond};
  start(o);
  RawTLS idle = raw();
  ASSERT_TRUE(idle.Write("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.ReadUntil("hello").find("200 OK"), std::string::npos);
  RawTLS waiting = raw();
  ASSERT_TRUE(waiting.Write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (handler_->blocked == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->OpenConnections(), 2u);

  server_->Stop();
  EXPECT_TRUE(server_->Done());
  EXPECT_FALSE(server_->Failure());
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_EQ(waiting.ReadAll(), "");
  auto other = Server::New(options(), handler_);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->Listen("127.0.0.1", port_)) << "the port is free";
  handler_->release = true;
}

// A handler that hangs on an I/O thread holds neither Stop nor the port.
TEST_F(ServerTest, StopIsBoundedWhenAnIOThreadHangs) {
  start(options());
  RawTLS waiting = raw();
  ASSERT_TRUE(waiting.Write("GET /block-inline HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (handler_->blocked == 0) std::this_thread::sleep_for(5ms);
  server_->Stop();
  EXPECT_TRUE(server_->Done());
  EXPECT_FALSE(testutil::CanConnect(port_));
  auto other = Server::New(options(), handler_);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->Listen("127.0.0.1", port_)) << "the port is free";
  // Once the handler returns, its thread closes what it ran and ends.
  handler_->release = true;
  const auto answer = waiting.ReadAll();
  ASSERT_TRUE(answer);
  for (int i = 0; i < 200 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

// Plain HTTP; a client that asks before it sends its body is told no from
// the head alone, or gets leave to send.
TEST_F(ServerTest, PlainHTTPAndExpectContinue) {
  start(options(/*tls=*/false));
  auto got = get("/plain");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "plain");

  RawTLS refused = raw();
  ASSERT_TRUE(refused.Write(
      "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  const std::string no = refused.ReadAll().value_or("");
  EXPECT_TRUE(no.starts_with("HTTP/1.1 401 ")) << no;
  EXPECT_NE(no.find("Connection: close"), std::string::npos) << no;
  EXPECT_NE(no.find("\r\n\r\nrefused\n"), std::string::npos) << no;

  RawTLS allowed = raw();
  ASSERT_TRUE(allowed.Write(
      "PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(allowed.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(allowed.Write("12345"));
  EXPECT_NE(allowed.ReadUntil("\r\n\r\n5").find("HTTP/1.1 200 OK"), std::string::npos);
  // A refused head without a body keeps its connection.
  ASSERT_TRUE(allowed.Write("GET /refuse HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(allowed.ReadUntil("refused\n").find("401"), std::string::npos);
  ASSERT_TRUE(allowed.Write("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(allowed.ReadUntil("again").find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, ListeningKeepsTheSystemsReason) {
  testutil::LoopbackListener holder;
  auto made = Server::New(options(), handler_);
  ASSERT_TRUE(made);
  auto taken = (*made)->Listen("127.0.0.1", holder.port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(holder.port()) + ": address already in use");
  EXPECT_EQ(taken.error().errnum(), EADDRINUSE);
  auto badPort = (*made)->Listen("", 70000);
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().text(), "listen tcp :70000: invalid port");
  EXPECT_FALSE((*made)->Start());
}

// A burst of connections arriving faster than they are accepted waits in
// the listening socket's queue, which holds far more than a handful: here
// nothing is accepted at all, and every handshake still completes.
TEST_F(ServerTest, TheListenQueueHoldsABurstOfConnections) {
  auto made = Server::New(options(), handler_);
  ASSERT_TRUE(made);
  server_ = *made;
  auto port = server_->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().text();
  constexpr int kBurst = 100;
  std::vector<UniqueFd> socks;
  std::vector<pollfd> polls;
  for (int i = 0; i < kBurst; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    polls.push_back({fd.get(), POLLOUT, 0});
    socks.push_back(std::move(fd));
  }
  // A dropped handshake is tried again only after a second: well past this
  // wait, whose end only a failure reaches.
  const auto deadline = std::chrono::steady_clock::now() + 900ms;
  int connected = 0;
  for (auto& p : polls) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1) continue;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) ++connected;
  }
  EXPECT_EQ(connected, kBurst);
}

TEST(ConnectionCap, FollowsTheOpenFileLimit) {
  EXPECT_EQ(ConnectionCapFor(1024), 896u);
  EXPECT_EQ(ConnectionCapFor(20000), 17500u);
  EXPECT_EQ(ConnectionCapFor(10), 5u);
}

}  // namespace
}  // namespace nuvra::http
