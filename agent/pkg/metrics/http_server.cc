#include "agent/pkg/metrics/http_server.h"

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
#include "platform/http/server.h"
#include "platform/prometheus/registry.h"
#include "platform/prometheus/text.h"

namespace nuvra::metrics {
namespace {

const log::Logger logger = log::New("http-server");

constexpr std::string_view kPath = "/metrics";

// Ends the process the way the agent expects when its endpoint is gone.
// _Exit, because the main thread keeps running and must not see static
// objects being destroyed under it; log lines are already written.
[[noreturn]] void StoppedUnexpectedly(const Error& err) {
  logger.Errorf("Metrics http server has unexpectedly stopped: %v", err);
  std::_Exit(1);
}

void MethodNotAllowed(http::ServerResponse& res) {
  res = http::TextResponse(405, "405: Method Not Allowed");
  res.Set("Allow", "GET");
}

class Routes final : public http::ServerHandler {
 public:
  http::ServerResponse Serve(http::ServerRequest req) const override {
    http::ServerResponse res;
    if (req.path != kPath) return http::TextResponse(404, "404 page not found");
    if (req.method != "GET") {
      MethodNotAllowed(res);
      return res;
    }
    try {
      metricsHandler(req, res);
    } catch (...) {
      recoveryHandler(std::current_exception(), req, res);
    }
    return res;
  }
  // The exposition is made in memory: no wait worth a thread.
  bool Blocks(const http::ServerRequest&) const override { return false; }
};

}  // namespace

std::string HTTPServerConfig::GetAddr() const { return Sprintf("%s:%d", Address, Port); }

HTTPServer NewHTTPServer(const HTTPServerConfig& config) { return HTTPServer(config); }

void metricsHandler(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "GET") {
    MethodNotAllowed(res);
    return;
  }
  res.status = 200;
  res.body = prometheus::DefaultRegistry().Gather();
  res.Set("Content-Type", std::string(prometheus::kContentType));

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

void recoveryHandler(const std::exception_ptr& failure, const http::ServerRequest& req,
                     http::ServerResponse& res) {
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
  res = http::ServerResponse{};
  res.status = 500;
}

std::shared_ptr<const http::ServerHandler> MetricsRoutes() { return std::make_shared<Routes>(); }

void HTTPServer::Serve() {
  logger.Infof("metrics server: start listening on %s:%d", config_.Address, config_.Port);
  // One thread serves every scraper; a kept connection costs none.
  http::ServerOptions options;
  options.limits.ioThreads = 1;
  options.limits.workers = 0;
  options.onWarning = [](const std::string& text) { logger.Warn(text); };
  auto made = http::Server::New(options, MetricsRoutes());
  if (!made) StoppedUnexpectedly(made.error());
  auto server = *made;
  auto listener = utils::Listen(*server, config_.Address, config_.Port);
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
