#include "agent/pkg/metrics/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "agent/pkg/log/log.h"
#include "agent/pkg/metrics/collectors.h"
#include "agent/pkg/utils/managed_server.h"
#include "agent/pkg/version/version.h"
#include "base/clock.h"
#include "base/format.h"
#include "platform/prometheus/registry.h"
#include "platform/prometheus/text.h"

namespace nuvra::metrics {
namespace {

const log::Logger logger = log::New("http-server");

constexpr const char* kPath = "/metrics";
// Workers that answer scrapes; see Serve.
constexpr size_t kWorkers = 2;

// Ends the process the way the agent expects when its endpoint is gone.
// _Exit, because the main thread keeps running and must not see static
// objects being destroyed under it; log lines are already written.
[[noreturn]] void StoppedUnexpectedly(const Error& err) {
  logger.Errorf("Metrics http server has unexpectedly stopped: %v", err);
  std::_Exit(1);
}

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, under
// which a second agent would share the port silently instead of failing.
// An IPv6 socket also takes IPv4 connections, whatever the host's default
// (net.ipv6.bindv6only); on an IPv4 socket that option fails harmlessly.
void ExclusiveSocketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int no = 0;
  ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
}

// Every interface of both address families when no address is configured:
// one dual-stack socket, or IPv4 alone on a kernel without IPv6.
Result<utils::Listener> ListenOn(httplib::Server& server, const HTTPServerConfig& config) {
  if (!config.Address.empty()) return utils::Listen(server, config.Address, config.Port);
  auto listener = utils::Listen(server, "::", config.Port);
  if (!listener && listener.error().errnum() == EAFNOSUPPORT) {
    return utils::Listen(server, "0.0.0.0", config.Port);
  }
  return listener;
}

void MethodNotAllowed(const httplib::Request&, httplib::Response& res) {
  res.status = 405;
  res.set_header("Allow", "GET");
  res.set_content("405: Method Not Allowed", "text/plain; charset=utf-8");
}

}  // namespace

std::string HTTPServerConfig::GetAddr() const { return Sprintf("%s:%d", Address, Port); }

HTTPServer NewHTTPServer(const HTTPServerConfig& config) { return HTTPServer(config); }

void metricsHandler(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") {
    // The library hands HEAD to GET routes; this endpoint answers GET only.
    MethodNotAllowed(req, res);
    return;
  }
  res.status = 200;
  res.set_content(prometheus::DefaultRegistry().Gather(), std::string(prometheus::kContentType));

  const auto now = SystemClock().Now();
  AgentStartTimeSeconds().Set(static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  const version::Info info = version::Get();
  AgentBuildInfo()
      .WithLabelValues({info.Version, info.GitCommit, info.GitBranch, info.GitTreeState,
                        info.BuildDate, info.BuildNumber, info.GoVersion, info.Compiler,
                        info.Platform})
      .Set(1);
}

void recoveryHandler(const std::exception_ptr& failure, const httplib::Request& req,
                     httplib::Response& res) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // The platform gives no call stack for a caught failure, so the text is
  // the header line alone.
  logger.Error(Sprintf("recovered from a failure while answering %s %s: %v\r\n", req.method,
                       req.path, what));
  res.status = 500;
  res.body.clear();
  res.headers.clear();
}

void RegisterMetricsRoutes(httplib::Server& server) {
  server.Get(kPath, [](const httplib::Request& req, httplib::Response& res) {
    try {
      metricsHandler(req, res);
    } catch (...) {
      recoveryHandler(std::current_exception(), req, res);
    }
  });
  server.Post(kPath, MethodNotAllowed);
  server.Put(kPath, MethodNotAllowed);
  server.Patch(kPath, MethodNotAllowed);
  server.Delete(kPath, MethodNotAllowed);
  server.Options(kPath, MethodNotAllowed);
}

void HTTPServer::Serve() {
  logger.Infof("metrics server: start listening on %s:%d", config_.Address, config_.Port);
  auto server = std::make_shared<httplib::Server>();
  server->set_socket_options(ExclusiveSocketOptions);
  // Headers and body go out in separate writes; without this, delayed
  // acknowledgements hold every kept-alive answer back by tens of ms.
  server->set_tcp_nodelay(true);
  // A scraper keeps its connection for as many requests as it likes; the
  // library would close it after five.
  server->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // The library's own pool has a worker per processor (at least eight),
  // each an idle thread for the life of the agent; a node has a scraper or
  // two, and a worker is free again once a connection has been idle for
  // the keep-alive time.
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  RegisterMetricsRoutes(*server);
  auto listener = ListenOn(*server, config_);
  if (!listener) StoppedUnexpectedly(listener.error());
  auto managed = utils::NewManagedServer(server, *listener);
  if (auto started = managed->Start(); !started) StoppedUnexpectedly(started.error());
  // The managed server reports its end only when asked; nothing else waits
  // on this thread, so a short poll costs nothing.
  while (!managed->HasCompleted()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  StoppedUnexpectedly(managed->Result().value_or(Error(utils::kServerClosed)));
}

void InitServerWithConfig(bool enabled, int64_t port) {
  if (!enabled || port <= 0) return;
  std::thread([port] {
    if (port > 65535) {
      StoppedUnexpectedly(Errorf("listen tcp :%d: invalid port", port));
    }
    const HTTPServerConfig config{static_cast<uint16_t>(port), ""};
    NewHTTPServer(config).Serve();
  }).detach();
}

}  // namespace nuvra::metrics
