#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/http/client.h"

namespace nuvra::http {

// One request as a server's handler sees it.
struct ServerRequest {
  std::string method;
  // The request target as sent: the path with its escapes, and the query.
  std::string target;
  // The path with its escapes resolved.
  std::string path;
  // The query as sent, without "?".
  std::string rawQuery;
  // The header fields in the order they arrived.
  std::vector<Header> headers;
  // Empty until the whole body has arrived.
  std::string body;
  // Values a handler attaches to the request while it looks at the head,
  // for the rest of its handling.
  std::map<std::string, std::string, std::less<>> context;

  // The first value of the field (names compare without regard to case).
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // How many fields of that name the request carries.
  size_t Count(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  // Fields whose name is not a token, or whose value holds a line break or
  // a NUL byte, are left out of the answer (and told to the server's
  // onWarning): they would change how the client reads the answer.
  std::vector<Header> headers;
  std::string body;
  // A body kept elsewhere and shared by many answers at once, such as a
  // store's cached object sent to many clients: sent in place of body when
  // set, and never copied.
  std::shared_ptr<const std::string> sharedBody;
  // The connection is closed once this answer is written.
  bool close = false;

  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Erase(std::string_view name);
  std::optional<std::string_view> Get(std::string_view name) const;
  // The body that is sent: sharedBody's when set, else body.
  std::string_view Body() const;
};

// The plain-text error answer: the message and a line break.
ServerResponse TextResponse(int status, std::string_view message);

// What a server does with the requests it reads.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // The head of a request, before any of its body is read; may attach
  // values to the request's context. An answer ends the request there: its
  // body is never read, and the connection is closed after the answer when
  // a body was announced. nullopt: the body is read and the request goes to
  // Serve. Runs on the server's I/O threads, so it must not wait.
  virtual std::optional<ServerResponse> Head(ServerRequest& head) const {
    (void)head;
    return std::nullopt;
  }
  // The whole request.
  virtual ServerResponse Serve(ServerRequest request) const = 0;
  // Whether Serve may wait for this request (on files, disks, other
  // servers): then it runs on the server's workers, never on its I/O
  // threads. A request that is answered from memory, or with a single quick
  // look at a file, runs on the I/O thread: a hand-over to a worker and back
  // costs two thread wake-ups, more than such a request itself.
  virtual bool Blocks(const ServerRequest& request) const {
    (void)request;
    return true;
  }
};

// What one connection may take of a server. None of these ties a thread to
// a connection: a connection over a limit is closed by the server.
struct ServerLimits {
  // The TLS handshake, from the connection's accept.
  Duration handshakeTimeout{10 * Duration::kSecond};
  // A request head, from its first byte (or, on a new connection, from
  // the handshake's end) to its last.
  Duration headTimeout{10 * Duration::kSecond};
  // The wait for the next part of a request body.
  Duration bodyTimeout{10 * Duration::kSecond};
  // The wait for the peer to take the next part of an answer.
  Duration writeTimeout{10 * Duration::kSecond};
  // The wait for the next request on a kept connection.
  Duration idleTimeout{120 * Duration::kSecond};
  // A longer request head is refused and the connection closed.
  size_t maxHeadBytes = size_t{64} << 10;
  // A longer request body is answered 413 before any of it is read.
  size_t maxBodyBytes = size_t{64} << 20;
  // Connections open at once; 0 derives the cap from the process's
  // open-file limit. At the cap, the connection idle for longest is
  // closed for a new one, and without an idle one the new one is refused.
  size_t maxConnections = 0;
  // Threads that run the connections.
  size_t ioThreads = 2;
  // Threads that run handlers that block; 0 runs them on the I/O threads.
  size_t workers = 8;
};

// The certificate a TLS server presents.
struct ServerTLS {
  // The serving certificate followed by its chain, and the certificate's
  // private key; the server takes references of its own.
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  // The application protocols offered; a client that offers only others is
  // refused during the handshake.
  std::vector<std::string> alpn = {"http/1.1"};
};

struct ServerOptions {
  ServerLimits limits;
  // None: plain HTTP.
  std::optional<ServerTLS> tls;
  // What the server finds wrong with its handler's answers, as one line of
  // text for its owner's log; called on the server's threads.
  std::function<void(const std::string&)> onWarning;
};

// An event-driven HTTP/1.1 server: a few I/O threads run every connection
// (handshakes, heads, bodies, answers, idle waits), a few workers run the
// handlers that block. Pipelined requests are answered in order; a request
// is read only once the answer before it is written, and a connection that
// has sent many at once answers a few of them, then lets the others on its
// thread have their turn. Large answers go out in parts, each connection
// in its turn.
class Server {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Server>> New(
      ServerOptions options, std::shared_ptr<const ServerHandler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port and listens (port 0: the system picks one). An empty
  // host or "::" takes every address of both families on one socket (IPv4
  // alone on a host without IPv6). A port held by anyone else fails, also
  // one held with port sharing. Returns the port. A server listens once: a
  // second call fails, also one made at the same time; a call that failed
  // may be made again.
  [[nodiscard]] Result<int> Listen(const std::string& host, int port);
  // Starts serving on the listening socket.
  [[nodiscard]] Status Start();
  // Closes the listening socket and every connection; the port is free when
  // it returns. A handler still running is not waited for: a worker's
  // answer is dropped, and an I/O thread inside a handler closes its
  // connections once the handler returns (Stop waits two seconds at most
  // for its threads).
  void Stop();

  // Serving has ended (Stop, or a failure of the listening socket).
  bool Done() const;
  // The failure that ended serving, if it was not Stop.
  std::optional<Error> Failure() const;
  // Connections open now, for tests and benchmarks.
  size_t OpenConnections() const;
  // The connection cap in force.
  size_t MaxConnections() const;

  class Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  [[nodiscard]] Result<int> listen(const std::string& host, int port);
  std::shared_ptr<Impl> impl_;
};

// The connection cap for an open-file limit: most of it, leaving room for
// the files and clients of the rest of the process.
size_t ConnectionCapFor(size_t openFileLimit);

}  // namespace nuvra::http
