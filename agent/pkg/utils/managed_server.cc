#include "agent/pkg/utils/managed_server.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>

#include "base/format.h"

namespace nuvra::utils {

std::string Listener::Addr() const {
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

Result<Listener> Listen(httplib::Server& server, const std::string& host, int port) {
  // The server reports a failure to bind as false alone; errno still holds
  // the system's reason (its clean-up closes sockets, which keeps errno), and
  // "address already in use" or "permission denied" is what an operator
  // needs to see.
  const auto failed = [&](int cause) {
    const std::string context = "listen tcp " + Listener{host, port}.Addr();
    if (cause == 0) return Error(context + ": cannot bind");
    return Error::Errno(cause, context);
  };
  errno = 0;
  if (port == 0) {
    const int bound = server.bind_to_any_port(host);
    if (bound < 0) return std::unexpected(failed(errno));
    return Listener{host, bound};
  }
  if (!server.bind_to_port(host, port)) return std::unexpected(failed(errno));
  return Listener{host, port};
}

namespace {

class ManagedServerImpl final : public ManagedServer {
 public:
  ManagedServerImpl(std::shared_ptr<httplib::Server> server, std::optional<Listener> listener)
      : server_(std::move(server)), listener_(std::move(listener)) {}

  ~ManagedServerImpl() override {
    if (server_) (void)Close();
    if (task_.joinable()) task_.join();
  }

  Status Start() override {
    if (!server_) return std::unexpected(Error("nil object"));
    std::lock_guard lock(lock_);
    if (startCalled_) return std::unexpected(Error("Start can be called only once"));
    startCalled_ = true;
    if (closed_) {
      // A server closed before it started serves nothing.
      done_ = true;
      result_ = Error(kServerClosed);
      return {};
    }
    serving_ = true;
    task_ = std::thread([this] { Serve(); });
    return {};
  }

  Status Close() override {
    if (!server_) return std::unexpected(Error("Invalid server structure"));
    bool serving = false;
    {
      std::lock_guard lock(lock_);
      closed_ = true;
      serving = serving_;
    }
    if (!serving) {
      // Never served: the bound socket is only released by a serving loop,
      // so run one and stop it at once.
      std::lock_guard lock(lock_);
      if (!serving_ && !startCalled_ && listener_) {
        serving_ = true;
        task_ = std::thread([this] { Serve(); });
        serving = true;
      }
    }
    if (!serving) return {};
    // The server only honours stop() once its loop runs; until then wait for
    // the loop to begin (or for serving to have ended on its own).
    std::unique_lock lock(lock_);
    while (!done_) {
      lock.unlock();
      if (server_->is_running()) {
        server_->stop();
        lock.lock();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    return {};
  }

  bool HasCompleted() const override {
    std::lock_guard lock(lock_);
    return done_;
  }
  std::optional<Listener> GetListener() const override { return listener_; }
  std::optional<Error> Result() const override {
    std::lock_guard lock(lock_);
    return result_;
  }
  std::shared_ptr<httplib::Server> Server() const override { return server_; }
  bool StartCalled() const override {
    std::lock_guard lock(lock_);
    return startCalled_;
  }

 private:
  void Serve() {
    const bool clean = listener_ ? server_->listen_after_bind() : false;
    std::lock_guard lock(lock_);
    done_ = true;
    if (clean && closed_) {
      result_ = Error(kServerClosed);
    } else if (!listener_) {
      result_ = Error("no listener to serve on");
    } else if (!clean) {
      result_ = Error("accept failed on " + listener_->Addr());
    } else {
      result_ = Error(kServerClosed);
    }
  }

  const std::shared_ptr<httplib::Server> server_;
  const std::optional<Listener> listener_;
  mutable std::mutex lock_;
  bool startCalled_ = false;     // guarded by lock_
  bool serving_ = false;         // guarded by lock_: the serving thread was started
  bool closed_ = false;          // guarded by lock_
  bool done_ = false;            // guarded by lock_
  std::optional<Error> result_;  // guarded by lock_
  std::thread task_;             // set once under lock_, joined by the destructor
};

}  // namespace

std::shared_ptr<ManagedServer> NewManagedServer(std::shared_ptr<httplib::Server> server,
                                                std::optional<Listener> listener) {
  return std::make_shared<ManagedServerImpl>(std::move(server), std::move(listener));
}

}  // namespace nuvra::utils
