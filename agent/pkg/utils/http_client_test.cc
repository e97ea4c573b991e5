/*
 * Runs the client against local openssl servers that present certificates from a test PKI. Get
 * makes one request with a given set of roots, and the tests vary the roots, the certificate and
 * the answer to see which combinations are accepted. The stall test builds its own client from
 * changed options, and the last test reads the options without any connection.
 */
#include "agent/pkg/utils/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/testutil/openssl_server.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

extern char** environ;

namespace nuvra::utils {
namespace {

using testutil::ReadFile;

namespace fs = std::filesystem;

// The test certificates, with the CA files also as pools of roots.
class Pki : public testutil::TestPki {
 public:
  // Gives nullptr when the PEM text yields no pool. Get would take that as a request for the
  // system's roots.
  std::shared_ptr<const util::CertPool> Pool(const std::string& name) const {
    auto pool = util::CertPool::FromPEM(ReadFile(Path(name)));
    return pool ? std::make_shared<const util::CertPool>(*pool) : nullptr;
  }
};

// Without an answer, the -www option makes openssl reply with a status page of its own. With one,
// -www is left out and the text given here is what the client receives.
class TlsServer : public testutil::OpensslServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, const std::string& answer = "")
      : OpensslServer(answer.empty() ? std::vector<std::string>{"-cert", cert, "-key", key, "-www"}
                                     : std::vector<std::string>{"-cert", cert, "-key", key},
                      "", answer) {}
};

Result<http::Response> Get(const std::shared_ptr<const util::CertPool>& roots,
                           const std::string& url) {
  http::Request req;
  req.url = url;
  return HTTPClientWithRootCAs(roots)->Do(req);
}

// One certificate is tried against two pools. SystemRootsCheckTheName refuses this same
// certificate under the same CA because of its name, so acceptance here shows that the name is not
// compared.
TEST(HTTPClientWithRootCAsTest, PrivateRootsSkipTheNameButNotTheChain) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  TlsServer server(pki.Path("name.pem"), pki.Path("name.key"));

  auto ok = Get(pki.Pool("ca1.pem"), server.Url());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status_code, 200);

  auto other_roots = Get(pki.Pool("ca2.pem"), server.Url());
  ASSERT_FALSE(other_roots);
  EXPECT_NE(other_roots.error().text().find("x509"), std::string::npos)
      << other_roots.error().text();
}

TEST(HTTPClientWithRootCAsTest, SystemRootsCheckTheName) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  // The system's roots are read from SSL_CERT_FILE, so CA 1 stands in for
  // a publicly trusted root here.
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the text that getenv returned; afterwards old only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", pki.Path("ca1.pem").c_str(), 1);
  {
    TlsServer wrong_name(pki.Path("name.pem"), pki.Path("name.key"));
    auto refused = Get(nullptr, wrong_name.Url());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("x509"), std::string::npos) << refused.error().text();
  }
  {
    TlsServer right_name(pki.Path("ip.pem"), pki.Path("ip.key"));
    auto accepted = Get(nullptr, right_name.Url());
    EXPECT_TRUE(accepted) << accepted.error().text();
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST(HTTPClientWithRootCAsTest, StalledBodyFailsWithinTheStallGuard) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  // The header promises 100000 bytes but only the 15 of "the first bytes" follow, so the client is
  // left waiting for the rest of the body.
  TlsServer server(pki.Path("name.pem"), pki.Path("name.key"),
                   "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe first bytes");
  auto options = HTTPClientOptionsWithRootCAs(pki.Pool("ca1.pem"));
  // Shortened from 60 s to keep the test quick.
  options.stall_timeout = Duration{1 * Duration::kSecond};
  http::Request req;
  req.url = server.Url();
  auto res = http::NewClient(options)->Do(req);
  ASSERT_FALSE(res);
  // The error kind tells a stall from a refused certificate, which would also make the request
  // fail.
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().text();
}

TEST(HTTPClientWithRootCAsTest, Settings) {
  auto o = HTTPClientOptionsWithRootCAs(nullptr);
  EXPECT_EQ(o.connect_timeout, Duration{30 * Duration::kSecond});
  EXPECT_EQ(o.request_timeout, Duration{0});
  // Checks only that a guard exists, so its length can change without touching this test.
  EXPECT_GT(o.stall_timeout.ns, 0);
  EXPECT_EQ(o.max_idle_conns, 10);
  EXPECT_TRUE(o.proxy_from_environment);
  EXPECT_FALSE(o.tls.insecure_skip_verify);
}

}  // namespace
}  // namespace nuvra::utils
