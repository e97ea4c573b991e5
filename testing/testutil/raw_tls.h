#pragma once

// A raw client connection to 127.0.0.1, for tests that send what no
// well-behaved client sends: partial heads, pipelined requests, bodies
// that never come.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvra::testutil {

// TLS unless tls is false; with handshake false only the TCP connection is
// made. The peer's certificate is not checked.
class RawTLS {
 public:
  explicit RawTLS(int port, bool handshake = true, bool tls = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (!handshake || !tls || !connected_) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  RawTLS(RawTLS&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        ctx_(std::exchange(o.ctx_, nullptr)),
        ssl_(std::exchange(o.ssl_, nullptr)),
        connected_(o.connected_) {}
  RawTLS(const RawTLS&) = delete;
  RawTLS& operator=(const RawTLS&) = delete;
  ~RawTLS() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool Write(std::string_view data) {
    if (!ssl_) {
      return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(data.size());
    }
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Everything until the peer closes the connection; nullopt when it is
  // still open after 20 s.
  std::optional<std::string> ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      errno = 0;
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf))
                         : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return out;
    }
  }
  // Reads until the text holds needle.
  std::string ReadUntil(std::string_view needle) {
    std::string out;
    char buf[4096];
    while (out.find(needle) == std::string::npos) {
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf))
                         : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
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

}  // namespace nuvra::testutil
