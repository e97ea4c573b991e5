#include "platform/http/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace nuvra::http {

namespace {

// ALPN wire format: each name preceded by its length.
std::string alpnWire(const std::vector<std::string>& names) {
  std::string wire;
  for (const auto& n : names) {
    if (n.empty() || n.size() > 255) continue;
    wire += static_cast<char>(n.size());
    wire += n;
  }
  return wire;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

time_t wholeSeconds(Duration d) { return static_cast<time_t>(d.ns / Duration::kSecond); }
time_t microsRest(Duration d) {
  return static_cast<time_t>((d.ns % Duration::kSecond) / Duration::kMicrosecond);
}

}  // namespace

// Watches the connections of one server. A connection that is handshaking,
// or whose next request head is arriving, must finish within the head limits
// or its socket is shut down, which ends its worker's read at once. The
// registry is filled from OpenSSL's callbacks: a connection is known from
// the start of its handshake until its SSL object is freed, which the server
// does before it closes the socket, so a known descriptor is never a reused
// one.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionLimits limits, const Clock* clock) : limits_(limits), clock_(clock) {}

  void opened(SSL* ssl) {
    std::lock_guard lock(mu_);
    if (conns_.contains(ssl)) return;
    const int fd = SSL_get_fd(ssl);
    if (fd < 0) return;
    conns_[ssl] = Conn{fd, clock_->MonotonicNow(), 0, false, false};
    SSL_set_ex_data(ssl, exIndex(), this);
    if (stopping_) cut(conns_[ssl]);
  }

  void closed(SSL* ssl) {
    std::lock_guard lock(mu_);
    conns_.erase(ssl);
  }

  void received(const SSL* ssl, size_t bytes) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(ssl);
    if (it == conns_.end() || it->second.busy) return;
    Conn& c = it->second;
    if (!c.headStart) c.headStart = clock_->MonotonicNow();
    c.headBytes += bytes;
    if (c.headBytes > limits_.maxHeadBytes) cut(c, /*abort=*/true);
  }

  // The head of a request was read: its handler has it now.
  void headRead(const SSL* ssl) {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(ssl); it != conns_.end()) it->second.busy = true;
  }

  // The answer was written: the connection waits for the next request.
  void answered(const SSL* ssl) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(ssl);
    if (it == conns_.end()) return;
    it->second.busy = false;
    it->second.headStart.reset();
    it->second.headBytes = 0;
  }

  void sweep() {
    const auto now = clock_->MonotonicNow();
    lastSweep_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
        std::memory_order_relaxed);
    const auto limit = std::chrono::nanoseconds(limits_.headTimeout.ns);
    std::lock_guard lock(mu_);
    for (auto& [ssl, c] : conns_) {
      if (!c.busy && c.headStart && now - *c.headStart > limit) cut(c, /*abort=*/true);
    }
  }

  // A sweep at most every 100 ms, for callers on a busy path.
  void sweepSometimes() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            clock_->MonotonicNow().time_since_epoch())
                            .count();
    const int64_t last = lastSweep_.load(std::memory_order_relaxed);
    if (now - last >= std::chrono::nanoseconds(std::chrono::milliseconds(100)).count()) sweep();
  }

  // Serving has ended: every connection is cut, also those still waiting
  // for a worker as soon as they start.
  void closeAll() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [ssl, c] : conns_) cut(c);
  }

  size_t open() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  static int exIndex() {
    static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, onFree);
    return index;
  }

  static void onInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
    auto* guard = static_cast<ConnectionGuard*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (guard) guard->opened(const_cast<SSL*>(ssl));
  }

  static void onMessage(int writing, int, int contentType, const void* buf, size_t len, SSL* ssl,
                        void* arg) {
    if (writing || contentType != SSL3_RT_HEADER || len != 5 || arg == nullptr) return;
    const auto* h = static_cast<const unsigned char*>(buf);
    static_cast<ConnectionGuard*>(arg)->received(ssl, 5 + ((size_t{h[3]} << 8) | h[4]));
  }

 private:
  struct Conn {
    int fd;
    std::optional<Clock::MonotonicTime> headStart;
    size_t headBytes;
    bool busy;
    bool cut;
  };

  static void onFree(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    if (ptr != nullptr) static_cast<ConnectionGuard*>(ptr)->closed(static_cast<SSL*>(parent));
  }

  // With mu_ held. The socket is shut down, which ends the worker's read at
  // once; an abortive connection also gets a reset when the server closes
  // the socket, so that its peer stops sending instead of waiting on a
  // window that never opens again.
  static void cut(Conn& c, bool abort = false) {
    if (c.cut) return;
    c.cut = true;
    if (abort) {
      const linger reset{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    ::shutdown(c.fd, SHUT_RDWR);
  }

  const ConnectionLimits limits_;
  const Clock* const clock_;
  mutable std::mutex mu_;
  std::unordered_map<const SSL*, Conn> conns_;  // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  std::atomic<int64_t> lastSweep_{0};
};

namespace {

// The server's workers; the listening loop calls on_idle when no connection
// arrived for a second and shutdown when serving ends.
class GuardedPool final : public httplib::ThreadPool {
 public:
  GuardedPool(size_t n, std::shared_ptr<ConnectionGuard> guard)
      : httplib::ThreadPool(n), guard_(std::move(guard)) {}
  void enqueue(std::function<void()> fn) override {
    guard_->sweepSometimes();
    httplib::ThreadPool::enqueue(std::move(fn));
  }
  void on_idle() override { guard_->sweep(); }
  void shutdown() override {
    guard_->closeAll();
    httplib::ThreadPool::shutdown();
  }

 private:
  std::shared_ptr<ConnectionGuard> guard_;
};

}  // namespace

TLSServer::TLSServer(const std::function<bool(SSL_CTX&)>& setup,
                     std::shared_ptr<ConnectionGuard> guard)
    : httplib::SSLServer(setup), guard_(std::move(guard)) {}

TLSServer::~TLSServer() = default;

Result<std::shared_ptr<TLSServer>> TLSServer::New(TLSServerOptions options) {
  if (options.chain.empty() || options.key == nullptr) {
    return std::unexpected(Error("tls: no certificate or key to serve with"));
  }
  const ConnectionLimits limits = options.limits;
  auto guard = std::make_shared<ConnectionGuard>(limits, options.clock);
  ConnectionGuard::exIndex();
  // The ALPN list must live as long as the context; the server holds both.
  auto wire = std::make_shared<std::string>(alpnWire(options.alpn));

  std::optional<Error> setupErr;
  auto setup = [&](SSL_CTX& ctx) {
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate(&ctx, options.chain.front()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, options.key) != 1 || SSL_CTX_check_private_key(&ctx) != 1) {
      setupErr = Error("tls: cannot use the certificate and key");
      return false;
    }
    for (size_t i = 1; i < options.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(&ctx, options.chain[i]) != 1) {
        setupErr = Error("tls: cannot use the certificate chain");
        return false;
      }
    }
    if (!wire->empty()) SSL_CTX_set_alpn_select_cb(&ctx, selectALPN, wire.get());
    SSL_CTX_set_app_data(&ctx, guard.get());
    SSL_CTX_set_info_callback(&ctx, ConnectionGuard::onInfo);
    SSL_CTX_set_msg_callback(&ctx, ConnectionGuard::onMessage);
    SSL_CTX_set_msg_callback_arg(&ctx, guard.get());
    return true;
  };
  std::shared_ptr<TLSServer> server(new TLSServer(setup, guard));
  ERR_clear_error();
  if (!server->is_valid()) {
    return std::unexpected(setupErr.value_or(Error("tls: cannot make a server context")));
  }
  server->alpn_ = std::move(wire);

  server->set_read_timeout(wholeSeconds(limits.readTimeout), microsRest(limits.readTimeout));
  server->set_write_timeout(wholeSeconds(limits.writeTimeout), microsRest(limits.writeTimeout));
  server->set_keep_alive_timeout(std::max<time_t>(1, wholeSeconds(limits.idleTimeout)));
  server->set_keep_alive_max_count(limits.keepAliveMaxCount);
  server->set_payload_max_length(limits.maxBodyBytes);
  server->set_idle_interval(1, 0);
  server->set_tcp_nodelay(true);
  const size_t workers = std::max<size_t>(1, limits.workers);
  // The library owns the pool it asks for and deletes it when serving ends.
  server->new_task_queue = [workers, guard] { return new GuardedPool(workers, guard); };
  server->set_logger([guard](const httplib::Request& req, const httplib::Response&) {
    if (req.ssl) guard->answered(req.ssl);
  });
  server->set_pre_routing_handler(nullptr);
  return server;
}

TLSServer& TLSServer::set_pre_routing_handler(HandlerWithResponse handler) {
  httplib::Server::set_pre_routing_handler(
      [guard = guard_, handler = std::move(handler)](const httplib::Request& req,
                                                     httplib::Response& res) {
        if (req.ssl) guard->headRead(req.ssl);
        return handler ? handler(req, res) : HandlerResponse::Unhandled;
      });
  return *this;
}

size_t TLSServer::OpenConnections() const { return guard_->open(); }

}  // namespace nuvra::http
