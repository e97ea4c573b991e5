#pragma once

// What the secret-store benchmarks share: the store server's configuration,
// servers in processes of their own, signed requests as raw text, answers
// read from raw bytes, and what /proc tells about a process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/secret-provider/agent_store_server.h"
#include "agent/pkg/utils/managed_server.h"
#include "common/pkg/object-store/agent-store/protocol.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::bench {

inline const agent_store::AccessKey kMasterKey{"master-id", "master-secret", "master"};

// The key of simulated node i.
inline agent_store::AccessKey NodeKey(int i) {
  return {"node-" + std::to_string(i), "secret-of-node-" + std::to_string(i), "node"};
}

// The configuration keys the store server reads, as the seeder has them.
inline std::shared_ptr<config::Config> StoreConfig(
    const testutil::TestPki& pki, const std::string& dir, int port,
    const std::vector<agent_store::AccessKey>& keys) {
  auto cfg = config::New();
  const std::string base = "secret_provider^nuvraagent^";
  cfg->SetMerge("is_master", true);
  cfg->SetMerge("secret_provider^type", "nuvraagent");
  // The server's chain, and the authority its peers check it by.
  cfg->SetMerge(base + "tls_certs",
                testutil::ReadFile(pki.Path("ip.pem")) + testutil::ReadFile(pki.Path("ca1.pem")));
  cfg->SetMerge(base + "tls_key", testutil::ReadFile(pki.Path("ip.key")));
  cfg->SetMerge(base + "bind_address", "127.0.0.1");
  cfg->SetMerge(base + "port", port);
  cfg->SetMerge(base + "local_storage_path", dir);
  cfg->SetMerge(base + "access_key_id", kMasterKey.AccessKeyID);
  cfg->SetMerge(base + "secret_access_key", kMasterKey.SecretAccessKey);
  for (const auto& k : keys) {
    const std::string entry = base + "access_keys^" + k.AccessKeyID + "^";
    cfg->SetMerge(entry + "access_key_id", k.AccessKeyID);
    cfg->SetMerge(entry + "secret_access_key", k.SecretAccessKey);
    cfg->SetMerge(entry + "role", k.Role);
  }
  return cfg;
}

// In a server process: the store server on a loopback port of the
// system's choice, serving dir with the master key and node 0's key, as
// the seeder builds it. Returns the port, or 0 after telling why.
inline int ServeStore(const testutil::TestPki& pki, const std::string& dir) {
  auto cfg = StoreConfig(pki, dir, -1, {kMasterKey, NodeKey(0)});
  auto made = secret_provider::InitServerWithConfigAndLocalStore(*cfg, nullptr);
  if (!made) {
    std::fprintf(stderr, "store server: %s\n", made.error().text().c_str());
    return 0;
  }
  static auto server = utils::NewManagedServer(made->Server, made->Listener);
  if (!server->Start()) return 0;
  std::fprintf(stderr, "store server: connection cap %zu\n", made->Server->MaxConnections());
  return made->Listener.port;
}

// A request of the protocol as it goes over the wire, signed with key at
// date. target is the path and query as sent.
inline std::string SignedRequest(const std::string& method, const std::string& path,
                                 const std::string& rawQuery, const agent_store::AccessKey& key,
                                 object_store::Time date = std::chrono::system_clock::now()) {
  const std::string empty(agent_store::kEmptySHA256);
  signing::Request record;
  record.Method = method;
  record.Path = path;
  record.RawQuery = rawQuery;
  record.Header = {{"Date", signing::FormatDate(date)}, {agent_store::kHeaderContentSHA256, empty}};
  auto auth = signing::SignRequest(record, key.AccessKeyID, key.SecretAccessKey, empty);
  if (!auth) std::abort();
  std::string text = method + " " + path + (rawQuery.empty() ? "" : "?" + rawQuery) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : record.Header) text += h.name + ": " + h.value + "\r\n";
  return text + "Authorization: " + *auth + "\r\n\r\n";
}

// Reads one answer from bytes as they arrive (answers of the store always
// carry Content-Length, or no body at all).
class AnswerReader {
 public:
  // Adds bytes; true once a whole answer is there. What follows it stays
  // for the next answer.
  bool Feed(std::string_view bytes) {
    buf_.append(bytes);
    return Complete();
  }
  bool Complete() {
    const size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    const std::string head = buf_.substr(0, end);
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const size_t at = head.find(name); at != std::string::npos) {
        length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
      }
    }
    if (buf_.size() < end + 4 + length) return false;
    status_ = std::atoi(buf_.c_str() + 9);
    body_ = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return true;
  }
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  std::string buf_;
  std::string body_;
  int status_ = 0;
};

// A blocking TLS client connection to 127.0.0.1; the server's certificate
// is not checked.
class TLSConn {
 public:
  // receiveBuffer: the socket's receive buffer in bytes, for a client that
  // reads slowly (0: the system's, which grows as the peer sends).
  TLSConn(SSL_CTX* ctx, int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TLSConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  bool ok() const { return ok_; }
  bool Write(std::string_view data) {
    ok_ = ok_ && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
                     static_cast<int>(data.size());
    ERR_clear_error();
    return ok_;
  }
  // One whole answer; its status, or 0 when the connection failed.
  int Read() {
    AnswerReader answer;
    char buf[16 << 10];
    while (ok_) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        ok_ = false;
        break;
      }
      if (answer.Feed(std::string_view(buf, static_cast<size_t>(n)))) return answer.Status();
    }
    ERR_clear_error();
    return 0;
  }
  // Up to size bytes of what arrives; 0 when the connection failed.
  size_t ReadSome(char* buf, size_t size) {
    if (!ok_) return 0;
    const int n = SSL_read(ssl_, buf, static_cast<int>(size));
    if (n <= 0) {
      ok_ = false;
      ERR_clear_error();
      return 0;
    }
    return static_cast<size_t>(n);
  }
  // Whether the server has closed the connection meanwhile.
  bool ClosedByPeer() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// What /proc tells of a process.
struct ProcStat {
  long rssKiB = 0;
  long peakKiB = 0;  // the most resident memory since ResetPeak
  long threads = 0;
  double cpuSeconds = 0;  // user and system
};

inline ProcStat ReadProc(pid_t pid) {
  ProcStat out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) out.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) out.peakKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) out.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command's closing parenthesis; utime and stime are
  // the 14th and 15th fields of the line.
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    if (fields.size() > 12) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      out.cpuSeconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
    }
  }
  return out;
}

// Starts the process's peak resident memory anew from what it holds now.
inline void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A server in a process of its own, so that its memory, threads and
// descriptors are its own: serve runs in the child and returns the port it
// serves on (0 on failure); the child then waits for SIGTERM.
class ServerProcess {
 public:
  explicit ServerProcess(const std::function<int()>& serve) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      const int port = serve();
      if (::write(fds[1], &port, sizeof port) != sizeof port) std::_Exit(1);
      int sig = 0;
      sigwait(&term, &sig);
      std::_Exit(0);
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Raises this process's open-file limit as far as it may go (a benchmark
// holds thousands of connections; the servers it forks inherit the limit),
// and returns it.
inline rlim_t RaiseOpenFileLimit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// A loopback port nobody listens on now, for servers that must be told
// their ports before they start (nginx, masters that name each other).
inline int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The value at quantile q (0..1) of sorted values.
inline double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()));
  return sorted[at];
}

}  // namespace nuvra::bench
