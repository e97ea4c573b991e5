#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/fd.h"

namespace nuvra::testutil {

// A TCP socket bound to 127.0.0.1 on a port the kernel picked (port 0) and
// listening, for a server under test to take over. Tests run side by side
// on one machine, so a port is never looked up free and bound later: the
// socket that holds it is handed over instead.
class LoopbackListener {
 public:
  // Without listen the port is only held: connections to it are refused,
  // and nobody else can take it meanwhile.
  explicit LoopbackListener(bool listen = true) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listen && ::listen(fd_.get(), SOMAXCONN) != 0) ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }

  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Hands the listening socket over; the port stays taken by it.
  UniqueFd Release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// Whether something accepts connections on 127.0.0.1:port.
inline bool CanConnect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Starts an HTTP server of the test library (httplib::Server or a class
// derived from it) on 127.0.0.1 at a port of the kernel's choice, its loop
// on a thread of its own that serving ends with, and returns the port once
// the loop runs. A server that cannot bind, or whose loop ends before it
// runs, stops the test binary at once instead of leaving it waiting.
template <class Server>
int ServeOnLoopback(Server& server, std::future<bool>& serving) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("test server: no port on 127.0.0.1\n", stderr);
    std::abort();
  }
  serving = std::async(std::launch::async, [&server] { return server.listen_after_bind(); });
  while (!server.is_running()) {
    if (serving.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      std::fputs("test server: its loop ended before it ran\n", stderr);
      std::abort();
    }
  }
  return port;
}

}  // namespace nuvra::testutil
