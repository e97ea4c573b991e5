/*
 * Wraps an HTTP server in an object that can be started once, closed at any time and asked whether
 * serving has ended and why. Listen binds the socket first and reports the real port; Start then
 * begins serving on it. Start, Close and the query methods share a few flags and a result under
 * one lock. The end of serving is noticed only when someone asks, so callers poll.
 */
#include "agent/pkg/utils/managed_server.h"

#include "base/format.h"
#include "platform/http/server.h"

namespace nuvra::utils {

std::string Listener::Addr() const {
  // An IPv6 host contains colons itself and needs brackets to set off the port: "::1" and 8080
  // give "[::1]:8080".
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

Result<Listener> Listen(http::Server& server, const std::string& host, int port) {
  auto bound = server.Listen(host, port);
  if (!bound) return std::unexpected(bound.error());
  return Listener{host, *bound};
}

namespace {

class ManagedServerImpl final : public ManagedServer {
 public:
  ManagedServerImpl(std::shared_ptr<http::Server> server, std::optional<Listener> listener)
      : server_(std::move(server)), listener_(std::move(listener)) {}

  // Runs after Close too, so the server's Stop must bear being called more than once.
  ~ManagedServerImpl() override {
    if (server_) server_->Stop();
  }

  // Fails only for a null server or a second call. A failure to serve is stored for Result
  // instead, and the call still succeeds.
  Status Start() override {
    if (!server_) return std::unexpected(Error("nil object"));
    std::lock_guard lock(lock_);
    if (startCalled_) return std::unexpected(Error("Start can be called only once"));
    startCalled_ = true;
    if (closed_) {
      // A server closed before it started serves nothing.
      done_ = true;
      result_ = Error(kServerClosed);
    } else if (!listener_) {
      done_ = true;
      result_ = Error("no listener to serve on");
    } else if (auto st = server_->Start(); !st) {
      done_ = true;
      result_ = st.error();
    }
    return {};
  }

  Status Close() override {
    if (!server_) return std::unexpected(Error("Invalid server structure"));
    server_->Stop();
    std::lock_guard lock(lock_);
    closed_ = true;
    // An end recorded earlier keeps its reason. Before Start nothing is marked done; closed_ makes
    // a later Start finish at once.
    if (startCalled_ && !done_) {
      done_ = true;
      result_ = server_->Failure().value_or(Error(kServerClosed));
    }
    return {};
  }

  bool HasCompleted() const override {
    if (!server_) return false;
    std::lock_guard lock(lock_);
    refresh();
    return done_;
  }
  std::optional<Listener> GetListener() const override { return listener_; }
  std::optional<Error> Result() const override {
    if (!server_) return std::nullopt;
    std::lock_guard lock(lock_);
    refresh();
    return result_;
  }
  std::shared_ptr<http::Server> Server() const override { return server_; }
  bool StartCalled() const override {
    std::lock_guard lock(lock_);
    return startCalled_;
  }

 private:
  // With lock_ held: serving may have ended on its own.
  void refresh() const {
    // Until Start is called the server is not asked, so an unstarted object never counts as
    // completed.
    if (done_ || !startCalled_ || !server_->Done()) return;
    done_ = true;
    result_ = server_->Failure().value_or(Error(kServerClosed));
  }

  const std::shared_ptr<http::Server> server_;
  const std::optional<Listener> listener_;
  mutable std::mutex lock_;
  bool startCalled_ = false;             // guarded by lock_
  bool closed_ = false;                  // guarded by lock_
  // Set together with result_, so a completed object has a reason to report.
  mutable bool done_ = false;            // guarded by lock_
  mutable std::optional<Error> result_;  // guarded by lock_
};

}  // namespace

std::shared_ptr<ManagedServer> NewManagedServer(std::shared_ptr<http::Server> server,
                                                std::optional<Listener> listener) {
  return std::make_shared<ManagedServerImpl>(std::move(server), std::move(listener));
}

}  // namespace nuvra::utils
