#pragma once

#include <httplib.h>
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"

namespace nuvra::http {

// What one connection may take of a TLSServer. A server runs a connection
// on one of a fixed set of workers, so these limits are what keeps slow or
// oversized requests from tying the workers up or filling memory.
struct ConnectionLimits {
  // One read from, or one write to, the peer.
  Duration readTimeout{10 * Duration::kSecond};
  Duration writeTimeout{10 * Duration::kSecond};
  // The wait for the next request on a kept-alive connection.
  Duration idleTimeout{30 * Duration::kSecond};
  // The TLS handshake, and each request's head from its first byte to its
  // end; the connection is cut when either takes longer.
  Duration headTimeout{10 * Duration::kSecond};
  // Bytes a handshake or a request head may take before the connection is cut.
  size_t maxHeadBytes = size_t{1} << 20;
  // A longer request body is answered 413 without being kept.
  size_t maxBodyBytes = size_t{64} << 20;
  // Requests on one connection before the server closes it.
  size_t keepAliveMaxCount = 1000;
  // Connections served at once; more wait until a worker is free.
  size_t workers = 32;
};

struct TLSServerOptions {
  // The serving certificate followed by its chain, and the certificate's
  // private key; the server takes references of its own.
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  // The application protocols offered; a client that offers only others is
  // refused during the handshake.
  std::vector<std::string> alpn = {"http/1.1"};
  ConnectionLimits limits;
  // The monotonic clock of the head limits.
  const Clock* clock = &SystemClock();
};

class ConnectionGuard;

// An HTTPS server with the limits above on every connection. Serve it like
// any httplib server (utils::ManagedServer); when its serving ends, every
// connection still open is cut and its workers are joined, so nothing it
// serves outlives the serving loop.
//
// A request counts as taken over by its handler from the moment its head is
// read until its answer is written; in that span the head limits do not
// apply, and the per-read and per-write limits do.
class TLSServer : public httplib::SSLServer {
 public:
  [[nodiscard]] static Result<std::shared_ptr<TLSServer>> New(TLSServerOptions options);
  ~TLSServer() override;

  // Installs the server's pre-routing handler; use this one, the base
  // class's would bypass the head limits.
  TLSServer& set_pre_routing_handler(HandlerWithResponse handler);

  // Open connections (handshaking, reading or idle), for tests.
  size_t OpenConnections() const;

 private:
  TLSServer(const std::function<bool(SSL_CTX&)>& setup, std::shared_ptr<ConnectionGuard> guard);

  std::shared_ptr<ConnectionGuard> guard_;
  std::shared_ptr<const std::string> alpn_;  // the offered protocols, wire format
};

}  // namespace nuvra::http
