#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace nuvra::http {
class Server;
}

namespace nuvra::utils {

// A listening socket already bound by an HTTP server; serving on it starts
// with the server's Start.
struct Listener {
  std::string host;
  int port = 0;
  std::string Addr() const;
};

// Binds server to host and port (0 picks a free port) without serving yet.
[[nodiscard]] Result<Listener> Listen(http::Server& server, const std::string& host, int port);

// An HTTP server with its listener, started once, serving on threads of its
// own and reporting under its lock whether serving has ended and why.
class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  // Closes the listener and every open connection at once, without waiting
  // for requests in progress; the port is free again when it returns.
  [[nodiscard]] virtual Status Close() = 0;
  virtual bool HasCompleted() const = 0;
  virtual std::optional<Listener> GetListener() const = 0;
  virtual std::optional<Error> Result() const = 0;
  virtual std::shared_ptr<http::Server> Server() const = 0;
  [[nodiscard]] virtual Status Start() = 0;
  virtual bool StartCalled() const = 0;
};

// The text of the error with which serving ends after Close.
inline constexpr const char* kServerClosed = "http: Server closed";

// server serves on listener (made by Listen on the same server). A null
// server gives an object whose Start and Close fail.
std::shared_ptr<ManagedServer> NewManagedServer(std::shared_ptr<http::Server> server,
                                                std::optional<Listener> listener);

}  // namespace nuvra::utils
