#pragma once

// A raw client connection to 127.0.0.1, for tests that send what no
// well-behaved client sends: partial heads, pipelined requests, bodies
// that never come.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // What Exchange did: the bytes it sent, and whether the connection ended
  // (closed or cut by the peer) before take was satisfied.
  struct Exchanged {
    size_t sent = 0;
    bool ended = false;
  };
  // Sends data, times times over, while taking in what comes back, on this
  // thread and without blocking either way, as a client that streams its
  // requests and reads the answers as they come. take (when given) gets
  // everything received and not consumed yet; it consumes what it used from
  // the front and returns true once it has all it waits for. Without take
  // nothing is read. Ends when take is satisfied, when the connection ends,
  // or when neither direction moves for 20 s.
  Exchanged Exchange(std::string_view data, size_t times,
                     const std::function<bool(std::string&)>& take = nullptr) {
    Exchanged out;
    const size_t total = data.size() * times;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (ssl_)
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string received;
    char buf[16384];
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      bool moved = false;
      short events = 0;
      while (out.sent < total) {
        const size_t at = out.sent % data.size();
        const size_t len = std::min<size_t>(data.size() - at, sizeof buf);
        int n;
        int err = 0;
        if (ssl_) {
          ERR_clear_error();
          n = SSL_write(ssl_, data.data() + at, static_cast<int>(len));
          if (n <= 0) err = SSL_get_error(ssl_, n);
        } else {
          n = static_cast<int>(::send(fd_, data.data() + at, len, MSG_NOSIGNAL | MSG_DONTWAIT));
          if (n < 0) err = errno == EAGAIN ? SSL_ERROR_WANT_WRITE : SSL_ERROR_SYSCALL;
        }
        if (n > 0) {
          out.sent += static_cast<size_t>(n);
          moved = true;
          continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
          events |= POLLOUT;
        } else if (err == SSL_ERROR_WANT_READ) {
          events |= POLLIN;
        } else {
          out.ended = true;
          return out;
        }
        break;
      }
      if (take) {
        bool got = false;
        for (;;) {
          int n;
          int err = 0;
          if (ssl_) {
            ERR_clear_error();
            n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) err = SSL_get_error(ssl_, n);
          } else {
            n = static_cast<int>(::recv(fd_, buf, sizeof buf, MSG_DONTWAIT));
            if (n < 0) err = errno == EAGAIN ? SSL_ERROR_WANT_READ : SSL_ERROR_SYSCALL;
            if (n == 0) err = SSL_ERROR_ZERO_RETURN;
          }
          if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
            moved = got = true;
            continue;
          }
          if (err == SSL_ERROR_WANT_READ) {
            events |= POLLIN;
          } else if (err == SSL_ERROR_WANT_WRITE) {
            events |= POLLOUT;
          } else {
            out.ended = !take(received);
            return out;
          }
          break;
        }
        if (got && take(received)) return out;
      }
      const auto now = std::chrono::steady_clock::now();
      if (moved) {
        last = now;
        continue;
      }
      if (now - last > std::chrono::seconds(20)) return out;
      pollfd p{fd_, static_cast<short>(events | POLLIN), 0};
      if (!take && out.sent >= total) return out;
      if (!take) p.events = static_cast<short>(events & ~POLLIN);
      ::poll(&p, 1, 100);
      if (!take && (p.revents & (POLLERR | POLLHUP)) != 0) {
        out.ended = true;
        return out;
      }
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// One answer off a stream of answers that carry Content-Length (or no
// body): its status and body.
struct RawAnswer {
  int status = 0;
  std::string body;
};

// Takes the complete answers at the front of stream off it, in order.
inline std::vector<RawAnswer> TakeAnswers(std::string& stream) {
  std::vector<RawAnswer> out;
  size_t pos = 0;
  for (;;) {
    const size_t headEnd = stream.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string_view head(stream.data() + pos, headEnd - pos);
    RawAnswer a;
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) std::abort();
    std::from_chars(head.data() + 9, head.data() + 12, a.status);
    size_t length = 0;
    for (size_t line = head.find("\r\n"); line != std::string_view::npos;
         line = head.find("\r\n", line + 2)) {
      std::string_view field = head.substr(line + 2, head.find("\r\n", line + 2) - line - 2);
      constexpr std::string_view kLength = "content-length:";
      if (field.size() < kLength.size()) continue;
      bool match = true;
      for (size_t i = 0; i < kLength.size() && match; ++i) {
        match = std::tolower(static_cast<unsigned char>(field[i])) == kLength[i];
      }
      if (!match) continue;
      std::string_view value = field.substr(kLength.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    if (stream.size() - headEnd - 4 < length) break;
    a.body = stream.substr(headEnd + 4, length);
    pos = headEnd + 4 + length;
    out.push_back(std::move(a));
  }
  stream.erase(0, pos);
  return out;
}

// What a pipelined flood came to.
struct FloodResult {
  size_t answered = 0;  // answers read
  size_t right = 0;     // answers that want took
  bool ended = false;   // the connection ended before the last answer
  // What other returned, and how many flood answers had been read then.
  bool otherAnswered = false;
  size_t answeredBeforeOther = 0;
};

// Streams block, times times over, on conn (each block holding perBlock
// requests) and reads the answers as they come, asking want whether the
// answer at each index is the right one. Once 1000 answers are in, other
// (a request of another client) runs on a thread of its own.
inline FloodResult PipelineFlood(RawTLS& conn, std::string_view block, size_t times,
                                 size_t perBlock,
                                 const std::function<bool(size_t, const RawAnswer&)>& want,
                                 const std::function<bool()>& other) {
  FloodResult out;
  const size_t total = times * perBlock;
  std::atomic<size_t> answered{0};
  std::future<bool> otherDone;
  std::atomic<size_t> answeredThen{0};
  const auto exchanged = conn.Exchange(block, times, [&](std::string& in) {
    for (const auto& a : TakeAnswers(in)) {
      const size_t i = answered.load();
      if (want(i, a)) ++out.right;
      answered = i + 1;
    }
    if (answered >= 1000 && !otherDone.valid()) {
      otherDone = std::async(std::launch::async, [&] {
        const bool ok = other();
        answeredThen = answered.load();
        return ok;
      });
    }
    return answered == total;
  });
  out.answered = answered;
  out.ended = exchanged.ended;
  if (otherDone.valid()) {
    out.otherAnswered = otherDone.get();
    out.answeredBeforeOther = answeredThen;
  }
  return out;
}

}  // namespace nuvra::testutil
