#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace nuvra::http {
struct ServerRequest;
struct ServerResponse;
class ServerHandler;
}  // namespace nuvra::http

namespace nuvra::metrics {

// Where the metrics endpoint listens; an empty address means every
// interface.
struct HTTPServerConfig {
  uint16_t Port = 0;
  std::string Address;
  // "address:port", so the default reads ":11250".
  std::string GetAddr() const;
};

class HTTPServer {
 public:
  explicit HTTPServer(const HTTPServerConfig& config) : config_(config) {}

  // Serves GET /metrics until serving fails; the failure is logged and
  // ends the whole process with status 1. Never returns.
  [[noreturn]] void Serve();

 private:
  const HTTPServerConfig& config_;
};

HTTPServer NewHTTPServer(const HTTPServerConfig& config);

// Starts the endpoint in a thread of its own and returns at once. Does
// nothing when disabled or when port is 0 or below. A port above 65535 is
// refused as a failure to listen (ERROR and status 1), never wrapped onto
// another port.
void InitServerWithConfig(bool enabled, int64_t port);

// The routes of the endpoint: GET "/metrics" answers the text exposition of
// the default registry; any other method on that path answers 405, and any
// other path 404.
std::shared_ptr<const http::ServerHandler> MetricsRoutes();

// The answer to GET /metrics. Writes the exposition first and then the
// start-time and build-information gauges, so each answer shows the values
// of the request before it.
void metricsHandler(const http::ServerRequest& req, http::ServerResponse& res);

// The answer to a request whose handling failed unexpectedly: the failure
// is logged at ERROR and the client gets 500 with an empty body.
void recoveryHandler(const std::exception_ptr& failure, const http::ServerRequest& req,
                     http::ServerResponse& res);

}  // namespace nuvra::metrics
