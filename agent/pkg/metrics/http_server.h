#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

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

// Adds the routes of the endpoint to server: GET "/metrics" answers the
// text exposition of the default registry, any other method on that path
// 405. Other paths are left to the server (404 unless someone else serves
// them).
void RegisterMetricsRoutes(httplib::Server& server);

// The answer to GET /metrics. Writes the exposition first and then the
// start-time and build-information gauges, so each answer shows the values
// of the request before it.
void metricsHandler(const httplib::Request& req, httplib::Response& res);

// The answer to a request whose handling failed unexpectedly: the failure
// is logged at ERROR and the client gets 500 with an empty body.
void recoveryHandler(const std::exception_ptr& failure, const httplib::Request& req,
                     httplib::Response& res);

}  // namespace nuvra::metrics
