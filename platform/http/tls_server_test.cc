/*
 * Exercises a TLSServer over real loopback sockets, with certificates issued by a throwaway test
 * authority. The fixture builds options from those certificates, start() registers three counting
 * handlers before it serves, and stop() ends serving and waits for the loop. Well-formed requests
 * go through the library's own client or the openssl command, while misbehaving peers are played
 * by a raw socket wrapper. Cut connections are recognised by a failed write or by an end of stream
 * with no answer before it, and the handler count then shows that no request got through.
 */
#include "platform/http/tls_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/http/client.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::http {
namespace {

using namespace std::chrono_literals;

// The test authority's certificate for 127.0.0.1, with the authority as its
// chain, read the way a server's owner reads them.
struct ServingPair {
  // The serving certificate has to come first and its issuer second, since the server pairs the
  // key with the head of the chain. NeedsACertificateAndKey swaps the two to get a mismatch.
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
  // Drops only the references read above. options() hands out the same raw pointers without taking
  // references, so the pair must outlive each call to New.
  ~ServingPair() {
    for (X509* c : chain) X509_free(c);
    EVP_PKEY_free(key);
  }
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
};

// A raw TLS connection to 127.0.0.1, for requests that no well-behaved
// client sends.
class RawTLS {
 public:
  // With handshake false only the TCP connection is made and ssl_ stays null; ReadAll then reads
  // the bare socket, while Write and ReadUntil must not be called. connected() reports the TCP
  // connect first and, once a handshake was tried, the outcome of that handshake.
  explicit RawTLS(int port, bool handshake = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    // Bounds each blocking receive at 20 s, those made inside SSL_connect and SSL_read included,
    // so a server that fails to cut a connection fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (!handshake || !connected_) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it
  // and the socket needs a close of its own.
  ~RawTLS() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  // False means the connection is gone. True proves little: the bytes may only have reached the
  // local send buffer after the peer closed, which is why the tests follow successful writes with
  // ReadAll.
  bool Write(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Everything until the peer closes the connection; nullopt when it is
  // still open after 20 s.
  std::optional<std::string> ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      // SSL_read does not clear errno, so an EAGAIN left by an earlier call would make a plain
      // close look like a timeout.
      errno = 0;
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf))
                         : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Only a receive timeout gives nullopt. An orderly close and a reset both return what was
      // gathered, so an empty string means "closed without an answer".
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return out;
    }
  }
  // Reads until the text holds needle.
  std::string ReadUntil(std::string_view needle) {
    // May return more than the needle when further bytes arrive in the same read, and less when
    // the peer closes or the receive times out; callers check the text themselves.
    std::string out;
    char buf[4096];
    while (out.find(needle) == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Each test gets its own authority, server and port. TearDown stops a server the test left
// running, because the handlers capture the fixture and must not run after it is gone.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok()); }
  void TearDown() override { stop(); }

  TLSServerOptions options() {
    TLSServerOptions o;
    o.chain = pair_.chain;
    o.key = pair_.key;
    return o;
  }

  // Serves on a loopback port of the system's choice.
  void start(TLSServerOptions o) {
    // A failed assertion here leaves only start(), not the test that called it.
    auto made = TLSServer::New(std::move(o));
    ASSERT_TRUE(made) << made.error().text();
    server_ = *made;
    server_->Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      ++handled_;
      res.set_content("hello", "text/plain");
    });
    server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++handled_;
      std::this_thread::sleep_for(2s);
      res.set_content("slow", "text/plain");
    });
    server_->Put("/put", [this](const httplib::Request& req, httplib::Response& res) {
      ++handled_;
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    port_ = testutil::ServeOnLoopback(*server_, serving_);
  }

  // Stops serving; false when the serving loop did not end within a minute.
  bool stop() {
    // Makes a second call harmless: after a test has stopped the server itself, TearDown finds no
    // server and returns.
    if (!server_) return true;
    server_->stop();
    const bool ended = serving_.wait_for(60s) == std::future_status::ready;
    // The server is released only once its loop has ended; until then the serving thread may still
    // be using it.
    if (ended) server_.reset();
    return ended;
  }

  // Trusts the test authority alone and ignores proxy settings of the environment, which could
  // otherwise divert the loopback requests.
  std::shared_ptr<Client> client() {
    ClientOptions o;
    o.proxy_from_environment = false;
    // The lambda owns a copy of the PEM text because it may run after client() has returned, and
    // the memory BIO reads that text in place. The store takes its own reference to the
    // certificate, hence the X509_free.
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
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Declaration order matters: pair_ reads its files through pki_, so pki_ must be constructed
  // first.
  testutil::TestPki pki_;
  ServingPair pair_{pki_};
  std::shared_ptr<TLSServer> server_;
  std::future<bool> serving_;
  int port_ = 0;
  // Atomic because handlers increment it on worker threads while the test thread reads it.
  std::atomic<int> handled_{0};
};

TEST_F(TLSServerTest, ServesItsChainAndOffersHTTP11Only) {
  start(options());
  Request get;
  get.url = url("/hello");
  auto got = client()->Do(get);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_EQ(got->body, "hello");

  const std::string connect = "127.0.0.1:" + std::to_string(port_);
  auto sClient = [&](const std::string& alpn) {
    // Empty standard input ends the session right after the handshake, and merging standard error
    // into the pipe captures the alert text that the refusal check looks for.
    const std::string cmd = "openssl s_client -connect " + connect + " -alpn " + alpn +
                            " -CAfile " + pki_.Path("ca1.pem") + " </dev/null 2>&1";
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char buf[1024];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = p != nullptr ? ::pclose(p) : -1;
    return std::pair{status, out};
  };
  // The client prefers h2, so getting http/1.1 shows that the server chooses from its own list.
  const auto accepted = sClient("h2,http/1.1");
  EXPECT_NE(accepted.second.find("ALPN protocol: http/1.1"), std::string::npos) << accepted.second;
  EXPECT_NE(accepted.second.find("Verification: OK"), std::string::npos) << accepted.second;
  const auto refused = sClient("h2");
  EXPECT_NE(refused.first, 0) << refused.second;
  EXPECT_NE(refused.second.find("no application protocol"), std::string::npos) << refused.second;
}

TEST_F(TLSServerTest, NeedsACertificateAndKey) {
  TLSServerOptions o = options();
  o.key = nullptr;
  auto made = TLSServer::New(o);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "tls: no certificate or key to serve with");
  o = options();
  // Swaps pointers in the copied vector only; pair_ keeps its order and still frees each
  // certificate once.
  std::swap(o.chain[0], o.chain[1]);  // the authority's certificate with the server's key
  made = TLSServer::New(o);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "tls: cannot use the certificate and key");
}

TEST_F(TLSServerTest, SlowHeadsAndSilentHandshakesAreCut) {
  TLSServerOptions o = options();
  o.limits.headTimeout = Duration{1 * Duration::kSecond};
  // Longer than the 20 s receive timeout of RawTLS. If only the per-read limit were at work, the
  // silent connection would still be open after 20 s and ReadAll would give nullopt instead of "".
  o.limits.readTimeout = Duration{30 * Duration::kSecond};
  start(o);

  RawTLS slow(port_);
  ASSERT_TRUE(slow.connected());
  // One byte every 200 ms never trips the per-read limit; the head limit
  // ends it long before the 20 s this would take.
  bool cut = false;
  ASSERT_TRUE(slow.Write("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  for (int i = 0; i < 100 && !cut; ++i) {
    cut = !slow.Write("X");
    std::this_thread::sleep_for(200ms);
  }
  if (!cut) cut = slow.ReadAll() == "";
  EXPECT_TRUE(cut);

  RawTLS silent(port_, /*handshake=*/false);
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(silent.ReadAll(), "");

  EXPECT_EQ(handled_, 0);
}

TEST_F(TLSServerTest, OversizedHeadsAreCut) {
  TLSServerOptions o = options();
  o.limits.maxHeadBytes = 64 << 10;
  start(o);
  RawTLS big(port_);
  ASSERT_TRUE(big.connected());
  bool cut = !big.Write("GET /hello HTTP/1.1\r\nHost: x\r\n");
  // One line is 10 + 1000 + 2 = 1012 bytes, so the 65th passes the 65536-byte cap. The loop could
  // send about 4 MB, and no blank line ever ends the head.
  const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  for (int i = 0; i < 4096 && !cut; ++i) cut = !big.Write(line);
  if (!cut) cut = big.ReadAll() == "";
  EXPECT_TRUE(cut);
  EXPECT_EQ(handled_, 0);
}

TEST_F(TLSServerTest, BodiesAboveTheCapAreRefused) {
  TLSServerOptions o = options();
  o.limits.maxBodyBytes = 1024;
  start(o);
  auto c = client();
  Request put;
  put.method = "PUT";
  put.url = url("/put");
  // Exactly at the cap, which is still accepted; the handler echoes the size to show the whole
  // body arrived.
  put.body = std::string(1024, 'x');
  auto small = c->Do(put);
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->body, "1024");
  put.body = std::string(2048, 'x');
  auto large = c->Do(put);
  // A refusal is still a complete HTTP answer, so Do succeeds and the status carries the 413.
  ASSERT_TRUE(large) << large.error().text();
  EXPECT_EQ(large->status_code, 413);
}

TEST_F(TLSServerTest, HandlersAreNotBoundByTheHeadLimit) {
  TLSServerOptions o = options();
  o.limits.headTimeout = Duration{1 * Duration::kSecond};
  start(o);
  // Two requests on one connection: the first handler outlasts the head
  // limit, the second request follows on the same connection.
  RawTLS conn(port_);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(conn.ReadUntil("slow").find("200 OK"), std::string::npos);
  // Asking for a close lets ReadAll finish at end of stream. On a kept-alive connection the
  // default idle limit of 30 s would outlast its 20 s timeout.
  ASSERT_TRUE(conn.Write("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(conn.ReadAll().value_or("").find("hello"), std::string::npos);
}

TEST_F(TLSServerTest, StoppingCutsIdleConnectionsAndEndsServing) {
  TLSServerOptions o = options();
  o.limits.idleTimeout = Duration{3600 * Duration::kSecond};
  start(o);
  RawTLS idle(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.Write("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.ReadUntil("hello").find("200 OK"), std::string::npos);
  // The answer has been read in full, so the one open connection is idle when stop() is called.
  EXPECT_EQ(server_->OpenConnections(), 1u);
  // Without the cut the worker would wait an hour for the next request.
  EXPECT_TRUE(stop());
  EXPECT_EQ(idle.ReadAll(), "");
}

}  // namespace
}  // namespace nuvra::http
