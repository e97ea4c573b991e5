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

extern char** environ;

namespace nuvra::utils {
namespace {

namespace fs = std::filesystem;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Certificates made with the openssl tool: two unrelated CAs, a server
// certificate for another host name and one for 127.0.0.1, both from CA 1.
class Pki {
 public:
  Pki() {
    dir_ = fs::temp_directory_path() / ("nuvra-pki-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::ofstream(dir_ / "name.ext") << "subjectAltName=DNS:other.example\n"
                                        "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    std::ofstream(dir_ / "ip.ext") << "subjectAltName=IP:127.0.0.1\n"
                                      "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    const std::string script =
        "set -e; cd " + d + "; " + "openssl req -x509 " + key +
        " -keyout ca1.key -out ca1.pem -days 2 -subj /CN=ca1; " + "openssl req -x509 " + key +
        " -keyout ca2.key -out ca2.pem -days 2 -subj /CN=ca2; " +
        "for n in name ip; do openssl req " + key + " -keyout $n.key -out $n.csr -subj /CN=$n; " +
        "openssl x509 -req -in $n.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -days 2 " +
        "-extfile $n.ext -out $n.pem; done";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~Pki() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::shared_ptr<const util::CertPool> Pool(const std::string& name) const {
    auto pool = util::CertPool::FromPEM(ReadFile(dir_ / name));
    return pool ? std::make_shared<const util::CertPool>(*pool) : nullptr;
  }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// openssl s_server on 127.0.0.1, answering every GET with its status page;
// or, given an answer, sending that answer from its standard input and then
// nothing more.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, const std::string& answer = "")
      : port_(FreePort()) {
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept", accept,
                                  "-cert",   cert,       "-key",   key};
    if (answer.empty()) args.push_back("-www");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1};
    if (answer.empty()) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
      ::pipe2(in, O_CLOEXEC);
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) {
      ::close(in[0]);
      // The answer waits in the pipe until a client has connected; the pipe
      // stays open so that the server never sees the end of its input.
      (void)!::write(in[1], answer.data(), answer.size());
      stdin_ = in[1];
    }
    for (int i = 0; i < 500 && pid_ > 0 && !CanConnect(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TlsServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int port_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

Result<http::Response> Get(const std::shared_ptr<const util::CertPool>& roots,
                           const std::string& url) {
  http::Request req;
  req.url = url;
  return HTTPClientWithRootCAs(roots)->Do(req);
}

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
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST(HTTPClientWithRootCAsTest, StalledBodyFailsWithinTheStallGuard) {
  Pki pki;
  ASSERT_TRUE(pki.ok());
  TlsServer server(pki.Path("name.pem"), pki.Path("name.key"),
                   "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe first bytes");
  auto options = HTTPClientOptionsWithRootCAs(pki.Pool("ca1.pem"));
  options.stall_timeout = Duration{1 * Duration::kSecond};
  http::Request req;
  req.url = server.Url();
  auto res = http::NewClient(options)->Do(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().text();
}

TEST(HTTPClientWithRootCAsTest, Settings) {
  auto o = HTTPClientOptionsWithRootCAs(nullptr);
  EXPECT_EQ(o.connect_timeout, Duration{30 * Duration::kSecond});
  EXPECT_EQ(o.request_timeout, Duration{0});
  EXPECT_GT(o.stall_timeout.ns, 0);
  EXPECT_EQ(o.max_idle_conns, 10);
  EXPECT_TRUE(o.proxy_from_environment);
  EXPECT_FALSE(o.tls.insecure_skip_verify);
}

}  // namespace
}  // namespace nuvra::utils
