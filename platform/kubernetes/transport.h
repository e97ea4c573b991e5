#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/kubernetes/kubeconfig.h"

namespace nuvra::kubernetes {

// One request to the API server. Path starts with "/" and is already
// escaped; the configuration's host is put in front of it.
struct HTTPRequest {
  std::string Verb;  // "GET", "POST", "PATCH", "DELETE"
  std::string Path;
  std::string ContentType;  // empty: no body is sent
  std::string Body;
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string ContentType;
  std::string Body;
};

// Sends requests to one API server. Any answer is a response; only a failure
// to send or to receive one (refused, timed out, TLS) is an error, of kind
// kTimeout when a limit ended it.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<HTTPResponse> RoundTrip(const HTTPRequest& request) = 0;
};

// The transport over libcurl for a configuration: TLS 1.2 or later, the
// server's certificate checked against the configuration's authority (or
// the system's roots) and its host name or address, the client certificate,
// bearer token or basic credentials, no proxy (API servers are reached
// directly; in particular a loopback address must never leave the host),
// no redirects, the configuration's connect and request limits and its
// deadline. Bearer tokens and passwords are refused toward a plain-HTTP
// server that is not on a loopback address.
[[nodiscard]] Result<std::shared_ptr<Transport>> NewTransport(const RestConfig& config);

}  // namespace nuvra::kubernetes
